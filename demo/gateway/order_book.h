#pragma once
// The orders the demo gateway has accepted, in memory for the life of the
// process. Looked up by the merchant's request id or by the gateway's order id,
// always within one merchant.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace demo_gateway {

struct Order {
    std::string orderId;  // assigned by the gateway
    std::string merchantId;
    std::string requestId;
    std::string partnerId;
    std::string receiverId;
    std::string amount;
    std::string currency;
    std::string notifyUrl;
    std::string remark;
    std::string deputeMark;
    std::string createTime;  // "YYYYMMDDhhmmss", local time
};

class OrderBook {
public:
    // Assigns the order id and keeps the order. When the merchant already
    // placed an order under this request id, nothing changes and that order
    // comes back with `placed` false.
    struct Placement {
        Order order;
        bool placed = false;
    };
    Placement Place(Order order);

    std::optional<Order> ByRequestId(const std::string& merchantId, const std::string& requestId) const;
    std::optional<Order> ByOrderId(const std::string& merchantId, const std::string& orderId) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Order> byRequest_;  // (merchantId, requestId)
    std::map<std::string, std::pair<std::string, std::string>> byOrderId_;
    unsigned long next_ = 1;
};

}  // namespace demo_gateway
