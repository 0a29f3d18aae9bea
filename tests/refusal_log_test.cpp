// Refusals collapsed in the error log: five lines of one kind from one peer,
// then one line a minute with how many more there were.
#include "base/error_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gomod/App.h"
#include "support/capture_fd.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = base::RefusalLog::Clock;

struct Lines {
    std::vector<std::string> lines;
    base::RefusalLog log{[this](std::string_view l) { lines.emplace_back(l); }};
    Clock::time_point t0 = Clock::now();
    void refuse(const char* kind, const char* peer, Clock::duration at, int times = 1) {
        for (int i = 0; i < times; ++i) log.record(kind, peer, std::string(kind) + " #" + std::to_string(i), t0 + at);
    }
    std::vector<std::string> take() { return std::exchange(lines, {}); }
};

TEST(RefusalLog, FiveOfAKindFromAPeerThenOneLineAMinute) {
    Lines l;
    l.refuse("operation refused: another site", "127.0.0.1", 1s, 20);
    l.refuse("operation refused: another site", "192.0.2.7", 2s, 6);  // another peer: its own five
    l.refuse("operation refused: another port", "127.0.0.1", 3s);     // another kind: its own five
    EXPECT_EQ(l.take().size(), 11u);

    l.log.flush(l.t0 + 30s);
    EXPECT_TRUE(l.take().empty()) << "within the minute nothing more is written";
    l.log.flush(l.t0 + 62s);  // a minute after both began
    EXPECT_EQ(l.take(),
              (std::vector<std::string>{
                  "operation refused: another site for 127.0.0.1: 15 more in the last minute, not logged one by one",
                  "operation refused: another site for 192.0.2.7: 1 more in the last minute, not logged one by one"}));

    // Still coming: counted, one line the next minute.
    l.refuse("operation refused: another site", "127.0.0.1", 70s, 100);
    EXPECT_TRUE(l.take().empty());
    l.log.flush(l.t0 + 122s);
    EXPECT_EQ(
        l.take(),
        (std::vector<std::string>{
            "operation refused: another site for 127.0.0.1: 100 more in the last minute, not logged one by one"}));

    // A quiet minute: the next ones are logged one by one again.
    l.log.flush(l.t0 + 183s);
    EXPECT_TRUE(l.take().empty());
    l.refuse("operation refused: another site", "127.0.0.1", 190s, 7);
    EXPECT_EQ(l.take().size(), 5u);
}

TEST(RefusalLog, AMinuteOverIsSummedUpByTheNextRefusalWithoutAFlush) {
    Lines l;
    l.refuse("k", "::1", 0s, 8);
    EXPECT_EQ(l.take().size(), 5u);
    l.refuse("k", "::1", 65s);
    EXPECT_EQ(l.take(), (std::vector<std::string>{"k for ::1: 3 more in the last minute, not logged one by one"}));
}

// Through the listener: a page that posts a cross-site form in a loop.
TEST(RefusalLog, AFloodOfCrossSitePostsWritesFiveLines) {
    gomod::App app;
    const web::Router router = gomod::MakeRoutes(app);
    support::TestServer server(router);
    support::CaptureFd err(2);
    for (int i = 0; i < 40; ++i) {
        const support::ParsedResponse a =
            support::fetch(server.port(),
                           "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                           "Sec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(a.status, 403);
    }
    const std::string log = err.finish();
    size_t lines = 0;
    for (size_t at = log.find("operation refused for 127.0.0.1:"); at != std::string::npos;
         at = log.find("operation refused for 127.0.0.1:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 5u) << log;
}

}  // namespace
