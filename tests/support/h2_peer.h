#pragma once
// An HTTP/2-only TLS peer on a loopback port, playing a gateway that speaks
// nothing but h2: its ALPN offers "h2" alone, and a client that does not take
// it has its handshake refused (no HTTP/1.1 fallback). Every stream gets the
// same scripted answer once its request has ended; every request is recorded
// as it arrived, pseudo-headers and header order included. Runs its own event
// loop on its own thread; every connection is a coroutine on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace support {

using Http2HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Http2Request {
    std::string alpn;         // what its connection negotiated
    int session = 0;          // which connection carried it, from 1
    Http2HeaderList headers;  // as they arrived, ":method", ":path"... included
    std::string body;
};

struct Http2Answer {
    int status = 200;
    Http2HeaderList headers;  // names in lower case, as HTTP/2 wants them
    std::string body;
};

class Http2Peer {
public:
    Http2Peer(const ServerCertificate& cert, Http2Answer answer);
    ~Http2Peer();
    Http2Peer(const Http2Peer&) = delete;
    Http2Peer& operator=(const Http2Peer&) = delete;

    unsigned short port() const { return port_; }
    std::string url(std::string_view path) const;

    std::vector<Http2Request> received() const;
    // Waits until at least n requests have ended; false on time-out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int sessions() const { return sessions_.load(); }  // handshakes that took h2

private:
    struct Impl;
    struct Connection;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    std::atomic<int> sessions_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Http2Request> received_;
    std::thread thread_;
};

}  // namespace support
