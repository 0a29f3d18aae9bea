#pragma once
// Driving the gateway client from tests: a blocking exchange through the
// transport, a coroutine run to its end on a fresh event loop, and the
// process's thread count.
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "utils/gateway_transport.h"

namespace support {

// Sends through the transport and waits for the reply; a reply that does not
// come within the time-out fails the test with an error reply.
utils::GatewayReply exchangeNow(utils::GatewayRequest req,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A POST of the body with the given headers.
utils::GatewayRequest postTo(std::string url, utils::HeaderList headers = {}, std::string body = "");

// The first value of an answer header (any letter case), "" when absent.
std::string replyHeader(const utils::GatewayReply& reply, const std::string& name);

// Threads of this process, from /proc/self/task.
int threadCount();

// Runs the coroutine to its end on a fresh loop driven by this thread and
// returns its value; its exception is rethrown.
template <class T, class Coro>
T runOnLoop(Coro coro) {
    boost::asio::io_context loop;
    std::exception_ptr failure;
    T value{};
    boost::asio::co_spawn(loop, std::move(coro), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) value = std::move(v);
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    return value;
}

}  // namespace support
