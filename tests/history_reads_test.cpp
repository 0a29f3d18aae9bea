// The history's reads on both backends from one table of filters: a small
// journal of rows of every kind, outcome, day and desk, and for each filter
// the rows of its page (newest first) and its count; the index each filter
// is read through (a filter the journal has no index for reads every row,
// which a million rows make slow); and the count that stops at its bound,
// with the list's JSON saying so.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gomod/history_writers.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "journal/postgres.h"
#include "support/files.h"
#ifndef _WIN32
#include "support/pg_cluster.h"
#endif

namespace {

namespace pg = journal::pg;

enum class Backend { sqlite, postgres };

void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "SQLite" : "PostgreSQL"); }

// One row of the journal, by what the history filters on.
struct Row {
    const char* kind;
    const char* state;
    const char* verdict;  // an answered row's
    const char* settled;  // the outcome a settling query gave it, or null
    const char* day;
    const char* request_id;
    const char* desk;
};

// Row i + 1 has id i + 1.
const Row kRows[] = {
    {"order", "answered", "success", nullptr, "2026-03-01", "R1", "desk-a"},
    {"order", "unknown", nullptr, nullptr, "2026-03-01", "R2", "desk-b"},
    {"query", "answered", "success", nullptr, "2026-03-01", "R2", "desk-b"},
    {"order", "answered", "anomaly", nullptr, "2026-03-02", "R4", "desk-a"},
    {"voucher", "answered", "success", nullptr, "2026-03-02", "R5", "desk-c"},
    {"order", "unknown", nullptr, "not placed", "2026-03-02", "R6", "desk-a"},
    {"order", "not sent", nullptr, nullptr, "2026-03-03", "R7", "desk-b"},
    {"order", "unknown", nullptr, "success", "2026-03-03", "R8", "desk-a"},
    {"order", "sending", nullptr, nullptr, "2026-03-03", "R9", "desk-c"},
    {"order", "unknown", nullptr, nullptr, "2026-03-03", "R10", "desk-a"},
    {"voucher", "answered", "anomaly", nullptr, "2026-03-04", "R11", "desk-b"},
    {"order", "answered", "success", nullptr, "2026-03-04", "R12", "desk-a"},
};

constexpr const char* kInsert =
    "INSERT INTO operations (id, started_at, day, kind, state, verdict, settled_outcome, merchant_id, partner_id,"
    " request_id, sign_string, request_record, desk) VALUES ($1, $2, $3, $4, $5, $6, $7, 'M1', 'P1', $8, 'sign',"
    " 'record', $9)";

struct Case {
    const char* name;
    std::function<void(journal::Filter&)> set;
    std::vector<int> ids;  // the page's, newest first
    int total;             // the count's (whatever `before` says)
    const char* index;     // the index the filter reads, when one filter alone decides it
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"all", [](journal::Filter&) {}, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 12, nullptr},
        {"kind", [](journal::Filter& f) { f.kind = "voucher"; }, {11, 5}, 2, "operations_kind"},
        {"kind order",
         [](journal::Filter& f) { f.kind = "order"; },
         {12, 10, 9, 8, 7, 6, 4, 2, 1},
         9,
         "operations_kind"},
        // Settled rows take the outcome the query gave them, not their state.
        {"outcome unknown", [](journal::Filter& f) { f.outcome = "unknown"; }, {10, 2}, 2, "operations_outcome"},
        {"outcome success",
         [](journal::Filter& f) { f.outcome = "success"; },
         {12, 8, 5, 3, 1},
         5,
         "operations_outcome"},
        {"outcome not placed", [](journal::Filter& f) { f.outcome = "not placed"; }, {6}, 1, "operations_outcome"},
        {"outcome not sent", [](journal::Filter& f) { f.outcome = "not sent"; }, {7}, 1, "operations_outcome"},
        {"outcome sending", [](journal::Filter& f) { f.outcome = "sending"; }, {9}, 1, "operations_outcome"},
        {"needs attention",
         [](journal::Filter& f) {
             f.kind = "order";
             f.outcome = "unknown";
         },
         {10, 2},
         2,
         "operations_kind_outcome"},
        {"kind and outcome",
         [](journal::Filter& f) {
             f.kind = "voucher";
             f.outcome = "anomaly";
         },
         {11},
         1,
         "operations_kind_outcome"},
        {"request id", [](journal::Filter& f) { f.request_id = "R2"; }, {3, 2}, 2, "operations_request"},
        {"request id and the rest",
         [](journal::Filter& f) {
             f.request_id = "R2";
             f.day = "2026-03-01";
             f.kind = "query";
             f.outcome = "success";
             f.desk = "desk-b";
         },
         {3},
         1,
         "operations_request"},
        {"day", [](journal::Filter& f) { f.day = "2026-03-03"; }, {10, 9, 8, 7}, 4, "operations_day"},
        // A day leads whatever else the filter names: the other indexes would walk far more rows.
        {"day and the rest",
         [](journal::Filter& f) {
             f.day = "2026-03-03";
             f.kind = "order";
             f.outcome = "unknown";
             f.desk = "desk-a";
         },
         {10},
         1,
         "operations_day"},
        {"desk", [](journal::Filter& f) { f.desk = "desk-a"; }, {12, 10, 8, 6, 4, 1}, 6, "operations_desk"},
        {"desk and kind",
         [](journal::Filter& f) {
             f.desk = "desk-b";
             f.kind = "order";
         },
         {7, 2},
         2,
         "operations_desk_kind"},
        {"desk and outcome",
         [](journal::Filter& f) {
             f.desk = "desk-a";
             f.outcome = "unknown";
         },
         {10},
         1,
         "operations_desk_outcome"},
        {"desk and day",
         [](journal::Filter& f) {
             f.desk = "desk-a";
             f.day = "2026-03-02";
         },
         {6, 4},
         2,
         "operations_day"},
        {"before", [](journal::Filter& f) { f.before = 8; }, {7, 6, 5, 4, 3, 2, 1}, 12, nullptr},
        {"before and desk",
         [](journal::Filter& f) {
             f.before = 8;
             f.desk = "desk-a";
         },
         {6, 4, 1},
         6,
         "operations_desk"},
        {"before and outcome",
         [](journal::Filter& f) {
             f.before = 10;
             f.outcome = "unknown";
         },
         {2},
         2,
         "operations_outcome"},
        {"limit", [](journal::Filter& f) { f.limit = 2; }, {12, 11}, 12, nullptr},
        {"no such desk", [](journal::Filter& f) { f.desk = "desk-z"; }, {}, 0, "operations_desk"},
    };
    return cases;
}

journal::Filter FilterOf(const Case& c) {
    journal::Filter f;
    c.set(f);
    return f;
}

class HistoryReads : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::sqlite) {
            std::string why;
            ASSERT_NE(journal::Journal::Open(file_, why), nullptr) << why;
            ASSERT_EQ(sqlite3_open(file_.c_str(), &lite_), SQLITE_OK);
            return;
        }
#ifdef _WIN32
        GTEST_SKIP() << "the throwaway PostgreSQL server runs on Linux only";
#else
        if (!support::PgCluster::Available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (no initdb in " << support::kPgBinDir
                         << "); ./run installs it";
        std::string why;
        support::PgCluster* cluster = support::SharedPgCluster(why);
        ASSERT_NE(cluster, nullptr) << why;
        pg_ = pg::Open(cluster->CreateDatabase(support::TestDatabaseName("h_")), why);
        ASSERT_NE(pg_, nullptr) << why;
#endif
    }

    void TearDown() override {
        if (lite_ != nullptr) sqlite3_close(lite_);
    }

    // Runs a statement of the fixture's, with text parameters.
    void Exec(const std::string& sql, const std::vector<pg::Param>& params = {}) {
        if (pg_) {
            const pg::Reply r = pg::Exec(pg_.get(), sql, params);
            ASSERT_TRUE(r.ok()) << r.error;
            return;
        }
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(lite_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(lite_);
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i]) sqlite3_bind_text(st, static_cast<int>(i + 1), params[i]->c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        ASSERT_TRUE(rc == SQLITE_DONE || rc == SQLITE_ROW) << sqlite3_errmsg(lite_);
    }

    void InsertRows() {
        Exec("BEGIN");
        for (size_t i = 0; i < std::size(kRows); ++i) {
            const Row& r = kRows[i];
            auto text = [](const char* t) { return t ? pg::Param(t) : std::nullopt; };
            Exec(kInsert, {std::to_string(i + 1), std::string(r.day) + "T10:00:00.000Z", r.day, r.kind, r.state,
                           text(r.verdict), text(r.settled), r.request_id, r.desk});
        }
        Exec("COMMIT");
    }

    // The page's ids and the count, as the history reads them on this backend.
    void Read(const journal::Filter& f, std::vector<int>& ids, std::int64_t& total, std::int64_t most) {
        ids.clear();
        if (GetParam() == Backend::sqlite && most == journal::kMostCounted) {
            journal::Rows rows;
            ASSERT_EQ(journal::ReadPage(file_, f, f.limit, rows), std::nullopt);
            ASSERT_FALSE(rows.columns.empty());
            ASSERT_EQ(rows.columns[0], "id");
            EXPECT_EQ(rows.columns.back(), "outcome");
            for (const auto& row : rows.values) ids.push_back(std::stoi(row[0].value_or("0")));
            ASSERT_EQ(journal::CountRows(file_, f, total), std::nullopt);
            return;
        }
        const journal::Sql page = journal::PageSql(f, f.limit), count = journal::CountSql(f, most);
        if (pg_) {
            const std::vector<pg::Param> page_params(page.params.begin(), page.params.end()),
                count_params(count.params.begin(), count.params.end());
            const pg::Reply rows = pg::Exec(pg_.get(), page.text, page_params);
            ASSERT_TRUE(rows.ok()) << rows.error;
            for (int r = 0; r < rows.rows(); ++r) ids.push_back(static_cast<int>(rows.integer(r, 0)));
            const pg::Reply counted = pg::Exec(pg_.get(), count.text, count_params);
            ASSERT_TRUE(counted.ok()) << counted.error;
            total = counted.integer(0, 0);
            return;
        }
        total = Scalar(count);
    }

    std::int64_t Scalar(const journal::Sql& q) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(lite_, q.text.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(lite_);
        for (size_t i = 0; i < q.params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), q.params[i].c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sqlite3_errmsg(lite_);
        const std::int64_t value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return value;
    }

    // The plan the backend makes for a statement, one line a step.
    std::string Plan(const journal::Sql& q) {
        std::string plan;
        if (pg_) {
            std::vector<pg::Param> params(q.params.begin(), q.params.end());
            const pg::Reply r = pg::Exec(pg_.get(), "EXPLAIN " + q.text, params);
            EXPECT_TRUE(r.ok()) << r.error;
            for (int i = 0; i < r.rows(); ++i) plan += r.text(i, 0) + "\n";
            return plan;
        }
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(lite_, ("EXPLAIN QUERY PLAN " + q.text).c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(lite_);
        while (sqlite3_step(st) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
        sqlite3_finalize(st);
        return plan;
    }

    support::TempDir dir_;
    std::string file_ = dir_.file("journal.db");
    sqlite3* lite_ = nullptr;
    pg::Connection pg_;
};

TEST_P(HistoryReads, EachFilterGivesItsRowsNewestFirstAndItsCount) {
    InsertRows();
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<int> ids;
        std::int64_t total = -1;
        Read(FilterOf(c), ids, total, journal::kMostCounted);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(total, c.total);
    }
}

// A filter the journal keeps no index for would read every row of a large
// journal for its page and its count: each filter's statements read the
// index made for it (the outcome's only when the expression is spelled as
// the index's).
TEST_P(HistoryReads, EachFilterReadsItsIndex) {
    InsertRows();
    if (pg_) Exec("ANALYZE operations");
    if (pg_) Exec("SET enable_seqscan = off");  // a dozen rows: the index is what a large journal takes
    for (const Case& c : Cases()) {
        if (c.index == nullptr) continue;
        SCOPED_TRACE(c.name);
        const journal::Filter f = FilterOf(c);
        const std::string count = Plan(journal::CountSql(f));
        EXPECT_NE(count.find(c.index), std::string::npos) << count;
        if (GetParam() == Backend::sqlite) {
            // SQLite reads the page's rows in the index's order: no sort, no scan of the table.
            const std::string page = Plan(journal::PageSql(f, f.limit));
            EXPECT_NE(page.find(c.index), std::string::npos) << page;
            EXPECT_EQ(page.find("TEMP B-TREE"), std::string::npos) << page;
        }
    }
}

// The history's indexes take nothing from the journal's own statements that
// find an order by its request id (the one in flight before each order, the
// orders a query settles, a payout file's check): each still reads the index
// of its request id or its state, not every order through one on the kind.
TEST_P(HistoryReads, TheJournalsOwnLookUpsByRequestIdKeepTheirIndex) {
    if (GetParam() == Backend::postgres) GTEST_SKIP() << "PostgreSQL plans from its statistics";
    InsertRows();
    const char* const lookups[] = {
        "SELECT id FROM operations WHERE kind = 'order' AND state = 'sending' AND merchant_id = $1 AND"
        " request_id = $2 LIMIT 1",
        "SELECT id FROM operations WHERE kind = 'order' AND state = 'unknown' AND settled_by IS NULL AND"
        " merchant_id = $1 AND request_id = $2 ORDER BY id",
        "SELECT 1 FROM operations WHERE request_id = $1 AND merchant_id = $2 AND kind = 'order' LIMIT 1",
    };
    for (const char* lookup : lookups) {
        const std::string plan = Plan({lookup, {"M1", "R2"}});
        EXPECT_TRUE(plan.find("operations_request") != std::string::npos ||
                    plan.find("operations_state") != std::string::npos)
            << lookup << "\n"
            << plan;
        EXPECT_EQ(plan.find("operations_kind"), std::string::npos) << lookup << "\n" << plan;
    }
}

// The day's totals read the day's rows alone, not every order in the journal.
TEST_P(HistoryReads, TheDaysAmountsAreItsOrdersReadThroughTheDaysIndex) {
    InsertRows();
    if (pg_) Exec("ANALYZE operations");
    if (pg_) Exec("SET enable_seqscan = off");
    const journal::Sql amounts = journal::DayAmountsSql("2026-03-02");
    const std::string plan = Plan(amounts);
    EXPECT_NE(plan.find("operations_day"), std::string::npos) << plan;
    if (GetParam() == Backend::postgres) return;  // the grouping is ReadDayAmounts', on SQLite's reader
    std::vector<journal::DayAmounts> groups;
    ASSERT_EQ(journal::ReadDayAmounts(file_, "2026-03-02", groups), std::nullopt);
    // Rows 4 and 6 are that day's orders (5 is a voucher), neither with an amount.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].outcome, "anomaly");
    EXPECT_EQ(groups[1].outcome, "not placed");
    EXPECT_EQ(groups[0].amounts.size() + groups[1].amounts.size(), 2u);
}

TEST_P(HistoryReads, ACountStopsOneAfterItsBound) {
    InsertRows();
    struct Bound {
        std::int64_t most, total;
    };
    // Twelve rows: counted up to the bound, then one more says "more".
    for (const Bound& b : {Bound{20, 12}, Bound{12, 12}, Bound{11, 12}, Bound{5, 6}, Bound{0, 1}}) {
        SCOPED_TRACE(b.most);
        std::vector<int> ids;
        std::int64_t total = -1;
        Read(journal::Filter{}, ids, total, b.most);
        EXPECT_EQ(total, b.total);
    }
    journal::Filter desk;
    desk.desk = "desk-a";  // six rows
    std::vector<int> ids;
    std::int64_t total = -1;
    Read(desk, ids, total, 3);
    EXPECT_EQ(total, 4);
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& p) {
    return p.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Backends, HistoryReads, ::testing::Values(Backend::sqlite), BackendName);
#else
INSTANTIATE_TEST_SUITE_P(Backends, HistoryReads, ::testing::Values(Backend::sqlite, Backend::postgres), BackendName);
#endif

// The list's JSON over more rows than a count counts: the total is the
// bound, said to be one; a filter within the bound is counted exactly.
TEST(HistoryList, ATotalPastTheBoundIsShownAsTheBoundAndMore) {
    support::TempDir dir;
    const std::string file = dir.file("journal.db");
    std::string why;
    ASSERT_NE(journal::Journal::Open(file, why), nullptr) << why;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(journal::kMostCounted + 1) +
        ") INSERT INTO operations (started_at, day, kind, state, merchant_id, partner_id, request_id, sign_string,"
        " request_record, desk) SELECT '2026-03-01T10:00:00.000Z', '2026-03-01', 'order', 'unknown', 'M1', 'P1',"
        " 'R' || i, 'sign', 'record', CASE WHEN i % 2 = 0 THEN 'desk-a' ELSE 'desk-b' END FROM n";
    ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    journal::Filter all;
    all.limit = 1;
    const base::TextResult capped = gomod::ListJson(file, all);
    ASSERT_EQ(capped.err, std::nullopt);
    EXPECT_NE(capped.value.find(",\"total\":" + std::to_string(journal::kMostCounted) + ",\"total_capped\":true}"),
              std::string::npos)
        << capped.value;

    journal::Filter half = all;
    half.desk = "desk-b";  // the odd rows: 5001
    const base::TextResult exact = gomod::ListJson(file, half);
    ASSERT_EQ(exact.err, std::nullopt);
    EXPECT_NE(
        exact.value.find(",\"total\":" + std::to_string(journal::kMostCounted / 2 + 1) + ",\"total_capped\":false}"),
        std::string::npos)
        << exact.value;
}

}  // namespace
