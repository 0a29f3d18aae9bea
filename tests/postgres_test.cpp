// The journal's PostgreSQL layer against a real server (a throwaway cluster
// this program starts): connections and their failures, statements with
// parameters, transactions, the schema's migrations and the constraint that
// keeps an order's request id in flight once.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "journal/postgres.h"
#include "support/pg_cluster.h"

namespace {

using namespace std::chrono_literals;
namespace pg = journal::pg;

class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::PgCluster::Available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (no initdb, pg_ctl, psql in " << support::kPgBinDir
                         << "); ./run installs it";
        std::string why;
        cluster_ = support::SharedPgCluster(why);
        ASSERT_NE(cluster_, nullptr) << why;
    }

    // A database of the test's own, named for it.
    std::string freshDatabase() { return cluster_->CreateDatabase(support::TestDatabaseName("t_")); }

    static pg::Connection connect(const std::string& uri) {
        std::string error;
        pg::Connection c = pg::Connect(uri, error);
        EXPECT_NE(c, nullptr) << error;
        return c;
    }

    support::PgCluster* cluster_ = nullptr;
};

// A row of an order in flight, as a console would insert it.
pg::Reply insertSending(PGconn* c, const std::string& merchant, const std::string& request,
                        const std::string& kind = "order") {
    return pg::Exec(c,
                    "INSERT INTO operations (started_at, day, kind, state, merchant_id, partner_id, request_id,"
                    " sign_string, request_record) VALUES ('2027-01-02T10:00:00.000Z', '2027-01-02', $1, 'sending',"
                    " $2, 'P1', $3, 'sign', 'record') RETURNING id",
                    {kind, merchant, request});
}

TEST_F(Postgres, OpenMigratesAFreshDatabaseToTheSchemaAndAgainChangesNothing) {
    const std::string uri = freshDatabase();
    std::string error;
    pg::Connection c = pg::Open(uri, error);
    ASSERT_NE(c, nullptr) << error;
    EXPECT_EQ(pg::SchemaVersion(), 5);
    EXPECT_EQ(cluster_->Psql(uri.substr(uri.rfind('/') + 1), "SELECT version FROM journal_schema"), "5\n");

    // Every column of the SQLite journal's, in PostgreSQL's types.
    const pg::Reply columns = pg::Exec(c.get(),
                                       "SELECT column_name, data_type FROM information_schema.columns"
                                       " WHERE table_name = 'operations' ORDER BY ordinal_position");
    ASSERT_TRUE(columns.ok()) << columns.error;
    std::string listed;
    for (int r = 0; r < columns.rows(); ++r) listed += columns.text(r, 0) + " " + columns.text(r, 1) + ",";
    EXPECT_EQ(listed,
              "id bigint,started_at text,day text,ended_at text,kind text,state text,merchant_id text,"
              "partner_id text,request_id text,receiver_id text,amount text,currency text,sign_string text,"
              "request_record text,answer text,raw_answer bytea,http_status bigint,verified bigint,verdict text,"
              "reason text,gateway_order_id text,gateway_status text,errors text,settles bigint,settled_status text,"
              "settled_by bigint,settled_at text,settled_outcome text,settled_code text,run_id bigint,run_row bigint,"
              "desk text,instance text,source text,");
    const pg::Reply indexes =
        pg::Exec(c.get(), "SELECT indexname FROM pg_indexes WHERE tablename = 'operations' ORDER BY indexname");
    ASSERT_TRUE(indexes.ok()) << indexes.error;
    std::string names;
    for (int r = 0; r < indexes.rows(); ++r) names += indexes.text(r, 0) + ",";
    EXPECT_EQ(names,
              "operations_day,operations_desk,operations_desk_kind,operations_desk_outcome,operations_in_flight,"
              "operations_kind,operations_kind_outcome,operations_outcome,operations_pkey,operations_request,"
              "operations_source,operations_state,");

    ASSERT_TRUE(insertSending(c.get(), "M1", "R1").ok());
    pg::Connection again = pg::Open(uri, error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(pg::Exec(again.get(), "SELECT count(*) FROM operations").integer(0, 0), 1);
    EXPECT_EQ(pg::Exec(again.get(), "SELECT count(*) FROM journal_schema").integer(0, 0), 1);
}

TEST_F(Postgres, ConsolesOpeningAtOnceMigrateOnce) {
    const std::string uri = freshDatabase();
    constexpr int kConsoles = 6;
    std::atomic<int> ready{0};
    std::vector<std::future<std::string>> opened;
    for (int i = 0; i < kConsoles; ++i)
        opened.push_back(std::async(std::launch::async, [&] {
            ++ready;
            while (ready < kConsoles) std::this_thread::yield();
            std::string error;
            return pg::Open(uri, error) ? std::string() : error;
        }));
    for (auto& f : opened) EXPECT_EQ(f.get(), "");
    pg::Connection c = connect(uri);
    EXPECT_EQ(pg::Exec(c.get(), "SELECT count(*) FROM journal_schema").integer(0, 0), 1);
    EXPECT_EQ(pg::Exec(c.get(), "SELECT max(version) FROM journal_schema").integer(0, 0), 5);
}

// The migrations wait for the lock another console holds, and go on once it is let go.
TEST_F(Postgres, OpenWaitsForTheMigrationLockAnotherConsoleHolds) {
    const std::string uri = freshDatabase();
    pg::Connection holder = connect(uri);
    ASSERT_FALSE(pg::RunScript(holder.get(), "BEGIN; SELECT pg_advisory_xact_lock(8386658547495808620)"));
    auto opened = std::async(std::launch::async, [&] {
        std::string error;
        return pg::Open(uri, error) ? std::string() : error;
    });
    EXPECT_EQ(opened.wait_for(500ms), std::future_status::timeout) << "Open did not wait for the lock";
    ASSERT_FALSE(pg::RunScript(holder.get(), "COMMIT"));
    ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(opened.get(), "");
}

TEST_F(Postgres, ASchemaNewerThanTheProgramIsRefusedAndLeftAlone) {
    const std::string uri = freshDatabase();
    std::string error;
    ASSERT_NE(pg::Open(uri, error), nullptr) << error;
    const std::string db = uri.substr(uri.rfind('/') + 1);
    cluster_->Psql(db, "UPDATE journal_schema SET version = 6");
    EXPECT_EQ(pg::Open(uri, error), nullptr);
    EXPECT_EQ(error, "schema version 6 is newer than this console's (5)");
    EXPECT_EQ(cluster_->Psql(db, "SELECT version FROM journal_schema"), "6\n");
}

TEST_F(Postgres, ARequestIdIsInFlightOnceAcrossConnections) {
    const std::string uri = freshDatabase();
    std::string error;
    pg::Connection a = pg::Open(uri, error);
    ASSERT_NE(a, nullptr) << error;
    pg::Connection b = connect(uri);

    const pg::Reply first = insertSending(a.get(), "M1", "R-SAME");
    ASSERT_TRUE(first.ok()) << first.error;
    const pg::Reply second = insertSending(b.get(), "M1", "R-SAME");
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.sqlstate, "23505") << second.error;
    EXPECT_NE(second.error.find("operations_in_flight"), std::string::npos) << second.error;

    // Only the same merchant's order with the same id: another merchant, another id, a query are free.
    EXPECT_TRUE(insertSending(b.get(), "M2", "R-SAME").ok());
    EXPECT_TRUE(insertSending(b.get(), "M1", "R-OTHER").ok());
    EXPECT_TRUE(insertSending(b.get(), "M1", "R-SAME", "query").ok());

    // Once the first has ended, the id may be sent again.
    const pg::Reply ended =
        pg::Exec(a.get(), "UPDATE operations SET state = 'unknown' WHERE id = $1", {first.text(0, 0)});
    ASSERT_TRUE(ended.ok()) << ended.error;
    const pg::Reply retry = insertSending(b.get(), "M1", "R-SAME");
    EXPECT_TRUE(retry.ok()) << retry.error;
    // ... and it is in flight once again.
    EXPECT_EQ(insertSending(a.get(), "M1", "R-SAME").sqlstate, "23505");
}

// Values travel as parameters: quotes, SQL and every byte of a BYTEA come back as they went.
TEST_F(Postgres, ParametersComeBackAsTheyWent) {
    const std::string uri = freshDatabase();
    pg::Connection c = connect(uri);
    ASSERT_FALSE(pg::RunScript(c.get(), "CREATE TABLE t (s TEXT, b BYTEA)"));
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    const std::string tricky = "it's \"quoted\"; DROP TABLE t; -- 订单 \\x00";
    const pg::Reply in = pg::Exec(c.get(), "INSERT INTO t VALUES ($1, $2::bytea)", {tricky, pg::ByteaParam(all_bytes)});
    ASSERT_TRUE(in.ok()) << in.error;
    ASSERT_TRUE(pg::Exec(c.get(), "INSERT INTO t VALUES ($1, $2)", {pg::Param(), pg::Param()}).ok());

    const pg::Reply out = pg::Exec(c.get(), "SELECT s, b FROM t ORDER BY s NULLS LAST");
    ASSERT_TRUE(out.ok()) << out.error;
    ASSERT_EQ(out.rows(), 2);
    EXPECT_EQ(out.text(0, 0), tricky);
    EXPECT_EQ(out.bytes(0, 1), all_bytes);
    EXPECT_TRUE(out.is_null(1, 0));
    EXPECT_TRUE(out.is_null(1, 1));

    // A NUL would cut a text short: refused, nothing written.
    const pg::Reply nul = pg::Exec(c.get(), "INSERT INTO t (s) VALUES ($1)", {std::string("a\0b", 3)});
    EXPECT_FALSE(nul.ok());
    EXPECT_NE(nul.error.find("NUL"), std::string::npos) << nul.error;
    EXPECT_EQ(pg::Exec(c.get(), "SELECT count(*) FROM t").integer(0, 0), 2);

    // A failing statement gives the server's text and code.
    const pg::Reply bad = pg::Exec(c.get(), "SELECT * FROM missing_table");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.sqlstate, "42P01");
    EXPECT_NE(bad.error.find("missing_table"), std::string::npos) << bad.error;
}

TEST_F(Postgres, ATransactionCommitsWholeOrNotAtAll) {
    const std::string uri = freshDatabase();
    pg::Connection c = connect(uri);
    ASSERT_FALSE(pg::RunScript(c.get(), "CREATE TABLE t (v TEXT PRIMARY KEY)"));
    auto count = [&] { return pg::Exec(c.get(), "SELECT count(*) FROM t").integer(0, 0); };

    EXPECT_EQ(pg::InTransaction(c.get(),
                                [&]() -> base::Error {
                                    pg::Exec(c.get(), "INSERT INTO t VALUES ($1)", {"kept"});
                                    return std::nullopt;
                                }),
              std::nullopt);
    EXPECT_EQ(count(), 1);

    // The body's own error: rolled back, the error handed on.
    EXPECT_EQ(pg::InTransaction(c.get(),
                                [&]() -> base::Error {
                                    pg::Exec(c.get(), "INSERT INTO t VALUES ($1)", {"dropped"});
                                    return std::string("changed my mind");
                                }),
              "changed my mind");
    EXPECT_EQ(count(), 1);

    // A statement that failed inside, its error not looked at: the commit is a rollback, and says so.
    const base::Error ignored = pg::InTransaction(c.get(), [&]() -> base::Error {
        pg::Exec(c.get(), "INSERT INTO t VALUES ($1)", {"second"});
        pg::Exec(c.get(), "INSERT INTO t VALUES ($1)", {"kept"});  // a duplicate key
        return std::nullopt;
    });
    ASSERT_TRUE(ignored);
    EXPECT_NE(ignored->find("rolled back"), std::string::npos) << *ignored;
    EXPECT_EQ(count(), 1);
    // The connection is usable after each.
    EXPECT_EQ(pg::Exec(c.get(), "SELECT 1").integer(0, 0), 1);
}

// A server that refuses the login says why in libpq's words, never with the password.
TEST_F(Postgres, ARefusedLoginSaysWhyWithoutThePassword) {
    const std::string port = std::to_string(cluster_->port());
    struct Case {
        const char* name;
        std::string setting;
        std::string secret;
        std::string said;  // part of the reason
    };
    const Case cases[] = {
        {"wrong password", "postgresql://desk:not-the-Secret9@127.0.0.1:" + port + "/journal", "not-the-Secret9",
         "password authentication failed"},
        {"password in the query", "postgresql://desk@127.0.0.1:" + port + "/journal?password=Wr0ng-Pw", "Wr0ng-Pw",
         "password authentication failed"},
        {"no such database", cluster_->uri("nowhere"), cluster_->password(), "does not exist"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(pg::Connect(c.setting, error), nullptr) << c.name;
        EXPECT_NE(error.find(c.said), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.find(c.secret), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
