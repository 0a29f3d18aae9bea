// What a console that cannot listen says: the console's own line unchanged
// on standard output, and on the error log who holds the port when the bind
// failed, or that it could not listen otherwise.
#include <gtest/gtest.h>

#include <string>

#include "gomod/start_up.h"
#include "support/capture_fd.h"

namespace {

TEST(ListenFailure, TheConsoleLineStaysAndTheErrorLogSaysWhy) {
    const std::string held =
        "端口 8082 已被另一个程序占用（很可能是另一个转账操作台），本操作台没有启动 · port 8082 is held by another "
        "program (probably another console): this console has not started\n";
    const std::string other =
        "无法在端口 8082 上监听，本操作台没有启动 · cannot listen on port 8082: this console has not started\n";
    const struct {
        const char* failure;
        const std::string& logged;
    } cases[] = {
        {"listen tcp :8082: bind: address already in use", held},
        {"listen tcp :8082: bind: an attempt was made to access a socket in a way forbidden by its access permissions",
         held},
        {"listen tcp :8082: listen: too many open files", other},
        {"listen tcp localhost:8082: lookup: host not found", other},
    };
    for (const auto& c : cases) {
        support::CaptureFd out(1), err(2);
        gomod::ReportListenFailure(c.failure, 8082);
        EXPECT_EQ(out.finish(), std::string("ListenAndServe: ") + c.failure + "\n") << c.failure;
        const std::string log = err.finish();
        // One line, behind the error log's "yyyy/mm/dd hh:mm:ss ".
        ASSERT_EQ(log.size(), 20 + c.logged.size()) << log;
        EXPECT_EQ(log.substr(20), c.logged) << c.failure;
        EXPECT_EQ(log[4], '/') << log;
    }
}

}  // namespace
