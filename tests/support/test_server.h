#pragma once
// A real listener on a loopback port for in-process tests, a raw client that
// speaks bytes to it, and a scratch directory the tests can chdir into.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "web/router.h"
#include "web/server.h"

namespace testing_support {

// A fresh directory under the system temp dir, removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
    void write(const std::string& relative, std::string_view contents) const;
};

// Changes the working directory for the life of the object.
struct ScopedChdir {
    explicit ScopedChdir(const std::filesystem::path& to);
    ~ScopedChdir();
    std::filesystem::path previous;
};

class TestServer {
public:
    explicit TestServer(const web::Router& router, web::ServerOptions options = {2});
    ~TestServer();
    unsigned short port() const { return server_.port(); }

private:
    web::Server server_;
    std::thread thread_;
};

// Sends the bytes, then reads until the server closes the connection or stays
// silent for idle_ms. Returns everything read.
std::string exchange(unsigned short port, std::string_view request, int idle_ms = 3000);

// A connection that stays open across several exchanges.
class Connection {
public:
    explicit Connection(unsigned short port);
    ~Connection();
    void send(std::string_view bytes);
    // Reads one whole answer (Content-Length, chunked or close-delimited).
    std::string read_answer(int idle_ms = 3000);
    // True when the server closed its side (reads see end of stream).
    bool closed_by_peer(int wait_ms = 3000);

private:
    int fd_ = -1;
    std::string pending_;
};

struct Answer {
    int status = 0;
    std::string head;  // status line and fields, as sent
    std::string body;  // decoded (chunks joined)
    bool chunked = false;
    std::string header(std::string_view name) const;  // first value or ""
    bool has_header(std::string_view name) const;
};

// Parses one answer from the start of raw; is_head: the request was HEAD.
Answer parse_answer(std::string_view raw, bool is_head = false);

// Captures what the process writes to a file descriptor (1 or 2) while alive.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    std::string text();  // everything written so far

private:
    int fd_;
    int saved_;
    std::string path_;
};

}  // namespace testing_support
