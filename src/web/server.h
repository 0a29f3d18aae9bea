#pragma once
// The listener: accepts connections and serves each on its own coroutine, one
// request after another. Handlers run on a pool of worker threads, so file
// reads, key loading and the gateway exchange never stall the threads that
// read and write other connections.
#include <memory>
#include <optional>
#include <string>

#include "web/router.h"

namespace web {

struct ServerOptions {
    unsigned io_threads = 0;      // 0: one per core
    unsigned worker_threads = 0;  // 0: a default sized for blocking work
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
    unsigned short port() const;

    // Serves until stop(); blocks the calling thread, which serves too.
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Request limits the listener enforces.
inline constexpr size_t kMaxHeaderBytes = 1048576 + 4096;
inline constexpr size_t kMaxFormBodyBytes = 10485760;

}  // namespace web
