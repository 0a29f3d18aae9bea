#pragma once
// Driving the gateway transport from tests: a blocking exchange, and the
// parts of a request and reply.
#include <chrono>
#include <string>
#include <vector>

#include "utils/gateway/transport.h"

namespace support {

// Sends through the given transport and waits for the reply; a reply that does not
// come within the time-out fails the test with an error reply.
utils::GatewayReply exchangeNow(utils::GatewayTransport& transport, utils::GatewayRequest req,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A POST of the body with the given headers.
utils::GatewayRequest postTo(std::string url, utils::HeaderList headers = {}, std::string body = "");

// The first value of an answer header (any letter case), "" when absent.
std::string replyHeader(const utils::GatewayReply& reply, const std::string& name);

}  // namespace support
