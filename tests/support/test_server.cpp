#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/case_names.h"

namespace support {

TestServer::TestServer(const web::Router& router, web::ServerOptions options) : server_(router, options) {
    if (auto err = server_.listen("127.0.0.1", 0)) throw std::runtime_error(*err);
    thread_ = std::thread([this] { server_.run(); });
}

TestServer::~TestServer() {
    server_.stop();
    thread_.join();
}

namespace {

int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close early (431, 400): what it sent is still readable
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads what is available within idle_ms; returns 0 at end of stream, -1 on idle or error.
ssize_t read_some(int fd, std::string& into, int idle_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, idle_ms) <= 0) return -1;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n;
}

}  // namespace

std::string exchange(unsigned short port, std::string_view request, int idle_ms) {
    int fd = connect_loopback(port);
    send_all(fd, request);
    std::string out;
    while (read_some(fd, out, idle_ms) > 0) {
    }
    ::close(fd);
    return out;
}

ParsedResponse fetch(unsigned short port, std::string_view request, bool head_request, int idle_ms) {
    const std::string raw = exchange(port, request, idle_ms);
    ParsedResponse r = parse_response(raw, head_request);
    if (!r.ok())
        ADD_FAILURE() << "answer to " << printable(request, 60) << ": " << r.error << "\n  bytes: " << printable(raw, 300);
    return r;
}

Connection::Connection(unsigned short port) : fd_(connect_loopback(port)) {}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) { send_all(fd_, bytes); }

ParsedResponse Connection::read_response(bool head_request, int idle_ms) {
    for (;;) {
        ParsedResponse r = parse_response_prefix(pending_, head_request);
        // A body without length or chunks ends with the connection only.
        const bool complete = r.ok() && (!r.close_delimited || eof_);
        if (complete || (!r.ok() && !r.incomplete) || eof_) {
            if (!r.ok()) ADD_FAILURE() << "answer on a kept connection: " << r.error << "\n  bytes: " << printable(pending_, 300);
            pending_.erase(0, r.ok() ? r.consumed : pending_.size());
            return r;
        }
        const ssize_t n = read_some(fd_, pending_, idle_ms);
        if (n == 0) {
            eof_ = true;
        } else if (n < 0) {  // silence: take what there is
            if (r.ok()) {
                pending_.erase(0, r.consumed);
                return r;
            }
            ADD_FAILURE() << "no whole answer within " << idle_ms << " ms: " << r.error
                          << "\n  bytes: " << printable(pending_, 300);
            pending_.clear();
            return r;
        }
    }
}

bool Connection::closed_by_peer(int wait_ms) {
    if (eof_) return true;
    if (read_some(fd_, pending_, wait_ms) != 0) return false;
    eof_ = true;
    return true;
}

}  // namespace support
