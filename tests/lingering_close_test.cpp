// The close after a last answer: the server stops sending, then reads and
// discards what the client still sends before it closes, so that the
// client's unread bytes never turn the close into a reset that destroys the
// answer; and that lingering ends after a time of silence or a time in all.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/http_response.h"
#include "support/sockets.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Socket;

// A form body declared over the 10 MiB limit: judged by its length, answered
// at once, and its bytes left unread.
const std::string kOversizedHead =
    "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 10485761\r\n\r\n";

web::Router okRouter() {
    web::Router router;
    router.handle("/", [](web::ResponseWriter& w, const web::Request&) { w.write("ok"); });
    return router;
}

struct Client {
    explicit Client(unsigned short port) : fd(support::connectTo("127.0.0.1", port)) {}
    ~Client() {
        if (fd != support::kNoSocket) support::closeSocket(fd);
    }
    bool sendAll(const std::string& bytes) const {
        for (size_t at = 0; at < bytes.size();) {
            const long long n = support::sendSome(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Everything up to the server's end of stream (or a 10 s silence).
    std::string readToEnd() const {
        std::string got;
        char buf[65536];
        while (support::waitReadable(fd, 10000)) {
            const long long n = support::recvSome(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // After the server's end of stream: whether the server has closed. A byte
    // sent to a closed connection is answered with a reset, which fails the
    // send after it (a receive would still report the end of stream first).
    bool closedByServer() const {
        if (support::sendSome(fd, "x", 1) != 1) return true;
        std::this_thread::sleep_for(100ms);
        return support::sendSome(fd, "y", 1) != 1;
    }
    Socket fd;
};

// The answer comes while the client is still sending the body it was told
// nothing about; the client sends it all without a broken pipe, then reads
// the whole answer.
TEST(LingeringClose, TheAnswerToAnOversizedBodySurvivesTheClose) {
    const web::Router router = okRouter();
    support::TestServer server(router, web::ServerOptions{1});
    Client c(server.port());
    ASSERT_NE(c.fd, support::kNoSocket) << support::lastSocketError();
    ASSERT_TRUE(c.sendAll(kOversizedHead));
    // 10 MiB and one byte, over more than a second, as a browser on a slow link would.
    const std::string piece(1 << 20, 'a');
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c.sendAll(piece)) << "piece " << i << ": " << support::lastSocketError();
        std::this_thread::sleep_for(120ms);
    }
    ASSERT_TRUE(c.sendAll("a")) << support::lastSocketError();
    const support::ParsedResponse a = support::parse_response(c.readToEnd(), false);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    EXPECT_EQ(a.header("Connection"), "close");
}

// A client that has stopped sending is closed after the time of silence; one
// that keeps sending, after the time in all.
TEST(LingeringClose, EndsAfterSilenceOrAfterItsTimeInAll) {
    const web::Router router = okRouter();
    {
        support::TestServer server(router, web::ServerOptions{1, 30s, 400ms});
        Client c(server.port());
        ASSERT_TRUE(c.sendAll(kOversizedHead + "abc"));
        EXPECT_EQ(support::parse_response(c.readToEnd(), false).status, 200);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(c.closedByServer()) << "closed before the client was silent for long";
        std::this_thread::sleep_for(900ms);
        EXPECT_TRUE(c.closedByServer()) << "still open after a second of silence";
    }
    {
        support::TestServer server(router, web::ServerOptions{1, 1500ms, 30s});
        Client c(server.port());
        ASSERT_TRUE(c.sendAll(kOversizedHead + "abc"));
        const auto answered = Clock::now();
        EXPECT_EQ(support::parse_response(c.readToEnd(), false).status, 200);
        bool reset = false;
        while (!reset && Clock::now() - answered < 5s) {
            const auto sent = Clock::now();
            reset = c.closedByServer();
            if (!reset) {
                // Timers and the probe's own pause take some of it.
                EXPECT_LT(sent - answered, 2000ms) << "still open after its time in all";
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(reset) << "a client that keeps sending held the connection for good";
        EXPECT_GE(Clock::now() - answered, 1000ms) << "closed long before its time in all";
    }
}

}  // namespace
