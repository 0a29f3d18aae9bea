// The server under abuse: clients that stop reading, connections that never
// send, large bodies. Each must leave other clients served as before, with the
// same threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "gomod/App.h"
#include "support/capture_fd.h"
#include "support/few_descriptors_server.h"
#include "support/files.h"
#include "support/process_counts.h"
#include "support/sockets.h"
#include "support/test_server.h"
#include "support/wine.h"
#include "web/file_server.h"
#include "web/form.h"

using namespace support;
using Clock = std::chrono::steady_clock;

namespace {

// Sends all of the bytes; false when the connection refuses them.
bool send_all(Socket fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const long long n = sendSome(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"; }

// The slowest of n fresh requests.
Clock::duration slowest_request(unsigned short port, int n) {
    Clock::duration worst{};
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        // Under Wine an answer may be silent for over 3 s (measured 3.1 s), the fetch's usual patience.
        EXPECT_EQ(fetch(port, get("/js/small.js"), false, support::runningUnderWine() ? 15000 : 3000).body,
                  "small();\n");
        worst = std::max(worst, Clock::now() - t0);
    }
    return worst;
}

TEST(ServingLimits, ClientsThatStopReadingHoldNoThreadAndDelayNobody) {
    TempDir dir;
    dir.write("js/small.js", "small();\n");
    dir.write("js/large.bin", std::string(8 << 20, 'x'));  // more than the kernel buffers take
    ScopedChdir cd(dir.path());
    web::Router router;
    router.handle("/js/",
                  [](web::ResponseWriter& w, const web::Request& r) { return web::serve_files(w, r, "js", "/js/"); });
    TestServer server(router, web::ServerOptions{2});

    slowest_request(server.port(), 20);  // warm up
    const int threads = threadCount();

    std::vector<Socket> stalled;
    const std::string req = "GET /js/large.bin HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < 100; ++i) {
        const Socket fd = connectSmallWindow(server.port());
        ASSERT_NE(fd, kNoSocket) << lastSocketError();
        stalled.push_back(fd);
        ASSERT_TRUE(send_all(fd, req)) << lastSocketError();
    }
    // Every answer is under way: its first bytes wait at each client.
    for (Socket fd : stalled) ASSERT_TRUE(waitReadable(fd, 5000));

    // Had a stalled answer held a loop's thread, half of these would wait forever.
    const auto worst = slowest_request(server.port(), 100);
    EXPECT_EQ(threadCount(), threads);
    // Under Wine the slowest of these took 330 ms to 3.1 s (Linux: about 25 ms),
    // with a hundred stalled answers in the same Wine server.
    const auto bound = std::chrono::milliseconds(support::runningUnderWine() ? 5000 : 1000);
    EXPECT_LT(worst, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
    for (Socket fd : stalled) closeSocket(fd);
}

// Clients that go away while a large file is on its way to them: the server
// finds the connection gone at its next write, closes it (its descriptor, on
// Windows its handle, comes back), logs nothing, and serves everyone else as before.
TEST(ServingLimits, ClientsThatLeaveMidFileAreDroppedQuietly) {
    if (support::runningUnderWine())
        GTEST_SKIP() << support::wineVersion()
                     << ": now and then an overlapped send pending when the client resets never completes "
                        "(a bare Asio server under Wine loses about 1 write in 15 the same way), so that "
                        "connection's socket and file stay open for good";
    TempDir dir;
    dir.write("js/small.js", "small();\n");
    dir.write("js/large.bin", std::string(8 << 20, 'x'));
    ScopedChdir cd(dir.path());
    web::Router router;
    router.handle("/js/",
                  [](web::ResponseWriter& w, const web::Request& r) { return web::serve_files(w, r, "js", "/js/"); });
    // One loop: the file descriptors it keeps for reuse are counted once.
    TestServer server(router, web::ServerOptions{1});
    slowest_request(server.port(), 5);
    ASSERT_EQ(fetch(server.port(), get("/js/large.bin"), false, 10000).body.size(), size_t{8} << 20);
    const int threads = threadCount();
    CaptureFd err(2);
    // The answers above close their connections after a lingering half-second.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int descriptors = openHandles();
    ASSERT_GT(descriptors, 0);

    const std::string req = "GET /js/large.bin HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < 10; ++i) {
        const Socket fd = connectSmallWindow(server.port());
        ASSERT_NE(fd, kNoSocket) << lastSocketError();
        ASSERT_TRUE(send_all(fd, req)) << lastSocketError();
        char buf[16384];
        size_t got = 0;
        while (got < 100000) {  // part of the answer, then away with a reset
            const long long n = recvSome(fd, buf, sizeof buf);
            if (n <= 0) closeSocket(fd);
            ASSERT_GT(n, 0) << lastSocketError();
            got += static_cast<size_t>(n);
        }
        resetSocket(fd);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (openHandles() > descriptors && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(openHandles(), descriptors) << "connections left open by the server";
    EXPECT_LT(slowest_request(server.port(), 20), std::chrono::milliseconds(1000));
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(err.finish(), "");
}

// Windows has no limit on open descriptors for the server to run out of
// (sockets are handles, bounded only by memory), so this runs on POSIX only.
#ifndef _WIN32
TEST(ServingLimits, WithDescriptorsUsedUpANewClientIsServedAndRequestsInFlightKeepTheLast64) {
    // Connections that wait silently for a request, and connections that
    // linger silently after their answer (a form body declared over the limit
    // is answered at once, and the close then waits 5 s for the client).
    const std::string oversized =
        "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 10485761\r\n\r\n";
    for (const bool lingering : {false, true}) {
        // The server runs in a child process with room for about a hundred
        // descriptors; this process opens far more connections than that.
        const support::FewDescriptorsServer server(128);
        const unsigned short port = server.port();

        std::vector<int> silent;
        for (int i = 0; i < 300; ++i) {
            int fd = connectSmallWindow(port);
            if (fd < 0) continue;
            if (lingering) send_all(fd, oversized);
            silent.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto t0 = Clock::now();
        ParsedResponse a = fetch(port, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, 8000);
        EXPECT_EQ(a.body, "ok") << "lingering: " << lingering;
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "lingering: " << lingering;
        for (int fd : silent) ::close(fd);
    }

    // Requests being served fill the table as far as accepting goes; one
    // already in flight can still open what it needs, because accepting
    // stopped before the last 64 descriptors.
    const support::FewDescriptorsServer server(128);
    const unsigned short port = server.port();
    auto files = std::async(std::launch::async, [port] {
        return fetch(port, "GET /open-files HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, 8000).body;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
        int fd = connectSmallWindow(port);
        if (fd < 0) continue;
        const char hold[] = "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n";
        if (::write(fd, hold, sizeof hold - 1) != static_cast<ssize_t>(sizeof hold - 1)) ADD_FAILURE() << "write";
        held.push_back(fd);
    }
    EXPECT_EQ(files.get(), "60 of 60");
    for (int fd : held) ::close(fd);
}
// Connections that hold a descriptor without moving: clients that trickle a
// body (1,000 bytes declared, 9 sent), that ask for a file or a page and
// never read it. Every one of them can be closed to make room, oldest
// progress first, so a new client is served as the table fills.
TEST(ServingLimits, TricklersAndNonReadersAreClosedToMakeRoomForANewClient) {
    TempDir dir;
    dir.write("js/large.bin", std::string(8 << 20, 'x'));  // more than the kernel buffers take
    ScopedChdir cd(dir.path());                            // the child serves js/ from here
    const struct {
        const char* name;
        std::string bytes;
    } kinds[] = {
        {"body trickler",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 1000\r\n\r\na=1&b=2&c"},
        {"file non-reader", "GET /js/large.bin HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"page non-reader", "GET /page HTTP/1.1\r\nHost: t\r\n\r\n"},
    };
#ifdef __SANITIZE_THREAD__
    // Under ThreadSanitizer 300 handlers take seconds to reach their clients'
    // windows; locked out, the client would not be served at all.
    constexpr auto kServedWithin = std::chrono::seconds(15);
#else
    constexpr auto kServedWithin = std::chrono::seconds(3);
#endif
    for (const auto& kind : kinds) {
        const support::FewDescriptorsServer server(256);
        const unsigned short port = server.port();
        std::vector<int> stuck;
        for (int i = 0; i < 300; ++i) {
            const int fd = connectSmallWindow(port);
            if (fd < 0) continue;
            send_all(fd, kind.bytes);
            stuck.push_back(fd);
        }
        const auto t0 = Clock::now();
        ParsedResponse a = fetch(port, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false,
                                 static_cast<int>(std::chrono::milliseconds(kServedWithin).count()) + 5000);
        EXPECT_EQ(a.body, "ok") << kind.name;
        EXPECT_LT(Clock::now() - t0, kServedWithin) << kind.name;
        for (int fd : stuck) ::close(fd);
    }
}
#endif  // !_WIN32

// Requests held open one byte short of their end: 30 bodies of 4 MiB and 30
// heads of 1 MiB that never end. What unfinished requests hold is bounded
// by the budget (8 MiB here; 64 MiB by default): past it, the ones whose
// last byte came longest ago are closed, and the console answers as before.
TEST(ServingLimits, UnfinishedRequestsHoldNoMoreThanTheBudget) {
    constexpr size_t kBudget = 8 << 20;
    web::Router router;
    router.handle("/", [](web::ResponseWriter& w, const web::Request& r) { w.write(std::to_string(r.body.size())); });
    web::ServerOptions options{2};
    options.request_budget = kBudget;
    TestServer server(router, options);
    const struct {
        const char* name;
        std::string bytes;
        size_t each;  // what one of them holds at least
    } kinds[] = {
        {"bodies", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n" + std::string((4 << 20) - 1, 'b'),
         4 << 20},
        {"heads", "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(1 << 20, 'h'), 1 << 20},
    };
    for (const auto& kind : kinds) {
        std::vector<Socket> open;
        for (int i = 0; i < 30; ++i) {
            const Socket fd = connectTo("127.0.0.1", server.port());
            ASSERT_NE(fd, kNoSocket) << lastSocketError();
            send_all(fd, kind.bytes);  // fails part-way for those closed meanwhile
            open.push_back(fd);
        }
        // The server has closed all but what fits.
        const size_t fits = kBudget / kind.each;
        size_t closed = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (closed + fits < open.size() && Clock::now() < deadline) {
            for (Socket& fd : open) {
                char byte;
                if (fd == kNoSocket || !waitReadable(fd, 0) || recvSome(fd, &byte, 1) > 0) continue;
                closeSocket(fd);
                fd = kNoSocket;
                ++closed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(closed + fits, open.size()) << kind.name << ": " << closed << " of " << open.size() << " closed";
        // Then the console answers, and a whole body still gets in.
        EXPECT_EQ(fetch(server.port(), get("/")).body, "0") << kind.name;
        const std::string whole = std::string(2 << 20, 'w');
        EXPECT_EQ(fetch(server.port(),
                        "POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(whole.size()) + "\r\n\r\n" + whole,
                        false, 10000)
                      .body,
                  std::to_string(whole.size()))
            << kind.name;
        EXPECT_LT(closed, open.size()) << kind.name << ": those within the budget stay";
        for (Socket fd : open)
            if (fd != kNoSocket) closeSocket(fd);
    }
}

TEST(ServingLimits, FormDecodingHoldsLittleMoreThanTheBody) {
    const struct {
        const char* name;
        std::string body;
    } shapes[] = {
        {"many empty pieces",
         [] {
             std::string s;
             for (int i = 0; i < 1 << 20; ++i) s += "a&";
             return s;
         }()},
        {"many distinct names",
         [] {
             std::string s;
             for (int i = 0; i < 1 << 18; ++i) s += "n" + std::to_string(i) + "=&";
             return s;
         }()},
        {"one long value", "k=" + std::string(2 << 20, 'v')},
    };
    for (const auto& shape : shapes) {
        web::Form f;
        web::parse_urlencoded(shape.body, f);
        EXPECT_LE(f.stored_bytes(), 2 * shape.body.size()) << shape.name;
        EXPECT_TRUE(f.first(shape.body.substr(0, shape.body.find_first_of("=&")))) << shape.name;
    }
}

}  // namespace
