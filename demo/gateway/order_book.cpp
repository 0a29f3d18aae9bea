#include "order_book.h"

#include <string>

#include "platform/platform.h"

namespace demo_gateway {

namespace {

// "YYYYMMDDHHMMSS": the digits of the console's local timestamp.
std::string compactLocalTime() {
    std::string digits;
    for (char c : platform::local_timestamp())
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

}  // namespace

OrderBook::Placement OrderBook::Place(Order order) {
    std::lock_guard lock(mutex_);
    auto key = std::pair{order.merchantId, order.requestId};
    if (auto it = byRequest_.find(key); it != byRequest_.end()) return {it->second, false};
    order.createTime = compactLocalTime();
    char serial[16];
    std::snprintf(serial, sizeof serial, "%06lu", next_++);
    // The date part makes ids of different runs unlikely to meet; the serial
    // keeps them unique within one.
    order.orderId = "DG" + order.createTime.substr(0, 8) + serial;
    byOrderId_[order.orderId] = key;
    auto& stored = byRequest_[key] = std::move(order);
    return {stored, true};
}

std::optional<Order> OrderBook::ByRequestId(const std::string& merchantId, const std::string& requestId) const {
    std::lock_guard lock(mutex_);
    auto it = byRequest_.find({merchantId, requestId});
    if (it == byRequest_.end()) return std::nullopt;
    return it->second;
}

std::optional<Order> OrderBook::ByOrderId(const std::string& merchantId, const std::string& orderId) const {
    std::lock_guard lock(mutex_);
    auto id = byOrderId_.find(orderId);
    if (id == byOrderId_.end() || id->second.first != merchantId) return std::nullopt;
    auto it = byRequest_.find(id->second);
    if (it == byRequest_.end()) return std::nullopt;
    return it->second;
}

}  // namespace demo_gateway
