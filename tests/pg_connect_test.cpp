// Connecting to a PostgreSQL journal with no server to talk to: a setting
// libpq cannot read, nothing listening, a listener that never answers. Each
// fails with libpq's reason, within its time, without the password.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "journal/postgres.h"
#include "support/sockets.h"

namespace {

using namespace std::chrono_literals;
namespace pg = journal::pg;

TEST(PgConnect, ASettingLibpqCannotReadIsRefusedWithoutItsPassword) {
    struct Case {
        const char* name;
        std::string setting;
        std::string secret;
        std::string said;  // part of the reason
    };
    const Case cases[] = {
        {"bad percent escape", "postgresql://desk:Pa%zzSecret@127.0.0.1:1/journal", "Pa%zzSecret", "percent"},
        {"bad port", "postgresql://desk:PortSecret@127.0.0.1:notaport/journal", "PortSecret", "port"},
        {"bad port, key=value", "host=127.0.0.1 port=notaport password='Kv secret' dbname=journal", "Kv secret",
         "port"},
        {"unterminated key=value", "host=127.0.0.1 password='UnendedSecret", "UnendedSecret", "quoted"},
        {"unknown option", "postgresql://desk:OptSecret@127.0.0.1:1/journal?colour=blue", "OptSecret", "colour"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(pg::Connect(c.setting, error), nullptr) << c.name;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find(c.secret), std::string::npos) << c.name << ": " << error;
        ASSERT_FALSE(error.empty()) << c.name;
        EXPECT_NE(error.back(), '\n') << c.name << ": ends in a line feed";
    }
}

// Nothing listening: refused at once, naming where it tried.
TEST(PgConnect, NothingListeningIsRefusedAtOnce) {
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pg::Connect("postgresql://desk:pw@127.0.0.1:1/journal", error, 5s), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
}

// A port that is listened on but never answered: the connection waits for the
// server's greeting, and the timeout ends it.
TEST(PgConnect, ASilentListenerIsGivenUpAtTheTimeout) {
    const support::Socket s = support::openSocket(AF_INET);
    ASSERT_NE(s, support::kNoSocket);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size), 0);
    const std::string silent = "postgresql://desk:pw@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/journal";
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pg::Connect(silent, error, 2s), nullptr);
    const auto took = std::chrono::steady_clock::now() - started;
    support::closeSocket(s);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s);
    EXPECT_NE(error.find("timeout"), std::string::npos) << error;
}

}  // namespace
