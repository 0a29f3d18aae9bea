#pragma once
// The listener: accepts connections and serves each on its own coroutine, one
// request after another, on a fixed set of event loops (one per core, and one
// more that only accepts). A handler that waits (the CPU pool, the gateway)
// suspends and holds no thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "web/connection.h"
#include "web/request_reader.h"
#include "web/router.h"

namespace web {

struct ServerOptions {
    unsigned io_threads = 0;  // loops that serve connections; 0: one per core
    // The lingering close after a connection's last answer (see session.h).
    std::chrono::milliseconds linger_total{30000};
    std::chrono::milliseconds linger_silence{5000};
    // What unfinished requests (read buffers, fields, bodies on their way)
    // may hold in all before the least lively of them are closed.
    size_t request_budget = kDefaultRequestBudget;
};

class Server {
public:
    explicit Server(const Router& router, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on host:port ("" for every interface, IPv4 and IPv6).
    // Returns the failure as "listen tcp :8082: bind: address already in use".
    std::optional<std::string> listen(const std::string& host, unsigned short port);
    // Binds and listens on 127.0.0.1 and [::1] at the port (0: one free port
    // for both), or 127.0.0.1 alone where the system has no IPv6. A failure is
    // reported under ":port" as listen() reports one, and nothing listens.
    std::optional<std::string> listen_loopback(unsigned short port);
    unsigned short port() const;

    // Serves until stop(); blocks the calling thread, which accepts.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
