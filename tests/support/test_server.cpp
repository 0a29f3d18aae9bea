#include "support/test_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/case_names.h"
#include "support/sockets.h"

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

Socket connect_loopback(unsigned short port) {
    Socket fd = openSocket(AF_INET);
    if (fd == kNoSocket) throw std::runtime_error("socket: " + lastSocketError());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const std::string why = lastSocketError();
        closeSocket(fd);
        throw std::runtime_error("connect: " + why);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return fd;
}

}  // namespace

Socket connectSmallWindow(unsigned short port) {
    const Socket fd = openSocket(AF_INET);
    if (fd == kNoSocket) return kNoSocket;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closeSocket(fd);
        return kNoSocket;
    }
    return fd;
}

namespace {

void send_all(Socket fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const long long n = sendSome(fd, bytes.data(), bytes.size());
        if (n <= 0) return;  // the server may close early (431, 400): what it sent is still readable
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads what is available within idle_ms; returns 0 at end of stream, -1 on idle or error.
long long read_some(Socket fd, std::string& into, int idle_ms) {
    if (!waitReadable(fd, idle_ms)) return -1;
    char buf[65536];
    const long long n = recvSome(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n;
}

}  // namespace

std::string exchange(unsigned short port, std::string_view request, int idle_ms) {
    const Socket fd = connect_loopback(port);
    send_all(fd, request);
    std::string out;
    while (read_some(fd, out, idle_ms) > 0) {
    }
    closeSocket(fd);
    return out;
}

std::string exchange_half_closed(unsigned short port, std::string_view request, int idle_ms) {
    const Socket fd = connect_loopback(port);
    send_all(fd, request);
#ifdef _WIN32
    ::shutdown(fd, SD_SEND);
#else
    ::shutdown(fd, SHUT_WR);
#endif
    std::string out;
    while (read_some(fd, out, idle_ms) > 0) {
    }
    closeSocket(fd);
    return out;
}

ParsedResponse fetch(unsigned short port, std::string_view request, bool head_request, int idle_ms) {
    const std::string raw = exchange(port, request, idle_ms);
    ParsedResponse r = parse_response(raw, head_request);
    if (!r.ok())
        ADD_FAILURE() << "answer to " << printable(request, 60) << ": " << r.error
                      << "\n  bytes: " << printable(raw, 300);
    return r;
}

Connection::Connection(unsigned short port) : fd_(connect_loopback(port)) {}

Connection::~Connection() {
    if (fd_ != kNoSocket) closeSocket(fd_);
}

void Connection::send(std::string_view bytes) { send_all(fd_, bytes); }

ParsedResponse Connection::read_response(bool head_request, int idle_ms) {
    for (;;) {
        ParsedResponse r = parse_response_prefix(pending_, head_request);
        // A body without length or chunks ends with the connection only.
        const bool complete = r.ok() && (!r.close_delimited || eof_);
        if (complete || (!r.ok() && !r.incomplete) || eof_) {
            if (!r.ok())
                ADD_FAILURE() << "answer on a kept connection: " << r.error
                              << "\n  bytes: " << printable(pending_, 300);
            pending_.erase(0, r.ok() ? r.consumed : pending_.size());
            return r;
        }
        const long long n = read_some(fd_, pending_, idle_ms);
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
