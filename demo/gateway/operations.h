#pragma once
// The three operations as the demo gateway performs them on a request that
// opened and verified: place an order, look one up, issue its voucher.
#include <map>
#include <string>

#include "envelope.h"
#include "order_book.h"

namespace demo_gateway {

using RequestMembers = std::map<std::string, std::string>;

struct OperationResult {
    Members answer;  // without "hmac"
    bool success = false;
    std::string orderId;  // the order concerned, when one was found or placed
};

// The members every answer starts with; `request` supplies the identifiers.
Members AnswerHead(const RequestMembers& request, const std::string& status, const std::string& code,
                   const std::string& cause, const std::string& error, const std::string& errorMsg);

Members RefusalAnswer(const RequestMembers& request, const Refusal& refusal);

OperationResult PlaceOrder(const RequestMembers& request, OrderBook& book);
// By merchantId and the order's requestId.
OperationResult QueryOrder(const RequestMembers& request, const OrderBook& book);
// By orderId when the request names one, else by merchantId and requestId.
OperationResult IssueVoucher(const RequestMembers& request, const OrderBook& book);

}  // namespace demo_gateway
