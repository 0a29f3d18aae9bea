#pragma once
// A real listener on a loopback port for in-process tests, and raw clients
// that speak bytes to it and read its answers back with the strict parser.
#include <string>
#include <string_view>
#include <thread>

#include "support/http_response.h"
#include "support/sockets.h"
#include "web/router.h"
#include "web/server.h"

namespace support {

class TestServer {
public:
    explicit TestServer(const web::Router& router, web::ServerOptions options = {2});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    unsigned short port() const { return server_.port(); }

private:
    web::Server server_;
    std::thread thread_;
};

// Sends the bytes on a fresh connection, then reads until the server closes
// it or stays silent for idle_ms. Returns everything read.
std::string exchange(unsigned short port, std::string_view request, int idle_ms = 3000);

// exchange(), with the client's sending side shut once the bytes are out
// (a client that stops in the middle of its request and says so).
std::string exchange_half_closed(unsigned short port, std::string_view request, int idle_ms = 3000);

// exchange(), and what came back read as exactly one answer; anything else
// (nothing, a framing fault, bytes after the answer) fails the test.
ParsedResponse fetch(unsigned short port, std::string_view request, bool head_request = false, int idle_ms = 3000);

// A client connected with a tiny receive window, so an answer it does not
// read stays in the server's hands instead of the kernel's buffers;
// kNoSocket on failure (lastSocketError() says why).
Socket connectSmallWindow(unsigned short port);

// A connection that stays open across several exchanges.
class Connection {
public:
    explicit Connection(unsigned short port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(std::string_view bytes);
    // Reads the next answer, one after another as they arrive; an answer that
    // is malformed or cut short fails the test (its error is in the result).
    ParsedResponse read_response(bool head_request = false, int idle_ms = 3000);
    // True when the next thing the connection sees within wait_ms is the
    // server closing its side; bytes that come instead stay for unread().
    bool closed_by_peer(int wait_ms = 3000);
    // Bytes received that no read_response() took.
    const std::string& unread() const { return pending_; }

private:
    Socket fd_ = kNoSocket;
    std::string pending_;
    bool eof_ = false;
};

}  // namespace support
