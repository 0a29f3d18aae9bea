// How lines and pages name the journal: a path as it is, a PostgreSQL
// address with every password in it masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/journal_name.h"

namespace {

struct Case {
    std::string setting;
    std::string shown;
    std::vector<std::string> passwords;
};

TEST(JournalName, MasksEveryPasswordAndLeavesTheRestAsItIs) {
    const Case cases[] = {
        // Paths, including ones that only look like something else.
        {"journal.db", "journal.db", {}},
        {"/srv/desk one/journal.db", "/srv/desk one/journal.db", {}},
        {"C:\\journals\\desk:2@home.db", "C:\\journals\\desk:2@home.db", {}},
        {"/tmp/password=x.db", "/tmp/password=x.db", {}},
        // URIs: the user part's password, however it is written.
        {"postgresql://desk:s3cret@127.0.0.1:5432/journal", "postgresql://desk:***@127.0.0.1:5432/journal", {"s3cret"}},
        {"postgres://desk:s3cret@db.example/journal", "postgres://desk:***@db.example/journal", {"s3cret"}},
        {"PostgreSQL://desk:s3cret@host/j", "PostgreSQL://desk:***@host/j", {"s3cret"}},
        {"postgresql://desk:p%40ss%2Fw@host/j", "postgresql://desk:***@host/j", {"p%40ss%2Fw"}},
        // An unencoded '@' or '/' in it: still covered whole.
        {"postgresql://desk:p@ss@host/j", "postgresql://desk:***@host/j", {"p@ss"}},
        {"postgresql://desk:pa/ss@host/j", "postgresql://desk:***@host/j", {"pa/ss"}},
        {"postgresql://desk:@host/j", "postgresql://desk:***@host/j", {}},
        // No password: nothing to mask.
        {"postgresql://desk@127.0.0.1/journal", "postgresql://desk@127.0.0.1/journal", {}},
        {"postgresql://127.0.0.1:5432/journal", "postgresql://127.0.0.1:5432/journal", {}},
        {"postgresql:///journal?host=/run/postgresql", "postgresql:///journal?host=/run/postgresql", {}},
        // In the query, alone or among others, beside one in the user part.
        {"postgresql://desk@host/j?password=q1", "postgresql://desk@host/j?password=***", {"q1"}},
        {"postgresql://host/j?sslmode=require&password=q1&connect_timeout=5",
         "postgresql://host/j?sslmode=require&password=***&connect_timeout=5",
         {"q1"}},
        {"postgresql://d:u1@host/j?password=q1#frag", "postgresql://d:***@host/j?password=***#frag", {"u1", "q1"}},
        {"postgresql://host/j?passwordx=keep&xpassword=keep", "postgresql://host/j?passwordx=keep&xpassword=keep", {}},
        // key=value strings: plain, quoted with escapes, spaced around '=', unterminated.
        {"host=127.0.0.1 dbname=journal password=kv1 user=desk",
         "host=127.0.0.1 dbname=journal password=*** user=desk",
         {"kv1"}},
        {"password='a b\\' c' host=h", "password=*** host=h", {"'a b\\' c'"}},
        {"host=h  PASSWORD = kv2", "host=h  PASSWORD = ***", {"kv2"}},
        {"host=h password='open", "host=h password=***", {"'open"}},
        {"host=h oldpassword=keep", "host=h oldpassword=keep", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::shown_journal(c.setting), c.shown) << c.setting;
        EXPECT_EQ(base::journal_passwords(c.setting), c.passwords) << c.setting;
    }
}

// A reason that repeats part of the setting loses its passwords, and only them.
TEST(JournalName, ReasonsLoseThePasswordsTheSettingHolds) {
    EXPECT_EQ(base::without_passwords("invalid percent-encoded token: \"p%zzw\"", "postgresql://d:p%zzw@h/j"),
              "invalid percent-encoded token: \"***\"");
    EXPECT_EQ(base::without_passwords("kv1 and kv1 again, q1", "host=h password=kv1"), "*** and *** again, q1");
    EXPECT_EQ(base::without_passwords("journal.db is locked", "journal.db"), "journal.db is locked");
}

TEST(JournalName, TellsAPostgresAddressFromAPath) {
    for (const char* uri : {"postgresql://h/j", "postgres://h/j", "POSTGRESQL://h/j", "postgresql://"})
        EXPECT_TRUE(base::is_postgres_uri(uri)) << uri;
    for (const char* path : {"journal.db", "postgresql:/h/j", "postgresql.db", "./postgresql://x", "", "postgres:"})
        EXPECT_FALSE(base::is_postgres_uri(path)) << path;
}

}  // namespace
