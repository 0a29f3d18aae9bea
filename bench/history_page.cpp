// What the history page's reads cost over a journal of a million rows, on
// SQLite and on PostgreSQL: each of its lists (the rows of a page and how
// many rows the filter matches, as the list's JSON interface asks them;
// unfiltered, by kind, outcome, day, request id and desk, the "needs
// attention" count the page asks on every visit, and a page deep in the
// journal) and the day's totals, each timed 30 times (median and 95th
// percentile).
//
// The journal is filled as fast as each backend allows: SQLite with one
// transaction of prepared inserts through the console's own schema, a
// PostgreSQL server of our own (a throwaway cluster) with one INSERT ...
// SELECT over generate_series. Both hold the same rows: each column is the
// same expression of the row's number on both (see Mix), and every read is
// checked to give the same rows on both before it is timed.
//
// SQLite is read through the journal's own readers (a fresh read-only
// connection each, as the page does); PostgreSQL with the same statements
// (journal::PageSql, CountSql, DayAmountsSql) on one connection kept open.
//
//   build/history_page [ROWS [sqlite|postgres]]   (./run bench-history; ROWS 1000000 unless given)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "journal/history.h"
#include "journal/journal.h"
#include "journal/postgres.h"
#include "support/files.h"
#include "support/pg_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pg = journal::pg;

constexpr int kRuns = 30;
constexpr int kPageRows = 50;  // the page's own limit; the list reads one more to know whether another page follows

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "history_page: %s\n", why.c_str());
    std::exit(1);
}

// How the two backends write the few things they write differently: a time
// and a day from seconds after 2026-01-01T00:00:00Z.
struct Dialect {
    std::string (*time)(const std::string& seconds);
    std::string (*day)(const std::string& seconds);
};

const Dialect kSqlite{
    [](const std::string& s) { return "strftime('%Y-%m-%dT%H:%M:%fZ', 1767225600 + " + s + ", 'unixepoch')"; },
    [](const std::string& s) { return "date(1767225600 + " + s + ", 'unixepoch')"; },
};

const Dialect kPostgres{
    [](const std::string& s) {
        return "to_char(timestamp '2026-01-01' + (" + s +
               ") * interval '1 second', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    },
    [](const std::string& s) {
        return "to_char(timestamp '2026-01-01' + (" + s + ") * interval '1 second', 'YYYY-MM-DD')";
    },
};

struct Column {
    const char* name;
    std::string expression;  // of i, the row's number from 1 to n
};

// The rows: a year of work (one row every 31.5 s over a million) from five
// desks of uneven size (half of it from one, 1% from the smallest), each
// restarting its console now and then. 93% orders, 5% queries (a third of
// them settling the order three rows before), 2% vouchers. About 1% of the
// rows end unknown (a third of those settled since, as success or not
// placed), 0.5% not sent, a few are still sending; of the answered ones one
// in 13 is an anomaly. Records, answers and signing strings as long as real
// ones (about 1.2 KB a row).
std::vector<Column> Mix(std::int64_t n, const Dialect& d) {
    const std::string seconds = "((i - 1) * 31536000 / " + std::to_string(n) + ")";
    const std::string unknown = "i % 97 = 3", not_sent = "(i % 97 <> 3 AND i % 211 = 5)",
                      sending = "(i % 97 <> 3 AND i % 211 <> 5 AND i % 100003 = 0)",
                      answered = "(i % 97 <> 3 AND i % 211 <> 5 AND i % 100003 <> 0)";
    const std::string query = "i % 20 = 0", order = "(i % 20 <> 0 AND i % 50 <> 7)";
    const std::string settled = "(i % 97 = 3 AND (i / 97) % 3 = 0 AND i < " + std::to_string(n) + ")";
    // The desk from a hash of the row's number, so that no desk's share follows its kind or outcome.
    const std::string bucket = "((i * 2654435761 / 4096) % 100)";
    const std::string desk = "CASE WHEN " + bucket + " < 50 THEN 'desk-a' WHEN " + bucket +
                             " < 80 THEN 'desk-b' WHEN " + bucket + " < 90 THEN 'desk-c' WHEN " + bucket +
                             " = 90 THEN 'desk-e' ELSE 'desk-d' END";
    const std::string record = "'{\"merchantId\":\"M10000\",\"partnerId\":\"P20001\",\"envelope\":\"" +
                               std::string(560, 'E') + "\",\"sign\":\"" + std::string(120, 'S') + "\",\"n\":' || " +
                               "CAST(i AS TEXT) || '}'";
    const std::string answer = "'{\"code\":\"0000\",\"message\":\"ok\",\"body\":\"" + std::string(300, 'A') + "\"}'";
    return {
        {"id", "i"},
        {"started_at", d.time(seconds)},
        {"day", d.day(seconds)},
        {"ended_at", "CASE WHEN " + sending + " THEN NULL ELSE " + d.time(seconds + " + 1") + " END"},
        {"kind", "CASE WHEN " + query + " THEN 'query' WHEN i % 50 = 7 THEN 'voucher' ELSE 'order' END"},
        {"state", "CASE WHEN " + unknown + " THEN 'unknown' WHEN " + not_sent + " THEN 'not sent' WHEN " + sending +
                      " THEN 'sending' ELSE 'answered' END"},
        {"merchant_id", "'M1000' || CAST(i % 3 AS TEXT)"},
        {"partner_id", "'P20001'"},
        {"request_id", "'R' || CAST(CASE WHEN " + query + " THEN i - 3 ELSE i END AS TEXT)"},
        {"receiver_id", "CASE WHEN " + query + " THEN NULL ELSE 'RC' || CAST(i % 1000 AS TEXT) END"},
        {"amount",
         "CASE WHEN " + query + " THEN NULL ELSE CAST(1 + i % 5000 AS TEXT) || '.' || CAST(10 + i % 90 AS TEXT) END"},
        {"currency", "CASE WHEN " + query + " THEN NULL WHEN i % 17 = 0 THEN 'USD' ELSE 'CNY' END"},
        {"sign_string", "'" + std::string(100, 's') + "#' || CAST(i AS TEXT)"},
        {"request_record", record},
        {"answer", "CASE WHEN " + answered + " THEN " + answer + " END"},
        {"http_status", "CASE WHEN " + answered + " THEN 200 END"},
        {"verified", "CASE WHEN " + answered + " THEN 1 END"},
        {"verdict", "CASE WHEN " + answered + " THEN CASE WHEN i % 13 = 0 THEN 'anomaly' ELSE 'success' END END"},
        {"reason", "CASE WHEN " + unknown + " THEN 'transport lost' WHEN " + not_sent +
                       " THEN 'could not connect' WHEN " + answered + " THEN 'verified' END"},
        {"gateway_order_id", "CASE WHEN " + answered + " AND " + order + " THEN 'G' || CAST(i AS TEXT) END"},
        {"gateway_status", "CASE WHEN " + answered + " THEN CASE WHEN i % 13 = 0 THEN 'FAIL' ELSE 'SUCCESS' END END"},
        {"settles", "CASE WHEN i % 60 = 0 THEN i - 3 END"},
        {"settled_outcome",
         "CASE WHEN " + settled + " THEN CASE WHEN (i / 97) % 2 = 0 THEN 'success' ELSE 'not placed' END END"},
        {"settled_status", "CASE WHEN " + settled + " THEN 'SUCCESS' END"},
        {"settled_by", "CASE WHEN " + settled + " THEN i + 1 END"},
        {"settled_at", "CASE WHEN " + settled + " THEN " + d.time(seconds + " + 60") + " END"},
        {"settled_code", "CASE WHEN " + settled + " THEN '0000' END"},
        {"desk", desk},
        {"instance", desk + " || '-' || CAST(i / 50000 AS TEXT)"},
    };
}

// "INSERT INTO operations (a, b, ...) SELECT <a>, <b>, ... FROM <from>"
std::string InsertOf(const std::vector<Column>& mix, const std::string& from) {
    std::string names, values;
    for (const Column& c : mix) {
        names += (names.empty() ? "" : ", ") + std::string(c.name);
        values += (values.empty() ? "" : ", ") + c.expression;
    }
    return "INSERT INTO operations (" + names + ") SELECT " + values + " FROM " + from;
}

double FillSqlite(const std::string& path, std::int64_t n) {
    std::string why;
    if (!journal::Journal::Open(path, why)) fail("the SQLite journal could not be made: " + why);
    const auto t0 = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("cannot open " + path);
    auto exec = [db](const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            fail("SQLite: " + std::string(message ? message : "?"));
    };
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    const std::string sql = InsertOf(Mix(n, kSqlite), "(SELECT ?1 AS i)");
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    for (std::int64_t i = 1; i <= n; ++i) {
        sqlite3_bind_int64(insert, 1, i);
        if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return ms_since(t0);
}

pg::Reply Run(PGconn* c, const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<pg::Param> values(params.begin(), params.end());
    pg::Reply reply = pg::Exec(c, sql, values);
    if (!reply.ok()) fail("PostgreSQL: " + reply.error + "\n  in: " + sql.substr(0, 300));
    return reply;
}

double FillPostgres(PGconn* c, std::int64_t n) {
    const auto t0 = Clock::now();
    Run(c, InsertOf(Mix(n, kPostgres), "generate_series(1::bigint, " + std::to_string(n) + ") AS g(i)"));
    Run(c, "SELECT setval('operations_id_seq', " + std::to_string(n) + ")");
    return ms_since(t0);
}

// One read as the page makes it, on one backend: its rows' ids and its count
// (or the day's amounts, in `ids`), for the check that both backends agree.
struct Answer {
    std::vector<std::string> ids;
    std::int64_t total = -1;
    bool operator==(const Answer&) const = default;
};

struct Case {
    std::string name;
    journal::Filter filter;
    bool day_totals = false;  // the day's totals (filter.day) instead of a list
};

Answer SqliteRead(const std::string& path, const Case& c) {
    Answer a;
    if (c.day_totals) {
        std::vector<journal::DayAmounts> groups;
        if (auto err = journal::ReadDayAmounts(path, c.filter.day, groups)) fail(*err);
        for (const auto& g : groups)
            a.ids.push_back(g.currency + "/" + g.outcome + "/" + std::to_string(g.amounts.size()));
        return a;
    }
    journal::Rows rows;
    if (auto err = journal::ReadPage(path, c.filter, c.filter.limit + 1, rows)) fail(*err);
    for (const auto& row : rows.values) a.ids.push_back(row[0].value_or(""));
    if (auto err = journal::CountRows(path, c.filter, a.total)) fail(*err);
    return a;
}

Answer PostgresRead(PGconn* conn, const Case& c) {
    Answer a;
    if (c.day_totals) {
        const journal::Sql q = journal::DayAmountsSql(c.filter.day);
        const pg::Reply r = Run(conn, q.text, q.params);
        std::vector<std::pair<std::string, std::string>> keys;
        for (int i = 0; i < r.rows(); ++i) keys.emplace_back(r.text(i, 0), r.text(i, 1));
        // Grouped as ReadDayAmounts groups them (by currency and outcome, as bytes).
        std::sort(keys.begin(), keys.end());
        for (size_t i = 0; i < keys.size();) {
            size_t j = i;
            while (j < keys.size() && keys[j] == keys[i]) ++j;
            a.ids.push_back(keys[i].first + "/" + keys[i].second + "/" + std::to_string(j - i));
            i = j;
        }
        return a;
    }
    const journal::Sql page = journal::PageSql(c.filter, c.filter.limit + 1);
    const pg::Reply rows = Run(conn, page.text, page.params);
    for (int i = 0; i < rows.rows(); ++i) a.ids.push_back(rows.text(i, 0));
    const journal::Sql count = journal::CountSql(c.filter);
    a.total = Run(conn, count.text, count.params).integer(0, 0);
    return a;
}

struct Timing {
    double median = 0, p95 = 0;
};

Timing Time(const std::function<void()>& read) {
    read();  // once to warm the caches, as a page visited a moment ago finds them
    std::vector<double> t;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        read();
        t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    const auto at = [&t](double q) { return t[std::min(t.size() - 1, static_cast<size_t>(q * t.size()))]; };
    return {at(0.5), at(0.95)};
}

std::vector<Case> Cases(std::int64_t n) {
    auto list = [](std::string name, auto set) {
        Case c{std::move(name), {}, false};
        c.filter.limit = kPageRows;
        set(c.filter);
        return c;
    };
    std::vector<Case> cases = {
        list("first page", [](journal::Filter&) {}),
        list("kind=voucher", [](journal::Filter& f) { f.kind = "voucher"; }),
        list("kind=order", [](journal::Filter& f) { f.kind = "order"; }),
        list("outcome=unknown", [](journal::Filter& f) { f.outcome = "unknown"; }),
        list("outcome=not placed", [](journal::Filter& f) { f.outcome = "not placed"; }),
        list("needs attention (limit 1)",
             [](journal::Filter& f) {
                 f.kind = "order";
                 f.outcome = "unknown";
                 f.limit = 1;
             }),
        list("day=2026-06-15", [](journal::Filter& f) { f.day = "2026-06-15"; }),
        list("day + kind=order + outcome=success",
             [](journal::Filter& f) {
                 f.day = "2026-06-15";
                 f.kind = "order";
                 f.outcome = "success";
             }),
        list("day + outcome=unknown",
             [](journal::Filter& f) {
                 f.day = "2026-06-15";
                 f.outcome = "unknown";
             }),
        list("kind=voucher + outcome=success",
             [](journal::Filter& f) {
                 f.kind = "voucher";
                 f.outcome = "success";
             }),
        list("request id", [n](journal::Filter& f) { f.request_id = "R" + std::to_string(n / 3); }),
        list("desk=desk-e (1%)", [](journal::Filter& f) { f.desk = "desk-e"; }),
        list("desk=desk-a (50%)", [](journal::Filter& f) { f.desk = "desk-a"; }),
        list("desk=desk-a + outcome=unknown",
             [](journal::Filter& f) {
                 f.desk = "desk-a";
                 f.outcome = "unknown";
             }),
        list("desk=desk-e + outcome=success",
             [](journal::Filter& f) {
                 f.desk = "desk-e";
                 f.outcome = "success";
             }),
        list("desk=desk-a + kind=voucher",
             [](journal::Filter& f) {
                 f.desk = "desk-a";
                 f.kind = "voucher";
             }),
        list("desk=desk-e + kind=order",
             [](journal::Filter& f) {
                 f.desk = "desk-e";
                 f.kind = "order";
             }),
        list("deep page (before = middle)", [n](journal::Filter& f) { f.before = n / 2; }),
        list("deep page, kind=voucher",
             [n](journal::Filter& f) {
                 f.before = n / 2;
                 f.kind = "voucher";
             }),
    };
    Case totals{"day's totals (2026-06-15)", {}, true};
    totals.filter.day = "2026-06-15";
    cases.push_back(totals);
    return cases;
}

std::string Size(std::uintmax_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a log too
    const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const std::string only = argc > 2 ? argv[2] : "";
    if (n < 1000) fail("ROWS must be at least 1000");
    const bool with_sqlite = only != "postgres", with_postgres = only != "sqlite";
    const std::vector<Case> cases = Cases(n);

    support::TempDir dir;
    const std::string file = dir.file("journal.db");
    if (with_sqlite) {
        const double ms = FillSqlite(file, n);
        std::printf("SQLite: %lld rows filled in %.1f s; journal.db %s\n", static_cast<long long>(n), ms / 1000,
                    Size(std::filesystem::file_size(file)).c_str());
    }

    std::unique_ptr<support::PgCluster> cluster;
    pg::Connection conn;
    if (with_postgres) {
        if (!support::PgCluster::Available()) fail("PostgreSQL 15 is not installed (./run installs it)");
        cluster = std::make_unique<support::PgCluster>();
        std::string why;
        conn = pg::Open(cluster->uri(), why);
        if (!conn) fail("the PostgreSQL journal could not be opened: " + why);
        const double ms = FillPostgres(conn.get(), n);
        // What autovacuum would do soon after such a load: the planner's
        // statistics and the visibility map (for index-only scans).
        const auto t0 = Clock::now();
        Run(conn.get(), "VACUUM ANALYZE operations");
        const std::string bytes = Run(conn.get(), "SELECT pg_total_relation_size('operations')").text(0, 0);
        std::printf(
            "PostgreSQL: %lld rows filled in %.1f s, then VACUUM ANALYZE in %.1f s; operations %s"
            " (with its indexes)\n",
            static_cast<long long>(n), ms / 1000, ms_since(t0) / 1000,
            Size(std::strtoull(bytes.c_str(), nullptr, 10)).c_str());
    }

    std::printf("\n%-36s %-10s %10s %10s %6s %8s\n", "read (rows of a page + their count)", "backend", "median ms",
                "p95 ms", "rows", "total");
    int over = 0;
    for (const Case& c : cases) {
        Answer lite, post;
        if (with_sqlite) lite = SqliteRead(file, c);
        if (with_postgres) post = PostgresRead(conn.get(), c);
        if (with_sqlite && with_postgres && !(lite == post))
            fail("the backends disagree on \"" + c.name + "\": " + std::to_string(lite.ids.size()) + " rows, total " +
                 std::to_string(lite.total) + " on SQLite; " + std::to_string(post.ids.size()) + " rows, total " +
                 std::to_string(post.total) + " on PostgreSQL");
        const Answer& shown = with_sqlite ? lite : post;
        auto line = [&](const char* backend, Timing t) {
            if (t.median > 50) ++over;
            const std::string total = c.day_totals ? "-"
                                      : shown.total > journal::kMostCounted
                                          ? std::to_string(journal::kMostCounted) + "+"
                                          : std::to_string(shown.total);
            std::printf("%-36s %-10s %10.2f %10.2f %6zu %8s\n", c.name.c_str(), backend, t.median, t.p95,
                        shown.ids.size(), total.c_str());
        };
        if (with_sqlite) line("SQLite", Time([&] { SqliteRead(file, c); }));
        if (with_postgres) line("PostgreSQL", Time([&] { PostgresRead(conn.get(), c); }));
    }
    std::printf("\n%d of the reads over 50 ms (median)\n", over);
    return 0;
}
