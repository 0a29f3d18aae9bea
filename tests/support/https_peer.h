#pragma once
// A scripted HTTPS peer on a loopback port, playing the gateway: it records
// exactly what it received (request line, header lines in order, body) and
// answers each request from the test's script. Runs its own event loop on its
// own thread; every connection is a coroutine, so hung answers hold no thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace support {

struct ReceivedRequest {
    int connection = 0;                    // which accepted connection carried it, from 1
    bool resumedSession = false;           // its connection's TLS handshake resumed an earlier session
    std::string requestLine;               // "POST /path HTTP/1.1"
    std::vector<std::string> headerLines;  // as received, without line ends
    std::string body;
    std::string method() const;
    std::string target() const;
    // The first value under the name (any letter case), "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

struct ScriptedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool gzip = false;                     // send the body gzip-encoded
    std::chrono::milliseconds delay{0};    // wait before answering
    bool hang = false;                     // never answer; the connection stays open
    bool reset = false;                    // never answer; the connection is reset at once
    std::function<bool()> heldWhile = {};  // answered once this is false (asked every 20 ms), before the delay
};

using Script = std::function<ScriptedAnswer(const ReceivedRequest&)>;

class HttpsPeer {
public:
    HttpsPeer(const ServerCertificate& cert, Script script);
    ~HttpsPeer();
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;

    unsigned short port() const { return port_; }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

    std::vector<ReceivedRequest> received() const;
    // Waits until at least n requests arrived; false on time-out.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int connectionsAccepted() const { return accepted_.load(); }
    int handshakesCompleted() const { return handshakes_.load(); }
    int connectionsOpen() const { return open_.load(); }
    // Waits until at most n connections are open; false on time-out.
    bool waitForOpenAtMost(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Closes every open connection (ends hung exchanges).
    void closeAll();

private:
    struct Impl;
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    std::atomic<int> accepted_{0}, handshakes_{0}, open_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> received_;
    std::thread thread_;
};

// The gzip encoding of the bytes.
std::string gzipped(std::string_view bytes);

}  // namespace support
