#include "support/gateway_calls.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace support {

utils::GatewayReply exchangeNow(utils::GatewayTransport& transport, utils::GatewayRequest req,
                                std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<utils::GatewayReply>>();
    auto future = promise->get_future();
    transport.send(std::move(req), [promise](utils::GatewayReply r) { promise->set_value(std::move(r)); });
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "no reply from the transport in time";
        return utils::GatewayReply{std::string("test: no reply in time"), 0, {}, {}};
    }
    return future.get();
}

utils::GatewayRequest postTo(std::string url, utils::HeaderList headers, std::string body) {
    return utils::GatewayRequest{std::move(url), std::move(headers), std::move(body)};
}

std::string replyHeader(const utils::GatewayReply& reply, const std::string& name) {
    for (const auto& [n, v] : reply.headers)
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return "";
}

}  // namespace support
