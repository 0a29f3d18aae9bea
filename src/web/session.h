#pragma once
// The life of one connection: read a request, run its handler, send the
// answer, and loop; then linger and close. Request abandonment is caught
// here, logged with the client's address, and ends this connection only.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "web/connection.h"
#include "web/router.h"

namespace web {

struct SessionContext {
    const Router& router;
    OpenConnections& connections;
    // Connections and large bodies done since the allocator last gave memory back.
    std::atomic<size_t>& released;
    // The lingering close after a last answer: how long in all, and how long
    // without a byte from the client.
    std::chrono::milliseconds linger_total{30000};
    std::chrono::milliseconds linger_silence{5000};
};

boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, SessionContext ctx);

// "127.0.0.1:5000" or "[::1]:5000" (IPv4-mapped addresses shown as IPv4).
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace web
