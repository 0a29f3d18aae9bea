#include "operations.h"

#include <cctype>

namespace demo_gateway {

namespace {

std::string member(const RequestMembers& request, const char* name) {
    auto it = request.find(name);
    return it == request.end() ? std::string() : it->second;
}

// A positive decimal with at most two decimals: "100", "0.5", "12.34".
bool isAmount(const std::string& s) {
    std::size_t i = 0, intDigits = 0, fracDigits = 0;
    bool nonZero = false;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++intDigits) nonZero |= s[i] != '0';
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++fracDigits)
            nonZero |= s[i] != '0';
        if (fracDigits == 0) return false;
    }
    return i == s.size() && intDigits > 0 && intDigits <= 12 && fracDigits <= 2 && nonZero;
}

bool isCurrency(const std::string& s) {
    if (s.size() != 3) return false;
    for (char c : s)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

OperationResult refused(const RequestMembers& request, std::string code, std::string cause, std::string errorMsg) {
    return {RefusalAnswer(request, {std::move(code), std::move(cause), "", std::move(errorMsg)}), false, ""};
}

OperationResult invalid(const RequestMembers& request, std::string errorMsg) {
    return refused(request, "INVALID_REQUEST", "invalid request", std::move(errorMsg));
}

OperationResult notFound(const RequestMembers& request, std::string errorMsg) {
    return refused(request, "ORDER_NOT_FOUND", "no such order", std::move(errorMsg));
}

Members success(const RequestMembers& request) { return AnswerHead(request, "SUCCESS", "0000", "", "", ""); }

void appendOrder(Members& answer, const Order& order) {
    answer.insert(answer.end(), {{"orderId", order.orderId},
                                 {"receiverId", order.receiverId},
                                 {"amount", order.amount},
                                 {"currency", order.currency},
                                 {"orderStatus", "SUCCESS"},
                                 {"createTime", order.createTime}});
}

std::string voucherText(const Order& order) {
    return "TRANSFER VOUCHER (demo gateway, no money moved)\n"
           "orderId: " +
           order.orderId +
           "\n"
           "merchantId: " +
           order.merchantId +
           "\n"
           "requestId: " +
           order.requestId +
           "\n"
           "receiverId: " +
           order.receiverId +
           "\n"
           "amount: " +
           order.amount + " " + order.currency +
           "\n"
           "createTime: " +
           order.createTime + "\n";
}

}  // namespace

Members AnswerHead(const RequestMembers& request, const std::string& status, const std::string& code,
                   const std::string& cause, const std::string& error, const std::string& errorMsg) {
    return {{"merchantId", member(request, "merchantId")},
            {"requestId", member(request, "requestId")},
            {"partnerId", member(request, "partnerId")},
            {"status", status},
            {"code", code},
            {"cause", cause},
            {"error", error},
            {"errorMsg", errorMsg}};
}

Members RefusalAnswer(const RequestMembers& request, const Refusal& refusal) {
    return AnswerHead(request, "FAIL", refusal.code, refusal.cause, refusal.error, refusal.errorMsg);
}

OperationResult PlaceOrder(const RequestMembers& request, OrderBook& book) {
    Order order;
    order.merchantId = member(request, "merchantId");
    order.requestId = member(request, "requestId");
    order.partnerId = member(request, "partnerId");
    order.receiverId = member(request, "receiverId");
    order.amount = member(request, "amount");
    order.currency = member(request, "currency");
    order.notifyUrl = member(request, "notifyUrl");
    order.remark = member(request, "remark");
    order.deputeMark = member(request, "deputeMark");
    for (auto [value, name] : {std::pair{&order.merchantId, "merchantId"},
                               {&order.requestId, "requestId"},
                               {&order.receiverId, "receiverId"}}) {
        if (value->empty()) return invalid(request, std::string(name) + " is empty");
    }
    if (!isAmount(order.amount))
        return invalid(request, "amount \"" + order.amount + "\" is not a positive amount such as 100.00");
    if (!isCurrency(order.currency))
        return invalid(request, "currency \"" + order.currency + "\" is not a three-letter code such as CNY");

    OrderBook::Placement placed = book.Place(std::move(order));
    if (!placed.placed) {
        OperationResult r =
            refused(request, "DUPLICATE_REQUEST", "duplicate request",
                    "requestId " + placed.order.requestId + " was already used for order " + placed.order.orderId);
        r.orderId = placed.order.orderId;
        return r;
    }
    OperationResult r{success(request), true, placed.order.orderId};
    appendOrder(r.answer, placed.order);
    return r;
}

OperationResult QueryOrder(const RequestMembers& request, const OrderBook& book) {
    const std::string merchantId = member(request, "merchantId");
    const std::string requestId = member(request, "requestId");
    std::optional<Order> order = book.ByRequestId(merchantId, requestId);
    if (!order) return notFound(request, "no order with requestId " + requestId + " for merchant " + merchantId);
    OperationResult r{success(request), true, order->orderId};
    appendOrder(r.answer, *order);
    r.answer.emplace_back("remark", order->remark);
    return r;
}

OperationResult IssueVoucher(const RequestMembers& request, const OrderBook& book) {
    const std::string merchantId = member(request, "merchantId");
    const std::string orderId = member(request, "orderId");
    const std::string requestId = member(request, "requestId");
    std::optional<Order> order =
        orderId.empty() ? book.ByRequestId(merchantId, requestId) : book.ByOrderId(merchantId, orderId);
    if (!order) {
        return notFound(request, orderId.empty()
                                     ? "no order with requestId " + requestId + " for merchant " + merchantId
                                     : "no order " + orderId + " for merchant " + merchantId);
    }
    OperationResult r{success(request), true, order->orderId};
    r.answer.insert(r.answer.end(), {{"orderId", order->orderId},
                                     {"receiverId", order->receiverId},
                                     {"amount", order->amount},
                                     {"currency", order->currency},
                                     {"voucher", voucherText(*order)}});
    return r;
}

}  // namespace demo_gateway
