// File bodies sent from the file itself (sendfile) over a real connection:
// the bytes, ranges and headers are exactly those of the piece by piece path
// (the answer captured with no socket behind it), the connection goes on
// after them, a file cut short mid-answer abandons it, and a client that
// stops reading holds no buffer of ours.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_fd.h"
#include "support/files.h"
#include "support/http_capture.h"
#include "support/process_memory.h"
#include "support/sockets.h"
#include "support/test_server.h"
#include "support/wine.h"
#include "web/file_server.h"

using namespace support;

namespace {

namespace fs = std::filesystem;

// Bytes that differ at every offset, so a piece out of place shows.
std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// The header and body bytes with the Date line and any multipart boundary
// (60 random hex digits) replaced, the two things that differ between answers.
std::string comparable(std::string wire) {
    static const std::regex date("\r\nDate: [^\r]*");
    static const std::regex boundary("[0-9a-f]{60}");
    wire = std::regex_replace(wire, date, "\r\nDate: -");
    return std::regex_replace(wire, boundary, "BOUNDARY");
}

class FileSend : public ::testing::Test {
protected:
    void SetUp() override {
        cd_ = std::make_unique<ScopedChdir>(dir_.path());
        dir_.write("js/big.bin", patterned(300 * 1024 + 7));
        dir_.write("js/eight.bin", patterned((8u << 20) + 3));
        dir_.write("js/digits.txt", "0123456789abcdefghij");
        dir_.write("js/empty.txt", "");
        dir_.write("js/app.js", "console.log('hello');\n");
        router_.handle(
            "/js/", [](web::ResponseWriter& w, const web::Request& r) { return web::serve_files(w, r, "js", "/js/"); });
        server_ = std::make_unique<TestServer>(router_);
    }
    void TearDown() override {
        server_.reset();
        cd_.reset();
    }

    TempDir dir_;
    std::unique_ptr<ScopedChdir> cd_;
    web::Router router_;
    std::unique_ptr<TestServer> server_;
};

struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int version = 11;
};

TEST_F(FileSend, AnswersOnTheWireAreThoseOfThePiecePath) {
    const std::vector<Case> cases = {
        {"whole file", "GET", "/js/big.bin", {}},
        {"a file larger than the socket's buffers", "GET", "/js/eight.bin", {}},
        {"HEAD", "HEAD", "/js/big.bin", {}},
        {"one range across pieces", "GET", "/js/big.bin", {{"Range", "bytes=65530-200000"}}},
        {"a range to the end", "GET", "/js/eight.bin", {{"Range", "bytes=1000-"}}},
        {"the last bytes", "GET", "/js/big.bin", {{"Range", "bytes=-70000"}}},
        {"several ranges", "GET", "/js/big.bin", {{"Range", "bytes=0-1, 65535-65537, 300000-"}}},
        {"several ranges of a small file", "GET", "/js/digits.txt", {{"Range", "bytes=0-1, 5-7,-2"}}},
        {"ranges summing past the file", "GET", "/js/digits.txt", {{"Range", "bytes=0-15,5-19"}}},
        {"an empty file", "GET", "/js/empty.txt", {}},
        {"a small file", "GET", "/js/app.js", {}},
        {"HTTP/1.0", "GET", "/js/big.bin", {}, 10},
        {"not modified", "GET", "/js/big.bin", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}},
        {"unsatisfiable range", "GET", "/js/big.bin", {{"Range", "bytes=400000-"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "t"}, {"Connection", "close"}};
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        std::string request =
            std::string(c.method) + " " + c.target + (c.version == 10 ? " HTTP/1.0" : " HTTP/1.1") + "\r\n";
        for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
        request += "\r\n";

        const web::Request req = make_request(c.method, c.target, headers, c.version);
        const std::string captured = capture(
            req, AsyncHandler([this](web::ResponseWriter& w, const web::Request& r) { return router_.serve(w, r); }));
        const std::string wire = exchange(server_->port(), request, 5000);
        ASSERT_TRUE(parse_response(captured, req.is_head()).ok()) << c.name;
        const ParsedResponse got = parse_response(wire, req.is_head());
        EXPECT_TRUE(got.ok()) << c.name << ": " << got.error;
        EXPECT_EQ(wire.size(), captured.size()) << c.name;
        EXPECT_TRUE(comparable(wire) == comparable(captured)) << c.name << ": the answers differ";
    }
}

// The body's length is kept exactly: the next answer on the connection
// starts right after it.
TEST_F(FileSend, TheConnectionGoesOnAfterAFileBody) {
    support::Connection conn(server_->port());
    conn.send(
        "GET /js/eight.bin HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /js/big.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=10-19, 70000-70009\r\n\r\n"
        "GET /js/app.js HTTP/1.1\r\nHost: t\r\n\r\n");
    const ParsedResponse first = conn.read_response(false, 5000);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_TRUE(first.body == patterned((8u << 20) + 3));
    const ParsedResponse second = conn.read_response();
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_EQ(second.status, 206);
    const std::string big = patterned(300 * 1024 + 7);
    EXPECT_NE(second.body.find(big.substr(10, 10)), std::string::npos);
    EXPECT_NE(second.body.find(big.substr(70000, 10)), std::string::npos);
    const ParsedResponse third = conn.read_response();
    EXPECT_EQ(third.body, "console.log('hello');\n");
}

// A client with a tiny receive window that has sent its request.
Socket stalled_client(unsigned short port, const std::string& request) {
    const Socket fd = connectSmallWindow(port);
    if (fd != kNoSocket && sendSome(fd, request.data(), request.size()) != static_cast<long long>(request.size())) {
        closeSocket(fd);
        return kNoSocket;
    }
    return fd;
}

// Where file bodies go out in pieces, what these show does not hold.
#ifdef __linux__
constexpr const char* kNoSendfile = nullptr;
#else
constexpr const char* kNoSendfile =
    "file bodies go out in 64 KiB pieces here: TransmitFile, Windows' sendfile, runs at most two at a time on "
    "client editions of Windows and queues the rest behind them";
#endif

// sendfile meets the file's new end: the answer breaks off short of its
// promised length, the connection closes, and the request is logged as
// abandoned, as the piece path does when a read comes back empty. (As with
// any server that sends from the file cache, a file changed while it is
// being sent may change bytes already queued: the operator's files are not
// meant to change under a reader.)
TEST_F(FileSend, AFileCutShortMidAnswerAbandonsIt) {
    if (kNoSendfile) GTEST_SKIP() << kNoSendfile;
    CaptureFd err(2);
    const Socket fd = stalled_client(server_->port(), "GET /js/eight.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_NE(fd, kNoSocket) << lastSocketError();
    std::string got;
    char buf[16384];
    while (got.size() < 4096) {
        ASSERT_TRUE(waitReadable(fd, 5000));
        const long long n = recvSome(fd, buf, sizeof buf);
        ASSERT_GT(n, 0) << lastSocketError();
        got.append(buf, static_cast<size_t>(n));
    }
    const size_t before_cut = got.size();
    fs::resize_file("js/eight.bin", 100);
    for (;;) {
        ASSERT_TRUE(waitReadable(fd, 5000)) << "the connection was left open";
        const long long n = recvSome(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    closeSocket(fd);
    const ParsedResponse r = parse_response(got);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.incomplete) << r;
    EXPECT_LT(r.body.size(), (8u << 20) + 3);
    // Only what arrived before the cut is the file's: bytes already queued in
    // the kernel refer to the file's pages, and those past its new end are gone.
    const size_t head_size = before_cut - (got.size() - r.body.size());
    EXPECT_TRUE(r.body.substr(0, head_size) == patterned((8u << 20) + 3).substr(0, head_size));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (err.text().find("abandoned") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(err.finish().find("the file became shorter while it was served"), std::string::npos);
}

// Each client that stops reading part-way into a large file holds its
// connection and the kernel's buffers, not a piece of the file in our memory
// (the piece path held 64 KiB of file and 64 KiB of wire bytes for each).
TEST_F(FileSend, AStalledReaderHoldsNoBufferOfOurs) {
    if (kNoSendfile) GTEST_SKIP() << kNoSendfile;
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's shadow of every connection's memory counts as resident too";
#endif
    constexpr int kReaders = 300;
    fetch(server_->port(), "GET /js/app.js HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const size_t before = residentBytes();
    ASSERT_GT(before, 0u);
    std::vector<Socket> stalled;
    for (int i = 0; i < kReaders; ++i) {
        const Socket fd = stalled_client(server_->port(), "GET /js/eight.bin HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_NE(fd, kNoSocket) << lastSocketError();
        stalled.push_back(fd);
    }
    // Every answer is under way: its first bytes wait at each client.
    for (Socket fd : stalled) ASSERT_TRUE(waitReadable(fd, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t each = (residentBytes() - std::min(residentBytes(), before)) / kReaders;
    for (Socket fd : stalled) closeSocket(fd);
    // Measured about 6 KB (about 20 KB under AddressSanitizer) against 138 KB before.
    EXPECT_LT(each, size_t{40} << 10) << each << " bytes for each stalled reader";
}

}  // namespace
