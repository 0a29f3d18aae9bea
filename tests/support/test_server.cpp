#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("tc-test-" + std::to_string(rd()));
        if (fs::create_directory(p)) {
            path = p;
            return;
        }
    }
    throw std::runtime_error("cannot make a temp dir");
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

void TempDir::write(const std::string& relative, std::string_view contents) const {
    auto p = path / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

ScopedChdir::ScopedChdir(const fs::path& to) : previous(fs::current_path()) { fs::current_path(to); }
ScopedChdir::~ScopedChdir() {
    std::error_code ec;
    fs::current_path(previous, ec);
}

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

size_t parse_hex(std::string_view s, bool& ok) {
    size_t v = 0;
    ok = false;
    for (char c : s) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) break;
        v = v * 16 + static_cast<size_t>(d);
        ok = true;
    }
    return v;
}

// Length of one complete answer at the start of raw, or npos when incomplete.
size_t complete_length(std::string_view raw, bool is_head) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::string_view::npos;
    Answer a = parse_answer(raw.substr(0, end + 4), true);
    size_t body_start = end + 4;
    if (is_head || a.status == 304 || a.status == 204 || (a.status >= 100 && a.status < 200)) return body_start;
    if (a.has_header("Content-Length")) {
        size_t n = std::stoul(a.header("Content-Length"));
        return raw.size() >= body_start + n ? body_start + n : std::string_view::npos;
    }
    if (a.header("Transfer-Encoding") == "chunked") {
        size_t pos = body_start;
        for (;;) {
            size_t line_end = raw.find("\r\n", pos);
            if (line_end == std::string_view::npos) return std::string_view::npos;
            bool ok = false;
            size_t n = parse_hex(raw.substr(pos, line_end - pos), ok);
            if (!ok) return std::string_view::npos;
            if (n == 0) {
                size_t trailer_end = raw.find("\r\n", line_end + 2);
                return trailer_end == std::string_view::npos ? std::string_view::npos : trailer_end + 2;
            }
            pos = line_end + 2 + n + 2;
            if (pos > raw.size()) return std::string_view::npos;
        }
    }
    return std::string_view::npos;  // close-delimited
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

Connection::Connection(unsigned short port) : fd_(connect_loopback(port)) {}
Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}
void Connection::send(std::string_view bytes) { send_all(fd_, bytes); }

std::string Connection::read_answer(int idle_ms) {
    for (;;) {
        size_t n = complete_length(pending_, false);
        if (n != std::string_view::npos) {
            std::string one = pending_.substr(0, n);
            pending_.erase(0, n);
            return one;
        }
        if (read_some(fd_, pending_, idle_ms) <= 0) {
            std::string all = std::move(pending_);
            pending_.clear();
            return all;
        }
    }
}

bool Connection::closed_by_peer(int wait_ms) {
    std::string extra;
    ssize_t n = read_some(fd_, extra, wait_ms);
    pending_ += extra;
    return n == 0;
}

std::string Answer::header(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string_view line(head.data() + pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && web::iequals(line.substr(0, colon), name)) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            return std::string(v);
        }
        pos = next;
    }
    return "";
}

bool Answer::has_header(std::string_view name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string_view line(head.data() + pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && web::iequals(line.substr(0, colon), name)) return true;
        pos = next;
    }
    return false;
}

Answer parse_answer(std::string_view raw, bool is_head) {
    Answer a;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || raw.size() < 12) return a;
    a.head = std::string(raw.substr(0, end));
    a.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
    if (is_head) return a;
    std::string_view rest = raw.substr(end + 4);
    if (a.header("Transfer-Encoding") == "chunked") {
        a.chunked = true;
        size_t pos = 0;
        for (;;) {
            size_t line_end = rest.find("\r\n", pos);
            if (line_end == std::string_view::npos) break;
            bool ok = false;
            size_t n = parse_hex(rest.substr(pos, line_end - pos), ok);
            if (!ok || n == 0) break;
            a.body.append(rest.substr(line_end + 2, n));
            pos = line_end + 2 + n + 2;
        }
    } else if (a.has_header("Content-Length")) {
        a.body = std::string(rest.substr(0, std::stoul(a.header("Content-Length"))));
    } else {
        a.body = std::string(rest);
    }
    return a;
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/tc-capture-XXXXXX";
    int tmp = ::mkstemp(tmpl);
    if (tmp < 0) throw std::runtime_error("mkstemp");
    path_ = tmpl;
    saved_ = ::dup(fd_);
    ::dup2(tmp, fd_);
    ::close(tmp);
}

CaptureFd::~CaptureFd() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string CaptureFd::text() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testing_support
