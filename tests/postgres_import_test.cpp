// A desk's journal file copied into a shared PostgreSQL journal (a throwaway
// cluster this program starts): every row and run with its times, outcome
// and links under new ids, once however often the file (or a grown copy of
// it) is imported, old versions of the file read by column name, rows left
// in flight made unknown, and nothing at all imported when any of it fails.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "journal/import.h"
#include "journal/journal.h"
#include "journal/postgres.h"
#include "journal/runs.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/journal_downgrade.h"
#include "support/journal_rows.h"
#include "support/pg_cluster.h"
#include "support/sample_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pg = journal::pg;

using Row = std::map<std::string, std::string>;  // column -> text ("<null>" for NULL; BYTEA as its bytes)

constexpr const char* kDesk = "desk-7/ana";

// Every row of a table of the shared journal, by id.
std::vector<Row> pgRows(PGconn* c, const std::string& table) {
    const pg::Reply r = pg::Exec(c, "SELECT * FROM " + table + " ORDER BY id");
    EXPECT_TRUE(r.ok()) << r.error;
    std::vector<Row> rows;
    for (int i = 0; i < r.rows(); ++i) {
        Row row;
        for (int col = 0; col < PQnfields(r.result.get()); ++col) {
            const std::string name = PQfname(r.result.get(), col);
            row[name] = r.is_null(i, col) ? "<null>" : name == "raw_answer" ? r.bytes(i, col) : r.text(i, col);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The shared row whose column `name` is `value`; the test fails when there is not exactly one.
Row pgRow(PGconn* c, const std::string& table, const std::string& name, const std::string& value) {
    std::vector<Row> found;
    for (Row& r : pgRows(c, table))
        if (r[name] == value) found.push_back(r);
    EXPECT_EQ(found.size(), 1u) << table << " where " << name << " = " << value;
    return found.empty() ? Row{} : found.front();
}

std::int64_t pgCount(PGconn* c, const std::string& table) {
    return pg::Exec(c, "SELECT count(*) FROM " + table).integer(0, 0);
}

// Each of an import's counts is the one expected, `what` naming the import.
void expectCount(const journal::ImportCount& got, const journal::ImportCount& want, const char* what) {
    EXPECT_EQ(got.rows_added, want.rows_added) << what;
    EXPECT_EQ(got.rows_there, want.rows_there) << what;
    EXPECT_EQ(got.rows_brought_up_to_date, want.rows_brought_up_to_date) << what;
    EXPECT_EQ(got.runs_added, want.runs_added) << what;
    EXPECT_EQ(got.runs_there, want.runs_there) << what;
}

// Statements on the desk's file through SQLite itself, as a desk's older console would have left it.
void onFile(const std::string& path, const std::vector<std::string>& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const std::string& sql : statements)
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class JournalImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::PgCluster::Available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (no initdb, pg_ctl, psql in " << support::kPgBinDir
                         << "); ./run installs it";
        std::string why;
        cluster_ = support::SharedPgCluster(why);
        ASSERT_NE(cluster_, nullptr) << why;
        uri_ = cluster_->CreateDatabase(support::TestDatabaseName("i_"));
        shared_ = pg::Open(uri_, why);
        ASSERT_NE(shared_, nullptr) << why;
        open();
    }

    std::string file() const { return dir_.file("journal.db"); }
    void open() {
        std::string why;
        desk_ = journal::Journal::Open(file(), why);
        ASSERT_TRUE(desk_) << why;
    }
    // The desk's console stopped: its file alone holds every row.
    void close() { desk_.reset(); }

    journal::ImportCount import(const std::string& path) {
        journal::ImportCount count;
        const base::Error err = journal::ImportJournal(path, uri_, kDesk, count);
        EXPECT_FALSE(err) << *err;
        return count;
    }

    // A row of the desk, ended as given (left "sending" when `state` is sending).
    std::int64_t add(const char* kind, const std::string& request, journal::State state, const std::string& answer = "",
                     std::int64_t settles = 0, std::int64_t run_row = 0, const std::string& raw = "") {
        journal::Entry entry{kind, "M1", "P1", request, "RC1", "10.00", "CNY", "s#" + request, "{}", settles};
        entry.run_row = run_row;
        const journal::Begun b = desk_->BeginNow(entry);
        EXPECT_FALSE(b.err) << *b.err;
        if (state == journal::State::sending) return b.id;
        journal::Ending e;
        e.state = state;
        e.answer = answer;
        e.raw_answer = raw;
        if (state == journal::State::answered) {
            e.verified = true;
            e.verdict = "success";
            e.reason = journal::Reason::verified;
            e.http_status = 200;
        } else {
            e.reason = journal::Reason::transport_lost;
        }
        EXPECT_FALSE(desk_->EndNow(b.id, e));
        return b.id;
    }

    // A run of `n` queued rows (request ids B1..Bn) and one dropped row.
    std::int64_t addRun(int n) {
        journal::NewRun run = support::SampleRun(n, "B");
        run.file_sha256 = "ab12";
        const journal::RunCreated made = journal::CreateRunNow(*desk_, run);
        EXPECT_FALSE(made.err) << *made.err;
        return made.id;
    }
    // The run's queued row for request id `request`: its id.
    std::int64_t queuedRow(std::int64_t run, const std::string& request) {
        std::vector<journal::RunRow> rows;
        EXPECT_FALSE(journal::ReadQueuedRows(file(), run, rows));
        for (const journal::RunRow& r : rows)
            if (r.request_id == request) return r.id;
        ADD_FAILURE() << request << " is not queued in run " << run;
        return 0;
    }

    // The shared row imported from the file's row `id`.
    Row imported(std::int64_t id) {
        const std::string source =
            kDesk + std::string("|") + support::journalRows(file()).front().at("started_at") + "|" + std::to_string(id);
        return pgRow(shared_.get(), "operations", "source", source);
    }

    support::PgCluster* cluster_ = nullptr;
    std::string uri_;
    pg::Connection shared_;
    support::TempDir dir_;
    std::unique_ptr<journal::Journal> desk_;
};

TEST_F(JournalImport, CopiesEveryRowWithItsTimesOutcomeDeskAndLinksUnderNewIds) {
    // The shared journal holds another desk's row first: the desk's ids are taken there.
    ASSERT_TRUE(pg::Exec(shared_.get(),
                         "INSERT INTO operations (started_at, day, kind, state, merchant_id, partner_id, request_id,"
                         " sign_string, request_record, desk) VALUES ('2027-01-01T08:00:00.000Z', '2027-01-01',"
                         " 'order', 'answered', 'M1', 'P1', 'OTHER', 's', '{}', 'desk-1')")
                    .ok());
    const std::int64_t answered = add("order", "R1", journal::State::answered, R"({"status":"SUCCESS"})");
    const std::int64_t order = add("order", "R2", journal::State::unknown);
    const std::int64_t query = add("query", "R2", journal::State::answered,
                                   R"({"merchantId":"M1","requestId":"R2","status":"SUCCESS","code":"0000",)"
                                   R"("hmac":"x","orderId":"G2","orderStatus":"SUCCESS"})",
                                   order);
    ASSERT_EQ(desk_->SettleNow(order, query).why, "");
    const std::string raw("\x00\xff\x01 not opened", 15);
    const std::int64_t voucher = add("voucher", "V1", journal::State::unknown, "", 0, 0, raw);
    const std::int64_t run = addRun(2);
    const std::int64_t sent_row = queuedRow(run, "B1");
    const std::int64_t run_order = add("order", "B1", journal::State::answered, "{}", 0, sent_row);
    close();
    // A row that names its own desk keeps it.
    onFile(file(), {"UPDATE operations SET desk = 'desk-north' WHERE id = " + std::to_string(voucher)});

    const journal::ImportCount count = import(file());
    EXPECT_EQ(count.rows_added, 5);
    EXPECT_EQ(count.runs_added, 1);
    EXPECT_EQ(count.rows_there, 0);
    EXPECT_EQ(count.runs_there, 0);
    EXPECT_EQ(pgCount(shared_.get(), "operations"), 6);

    // Each row as it was at the desk, but for its id and what names other rows.
    const std::vector<std::string> linked = {"id",      "settles", "settled_by", "run_id",
                                             "run_row", "desk",    "instance",   "source"};
    std::map<std::int64_t, Row> shared;
    for (const support::JournalRow& at_desk : support::journalRows(file())) {
        const std::int64_t id = std::stoll(at_desk.at("id"));
        const Row copy = imported(id);
        shared[id] = copy;
        for (const auto& [name, value] : at_desk) {
            if (std::find(linked.begin(), linked.end(), name) != linked.end()) continue;
            EXPECT_EQ(copy.count(name) ? copy.at(name) : "(missing)", value) << "row " << id << ", " << name;
        }
        EXPECT_NE(copy.at("id"), at_desk.at("id")) << "row " << id;
        EXPECT_EQ(copy.at("instance"), "import");
        EXPECT_EQ(copy.at("desk"), id == voucher ? "desk-north" : kDesk) << "row " << id;
    }
    EXPECT_EQ(shared[voucher].at("raw_answer"), raw);
    EXPECT_EQ(shared[order].at("settled_outcome"), "success");
    EXPECT_EQ(shared[order].at("settled_by"), shared[query].at("id"));
    EXPECT_EQ(shared[query].at("settles"), shared[order].at("id"));
    EXPECT_EQ(shared[answered].at("settles"), "<null>");

    // The run, its rows and the order sent for one of them, linked to each other's new ids.
    const std::vector<Row> runs = pgRows(shared_.get(), "runs");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("file_sha256"), "ab12");
    EXPECT_EQ(runs[0].at("state"), "ready");
    EXPECT_EQ(runs[0].at("desk"), kDesk);
    EXPECT_EQ(shared[run_order].at("run_id"), runs[0].at("id"));
    const std::vector<Row> run_rows = pgRows(shared_.get(), "run_rows");
    ASSERT_EQ(run_rows.size(), 3u);
    for (const Row& r : run_rows) {
        EXPECT_EQ(r.at("run_id"), runs[0].at("id"));
        if (r.at("request_id") == "B1") {
            EXPECT_EQ(r.at("state"), "sent");
            EXPECT_EQ(r.at("operation_id"), shared[run_order].at("id"));
            EXPECT_EQ(shared[run_order].at("run_row"), r.at("id"));
        } else {
            EXPECT_EQ(r.at("operation_id"), "<null>") << r.at("request_id");
        }
    }
    EXPECT_EQ(pgRow(shared_.get(), "run_rows", "request_id", "B3").at("state"), "dropped");
}

// A desk's file imported, again, then copied again once the desk has gone
// on: the second copy adds only its new rows, and what the desk has learnt
// since about the rows imported before (an order then in flight now
// answered, an unknown order settled) comes along, unless a console of the
// shared journal has settled that row there meanwhile.
TEST_F(JournalImport, ASecondImportAddsNothingAndAGrownCopyOnlyItsNewRows) {
    add("order", "R1", journal::State::answered, "{}");
    const std::int64_t unknown = add("order", "R2", journal::State::unknown);
    const std::int64_t settled_there = add("order", "R3", journal::State::unknown);
    const std::int64_t run = addRun(2);
    const std::int64_t in_flight = add("order", "R4", journal::State::sending);
    // Copied while the console serves, with the order in flight.
    const std::string first_copy = dir_.file("copy-1.db");
    ASSERT_FALSE(journal::Journal::Backup(file(), first_copy));

    journal::ImportCount count = import(first_copy);
    EXPECT_EQ(count.rows_added, 4);
    EXPECT_EQ(count.runs_added, 1);
    EXPECT_EQ(imported(in_flight).at("state"), "unknown");
    count = import(first_copy);
    expectCount(count, {0, 4, 0, 0, 1}, "the copy again");
    EXPECT_EQ(pgCount(shared_.get(), "operations"), 4);
    EXPECT_EQ(pgCount(shared_.get(), "run_rows"), 3);
    // A console of the shared journal settles one of the unknown orders there.
    ASSERT_TRUE(pg::Exec(shared_.get(),
                         "UPDATE operations SET settled_outcome = 'success', settled_status = 'SUCCESS' WHERE id = $1",
                         {imported(settled_there).at("id")})
                    .ok());

    // The desk goes on: its order in flight is answered, it settles both
    // unknown orders as not placed and sends a row of the run.
    journal::Ending answered;
    answered.state = journal::State::answered;
    answered.verdict = "success";
    answered.reason = journal::Reason::verified;
    answered.answer = R"({"status":"SUCCESS"})";
    answered.http_status = 200;
    answered.verified = true;
    ASSERT_FALSE(desk_->EndNow(in_flight, answered));
    const std::string not_found = R"({"merchantId":"M1","requestId":"R2","status":"FAIL","code":"ORDER_NOT_FOUND",)"
                                  R"("hmac":"x"})";
    const std::int64_t query = add("query", "R2", journal::State::answered, not_found, unknown);
    ASSERT_EQ(desk_->SettleNow(unknown, query).why, "");
    std::string not_found_r3 = not_found;
    not_found_r3.replace(not_found_r3.find("R2"), 2, "R3");
    const std::int64_t query_r3 = add("query", "R3", journal::State::answered, not_found_r3, settled_there);
    ASSERT_EQ(desk_->SettleNow(settled_there, query_r3).why, "");
    const std::int64_t run_order = add("order", "B2", journal::State::answered, "{}", 0, queuedRow(run, "B2"));
    close();
    const std::string grown_copy = dir_.file("copy-2.db");
    fs::copy_file(file(), grown_copy);

    count = import(grown_copy);
    expectCount(count, {3, 4, 2, 0, 1}, "the grown copy");
    EXPECT_EQ(pgCount(shared_.get(), "operations"), 7);
    EXPECT_EQ(pgCount(shared_.get(), "runs"), 1);
    EXPECT_EQ(pgCount(shared_.get(), "run_rows"), 3);
    // The new rows link to those imported before.
    EXPECT_EQ(imported(query).at("settles"), imported(unknown).at("id"));
    const Row b2 = pgRow(shared_.get(), "run_rows", "request_id", "B2");
    EXPECT_EQ(b2.at("state"), "sent");
    EXPECT_EQ(b2.at("operation_id"), imported(run_order).at("id"));
    EXPECT_EQ(imported(run_order).at("run_row"), b2.at("id"));
    EXPECT_EQ(pgRow(shared_.get(), "run_rows", "request_id", "B1").at("state"), "queued");
    // What the desk learnt since, on the rows imported before.
    const support::JournalRow desk_answered = support::journalRows(file()).at(static_cast<size_t>(in_flight - 1));
    const Row was_in_flight = imported(in_flight);
    for (const char* column : {"state", "reason", "verdict", "answer", "ended_at", "http_status", "verified"})
        EXPECT_EQ(was_in_flight.at(column), desk_answered.at(column)) << column;
    EXPECT_EQ(imported(unknown).at("settled_outcome"), "not placed");
    EXPECT_EQ(imported(unknown).at("settled_by"), imported(query).at("id"));
    EXPECT_EQ(imported(settled_there).at("settled_outcome"), "success");
    EXPECT_EQ(imported(settled_there).at("settled_by"), "<null>");

    count = import(grown_copy);
    EXPECT_EQ(count.rows_added, 0);
    EXPECT_EQ(count.rows_there, 7);
    EXPECT_EQ(count.rows_brought_up_to_date, 0);
    EXPECT_EQ(pgCount(shared_.get(), "operations"), 7);
}

// Files a console of an older version left: read by column name, the
// columns it did not have yet imported as NULL.
TEST_F(JournalImport, AnOlderVersionsFileIsImportedWithItsMissingColumnsNull) {
    const struct {
        const char* name;
        int version;
    } cases[] = {{"version 1", 1}, {"version 3", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir own;
        const std::string path = own.file("old.db");
        {
            std::string why;
            desk_ = journal::Journal::Open(path, why);
            ASSERT_TRUE(desk_) << why;
            add("order", std::string("R-") + c.name, journal::State::answered, R"({"v":1})");
            addRun(1);
            close();
        }
        support::DowngradeJournal(path, c.version);
        ASSERT_EQ(support::journalRows(path).at(0).count("desk"), 0u);

        const std::int64_t before = pgCount(shared_.get(), "operations");
        const journal::ImportCount count = import(path);
        EXPECT_EQ(count.rows_added, 1);
        EXPECT_EQ(count.runs_added, c.version >= 3 ? 1 : 0);
        EXPECT_EQ(pgCount(shared_.get(), "operations"), before + 1);
        const Row r = pgRow(shared_.get(), "operations", "request_id", std::string("R-") + c.name);
        EXPECT_EQ(r.at("state"), "answered");
        EXPECT_EQ(r.at("answer"), R"({"v":1})");
        EXPECT_EQ(r.at("desk"), kDesk);
        EXPECT_EQ(r.at("settled_outcome"), "<null>");
        EXPECT_EQ(r.at("run_id"), "<null>");
        if (c.version >= 3) {
            const Row run = pgRows(shared_.get(), "runs").back();
            EXPECT_EQ(run.at("file_sha256"), "<null>");
            EXPECT_EQ(run.at("file_name"), "pay.csv");
        }
    }
}

// A desk's console stopped mid-flight: its orders in flight are unknown in
// the shared journal, as that console's own next start would make them, and
// its run interrupted; nothing there is "sending" for another console to wait on.
TEST_F(JournalImport, RowsAndRunsLeftSendingAreImportedAsTheNextStartWouldMakeThem) {
    const std::int64_t run = addRun(2);
    ASSERT_TRUE(journal::SetRunStateNow(*desk_, run, {"ready"}, "sending").changed);
    const std::int64_t in_flight = add("order", "B1", journal::State::sending, "", 0, queuedRow(run, "B1"));
    const std::int64_t done = add("order", "R9", journal::State::answered, "{}");
    close();
    ASSERT_EQ(support::journalRows(file()).at(static_cast<size_t>(in_flight - 1)).at("state"), "sending");

    import(file());
    const Row unknown = imported(in_flight);
    EXPECT_EQ(unknown.at("state"), "unknown");
    EXPECT_EQ(unknown.at("reason"), "console stopped");
    EXPECT_NE(unknown.at("ended_at"), "<null>");
    EXPECT_EQ(imported(done).at("state"), "answered");
    EXPECT_EQ(imported(done).at("reason"), "verified");
    const Row r = pgRows(shared_.get(), "runs").at(0);
    EXPECT_EQ(r.at("state"), "interrupted");
    EXPECT_NE(r.at("updated_at"), "<null>");
    // The desk's file itself is left as it was.
    EXPECT_EQ(support::journalRows(file()).at(static_cast<size_t>(in_flight - 1)).at("state"), "sending");
}

// Another import of the same desk's rows commits first, while this one
// waits on a row both insert: this one takes that row as there already.
TEST_F(JournalImport, AnImportRacingAnotherTakesTheRowsItCommittedFirstAsThere) {
    const std::int64_t first = add("order", "R1", journal::State::answered, "{}");
    add("order", "R2", journal::State::answered, "{}");
    close();
    const std::string source =
        kDesk + std::string("|") + support::journalRows(file()).front().at("started_at") + "|" + std::to_string(first);
    std::string why;
    const pg::Connection other = pg::Connect(uri_, why);
    ASSERT_NE(other, nullptr) << why;
    ASSERT_TRUE(pg::Exec(other.get(), "BEGIN").ok());
    const pg::Reply taken = pg::Exec(other.get(),
                                     "INSERT INTO operations (started_at, day, kind, state, merchant_id, partner_id,"
                                     " request_id, sign_string, request_record, source) VALUES"
                                     " ('2027-01-02T10:00:00.000Z', '2027-01-02', 'order', 'answered', 'M1', 'P1',"
                                     " 'R1', 's', '{}', $1) RETURNING id",
                                     {source});
    ASSERT_TRUE(taken.ok()) << taken.error;

    auto importing = std::async(std::launch::async, [this] {
        journal::ImportCount count;
        const base::Error err = journal::ImportJournal(file(), uri_, kDesk, count);
        return std::pair{err, count};
    });
    // The import waits on the other transaction's row before that commits.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pg::Exec(shared_.get(),
                    "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                    " AND datname = current_database()")
               .integer(0, 0) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the import never waited on the row";
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pg::Exec(other.get(), "COMMIT").ok());
    const auto [err, count] = importing.get();
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(count.rows_added, 1);
    EXPECT_EQ(count.rows_there, 1);
    EXPECT_EQ(pgCount(shared_.get(), "operations"), 2);
    EXPECT_EQ(imported(first).at("id"), taken.text(0, 0));
}

// Imports that cannot be made: the reason, and nothing of the file in the shared journal.
TEST_F(JournalImport, AnImportThatFailsAddsNothing) {
    add("order", "R1", journal::State::answered, "{}");
    add("order", "R2", journal::State::unknown);
    add("order", "R3", journal::State::answered, "{}");
    addRun(1);
    close();
    const struct {
        const char* name;
        std::vector<std::string> change;  // on a copy of the file
        bool held = false;                // a console serves it
        std::string says;
    } cases[] = {
        {"served by a console", {}, true, "it is in use by another console (process " + std::to_string(getpid())},
        // The last row cannot go in: those before it are taken back.
        {"a value PostgreSQL cannot hold",
         {"UPDATE operations SET errors = 'a' || char(0) || 'b' WHERE id = 3"},
         false,
         "NUL byte"},
        {"a link to a row the file does not hold",
         {"UPDATE operations SET settles = 77 WHERE id = 3"},
         false,
         "it refers to row 77, which it does not hold"},
        {"a newer schema", {"PRAGMA user_version = 99"}, false, "schema version 99 is newer than this console's"},
        {"not a journal",
         {"DROP TABLE run_rows", "DROP TABLE runs", "DROP TABLE operations"},
         false,
         "it is not a console's journal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir own;
        const std::string path = own.file("desk.db");
        fs::copy_file(file(), path);
        onFile(path, c.change);
        std::unique_ptr<journal::Journal> serving;
        if (c.held) {
            std::string why;
            serving = journal::Journal::Open(path, why);
            ASSERT_TRUE(serving) << why;
        }
        journal::ImportCount count;
        const base::Error err = journal::ImportJournal(path, uri_, kDesk, count);
        ASSERT_TRUE(err);
        EXPECT_NE(err->find(c.says), std::string::npos) << *err;
        EXPECT_EQ(count.rows_added, 0);
        EXPECT_EQ(pgCount(shared_.get(), "operations"), 0);
        EXPECT_EQ(pgCount(shared_.get(), "runs"), 0);
        EXPECT_EQ(pgCount(shared_.get(), "run_rows"), 0);
    }
    journal::ImportCount count;
    const base::Error missing = journal::ImportJournal(dir_.file("absent.db"), uri_, kDesk, count);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "there is no such file");
    EXPECT_FALSE(fs::exists(dir_.file("absent.db.lock")));
    const base::Error folder = journal::ImportJournal(dir_.path().string(), uri_, kDesk, count);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, "it is not a file");
}

// The program as the operator runs it: one line saying what it imported
// into which journal, the password masked in it and in every refusal.
TEST_F(JournalImport, TheProgramSaysWhatItImportedWithThePasswordMasked) {
    add("order", "R1", journal::State::answered, "{}");
    add("order", "R2", journal::State::unknown);
    close();
    const char* bin = std::getenv("TC_BINARY_DIR");
    const std::string program = std::string(bin != nullptr && *bin != '\0' ? bin : "build") + "/transfer-console";
    ASSERT_NE(uri_.find(":" + cluster_->password() + "@"), std::string::npos) << "the URI holds the password";
    std::string shown = uri_;
    shown.replace(shown.find(cluster_->password()), cluster_->password().size(), "***");

    struct Ran {
        int status;
        std::string output;
    };
    const auto run = [&](const std::vector<std::string>& args, const std::string& setting) {
        support::ChildProcess p(program, args, {"TRANSFER_CONSOLE_JOURNAL=" + setting, "TRANSFER_CONSOLE_DESK=desk-9"});
        const int status = p.waitExit(60s);
        return Ran{status, p.outputAtEnd(10s)};
    };
    const Ran first = run({"--journal-import", file()}, uri_);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.output, "transfer-console: imported 2 rows and 0 runs from " + file() + " into the journal " +
                                shown + "; 0 rows and 0 runs were there already\n");
    const Ran again = run({"--journal-import", file()}, uri_);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output, "transfer-console: imported 0 rows and 0 runs from " + file() + " into the journal " +
                                shown + "; 2 rows and 0 runs were there already\n");
    EXPECT_EQ(pgRow(shared_.get(), "operations", "request_id", "R2").at("desk"), "desk-9");

    const Ran absent = run({"--journal-import", dir_.file("absent.db")}, uri_);
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.output, "transfer-console: " + dir_.file("absent.db") + " cannot be imported into the journal " +
                                 shown + ": there is no such file; nothing was imported\n");
    // A server that refuses the password: libpq's reason, with no password in it.
    std::string wrong = uri_;
    wrong.replace(wrong.find(cluster_->password()), cluster_->password().size(), "Wr0ng-Secret");
    const Ran refused = run({"--journal-import", file()}, wrong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("cannot be imported into the journal " + shown + ": "), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("password authentication failed"), std::string::npos) << refused.output;
    const Ran not_shared = run({"--journal-import", file()}, dir_.file("other.db"));
    EXPECT_EQ(not_shared.status, 1);
    EXPECT_NE(not_shared.output.find("and the journal " + dir_.file("other.db") + " is not one"), std::string::npos)
        << not_shared.output;
    EXPECT_FALSE(fs::exists(dir_.file("other.db")));
    for (const Ran* r : {&first, &again, &absent, &refused, &not_shared}) {
        EXPECT_EQ(r->output.find(cluster_->password()), std::string::npos) << r->output;
        EXPECT_EQ(r->output.find("Wr0ng-Secret"), std::string::npos) << r->output;
    }
    EXPECT_EQ(pgCount(shared_.get(), "operations"), 2);

    // A desk not named in the settings is this machine and its user.
    support::TempDir other;
    {
        std::string why;
        desk_ = journal::Journal::Open(other.file("journal.db"), why);
        ASSERT_TRUE(desk_) << why;
        add("order", "R-unnamed", journal::State::answered, "{}");
        close();
    }
    support::unsetEnv("TRANSFER_CONSOLE_DESK");
    support::ChildProcess unnamed(program, {"--journal-import", other.file("journal.db")},
                                  {"TRANSFER_CONSOLE_JOURNAL=" + uri_});
    EXPECT_EQ(unnamed.waitExit(60s), 0) << unnamed.outputAtEnd(10s);
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(pgRow(shared_.get(), "operations", "request_id", "R-unnamed").at("desk"),
              std::string(host) + "/" + account->pw_name);
}

}  // namespace
