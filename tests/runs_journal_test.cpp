// The journal's part of payout runs, on a real journal file: a run and its
// rows written together, a row taken by its order's begin exactly once, the
// states a restart leaves, and the exact amounts and export cells the runs'
// views are made of.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "gomod/batch_results.h"
#include "journal/journal.h"
#include "journal/runs.h"
#include "support/files.h"
#include "support/journal_downgrade.h"
#include "support/journal_rows.h"
#include "support/sample_run.h"

namespace {

class RunsJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        journal = journal::Journal::Open(path(), why);
        ASSERT_TRUE(journal) << why;
    }
    std::string path() const { return dir.file("journal.db"); }

    // A run of `n` queued rows and one dropped row, request ids Q1.. for the
    // first run made, the next ones going on from where it stopped.
    std::int64_t make_run(int n) {
        const journal::NewRun run = support::SampleRun(n, "Q", ids_made + 1);
        ids_made += n + 1;
        const journal::RunCreated made = journal::CreateRunNow(*journal, run);
        EXPECT_FALSE(made.err) << *made.err;
        return made.id;
    }
    std::vector<journal::RunRow> queued(std::int64_t run) {
        std::vector<journal::RunRow> rows;
        EXPECT_FALSE(journal::ReadQueuedRows(path(), run, rows));
        return rows;
    }
    journal::Entry order_for(const journal::RunRow& r) {
        journal::Entry e{"order",  r.merchant_id, r.partner_id, r.request_id, r.receiver_id,
                         r.amount, r.currency,    "s#",         "{}",         0};
        e.run_row = r.id;
        return e;
    }

    support::TempDir dir;
    std::unique_ptr<journal::Journal> journal;
    int ids_made = 0;
};

TEST_F(RunsJournalTest, ARunAndAllItsRowsAreWrittenTogether) {
    const std::int64_t id = make_run(3);
    ASSERT_GT(id, 0);
    base::Error err;
    const auto facts = journal::ReadRunFacts(path(), id, err);
    ASSERT_TRUE(facts) << *err;
    EXPECT_EQ(facts->state, "ready");
    EXPECT_EQ(facts->row_count, 3);  // the dropped row is not one to send
    EXPECT_EQ(facts->columns_json, R"(["receiverId","amount"])");
    EXPECT_EQ(queued(id).size(), 3u);
    journal::RunCounts counts;
    ASSERT_FALSE(journal::ReadRunCounts(path(), id, counts));
    EXPECT_EQ(counts.queued, 3);
    ASSERT_EQ(counts.outcomes.size(), 2u);
    EXPECT_EQ(counts.outcomes[0].outcome, "dropped");
    EXPECT_TRUE(journal::RequestIdKnown(path(), "M1", "Q4", err));  // a dropped row's id is taken too
    EXPECT_FALSE(journal::RequestIdKnown(path(), "M1", "Q9", err));
}

// The take is part of the order's begin: a row is taken once, and a second
// begin for it is refused with nothing written, so nothing can be sent.
TEST_F(RunsJournalTest, ARowIsTakenByOneBeginOnly) {
    const std::int64_t id = make_run(2);
    const std::vector<journal::RunRow> rows = queued(id);
    ASSERT_EQ(rows.size(), 2u);
    const journal::Begun first = journal->BeginNow(order_for(rows[0]));
    ASSERT_FALSE(first.err) << *first.err;
    // While the first is sending its ids refuse the second; once it has
    // ended, the row's own state does.
    EXPECT_TRUE(journal->BeginNow(order_for(rows[0])).err);
    journal::Ending lost;
    lost.state = journal::State::unknown;
    lost.reason = journal::Reason::transport_lost;
    ASSERT_FALSE(journal->EndNow(first.id, lost));
    const journal::Begun again = journal->BeginNow(order_for(rows[0]));
    ASSERT_TRUE(again.err);
    EXPECT_NE(again.err->find("no longer queued"), std::string::npos) << *again.err;
    const auto ops = support::journalRows(path());
    ASSERT_EQ(ops.size(), 1u);  // the refused begin left no row
    EXPECT_EQ(ops[0].at("run_id"), std::to_string(id));
    EXPECT_EQ(ops[0].at("run_row"), std::to_string(rows[0].id));
    EXPECT_EQ(queued(id).size(), 1u);
    // The other row is still there to take.
    const journal::Begun second = journal->BeginNow(order_for(rows[1]));
    ASSERT_FALSE(second.err) << *second.err;
    EXPECT_TRUE(queued(id).empty());
}

TEST_F(RunsJournalTest, ARestartMakesASendingRunInterruptedAndItsSendingRowsUnknown) {
    const std::int64_t id = make_run(2);
    const std::int64_t other = make_run(1);
    ASSERT_TRUE(journal::SetRunStateNow(*journal, id, {"ready"}, "sending").changed);
    ASSERT_TRUE(journal::SetRunStateNow(*journal, other, {"ready"}, "paused", journal::kPausedByOperator).changed);
    EXPECT_FALSE(journal::SetRunStateNow(*journal, other, {"ready"}, "sending").changed);  // not from paused
    const journal::Begun begun = journal->BeginNow(order_for(queued(id)[0]));
    ASSERT_FALSE(begun.err);
    ASSERT_FALSE(journal->MarkInterrupted());
    base::Error err;
    EXPECT_EQ(journal::ReadRunFacts(path(), id, err)->state, "interrupted");
    EXPECT_EQ(journal::ReadRunFacts(path(), other, err)->state, "paused");
    EXPECT_EQ(journal::ReadRunFacts(path(), other, err)->paused_why, "operator");
    journal::RunCounts counts;
    ASSERT_FALSE(journal::ReadRunCounts(path(), id, counts));
    EXPECT_EQ(counts.unknown, 1);
    EXPECT_EQ(counts.queued, 1);
    std::vector<journal::UnknownOrder> unknown;
    ASSERT_FALSE(journal::ReadUnknownOrders(path(), id, unknown));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].operation_id, begun.id);
    EXPECT_EQ(unknown[0].request_id, "Q1");
}

// A journal of the version before runs kept their file's digest gains the
// column: its runs stay as they were, and runs made from now on are guarded.
TEST_F(RunsJournalTest, AJournalFromBeforeTheFileDigestGainsItAndKeepsItsRuns) {
    const std::int64_t old = make_run(2);
    journal.reset();
    support::DowngradeJournal(path(), 3);

    std::string why;
    journal = journal::Journal::Open(path(), why);
    ASSERT_TRUE(journal) << why;
    base::Error err;
    ASSERT_TRUE(journal::ReadRunFacts(path(), old, err)) << *err;
    EXPECT_EQ(queued(old).size(), 2u);

    journal::NewRun run;
    run.merchant_id = "M1";
    run.file_sha256 = "ab12";
    journal::RunRow row;
    row.line = 2;
    row.merchant_id = "M1";
    row.request_id = "N1";
    run.rows = {row};
    const journal::RunCreated first = journal::CreateRunNow(*journal, run);
    ASSERT_FALSE(first.err) << *first.err;
    EXPECT_GT(first.id, old);
    run.rows[0].request_id = "N2";
    const journal::RunCreated second = journal::CreateRunNow(*journal, run);
    ASSERT_FALSE(second.err) << *second.err;
    EXPECT_EQ(second.id, 0);
    ASSERT_TRUE(second.earlier);
    EXPECT_EQ(second.earlier->id, first.id);
    EXPECT_EQ(second.earlier->state, "ready");
    EXPECT_FALSE(journal::RequestIdKnown(path(), "M1", "N2", err));  // nothing of it was written
}

// The request ids are looked for again as the run is written, whatever the
// check before found: a run made meanwhile (another tab's, another file's)
// or an order typed meanwhile holds them, and the run would send an order
// the second time.
TEST_F(RunsJournalTest, ARunIsNotMadeWithARequestIdAlreadyHeld) {
    make_run(2);  // Q1, Q2 and the dropped Q3
    ASSERT_FALSE(journal->BeginNow(journal::Entry{"order", "M1", "P1", "T1", "R9", "1.00", "CNY", "s#", "{}", 0}).err);
    auto run_of = [](std::vector<std::pair<std::string, std::string>> ids) {
        journal::NewRun run;
        run.merchant_id = "M1";
        int line = 1;
        for (auto& [merchant, request] : ids) {
            journal::RunRow r;
            r.line = ++line;
            r.merchant_id = merchant;
            r.request_id = request;
            run.rows.push_back(r);
        }
        return run;
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> ids;
        int taken_line;  // 0: made
    } cases[] = {
        {"a run row's", {{"M1", "N1"}, {"M1", "Q2"}}, 3},
        {"a dropped run row's", {{"M1", "Q3"}}, 2},
        {"an order's", {{"M1", "N1"}, {"M1", "N2"}, {"M1", "T1"}}, 4},
        {"another merchant's ids are its own", {{"M2", "Q1"}, {"M2", "T1"}}, 0},
    };
    for (const auto& c : cases) {
        const journal::RunCreated made = journal::CreateRunNow(*journal, run_of(c.ids));
        ASSERT_FALSE(made.err) << c.name << ": " << *made.err;
        EXPECT_EQ(made.taken_line, c.taken_line) << c.name;
        EXPECT_EQ(made.id > 0, c.taken_line == 0) << c.name;
    }
    base::Error err;
    EXPECT_FALSE(journal::RequestIdKnown(path(), "M1", "N1", err));  // nothing of a refused run was written
    EXPECT_TRUE(journal::RequestIdKnown(path(), "M2", "Q1", err));
}

TEST(RunAmounts, CentsAreExact) {
    const struct {
        const char* text;
        std::optional<std::int64_t> cents;
    } cases[] = {
        {"0.10", 10},  {"0.2", 20},      {"12", 1200}, {"99999999999.99", 9999999999999},
        {"1.005", {}}, {"", {}},         {"1.", {}},   {".5", {}},
        {"-1.00", {}}, {"1,000.00", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(journal::cents_of(c.text), c.cents) << c.text;
    EXPECT_EQ(journal::amount_of(*journal::cents_of("0.10") + *journal::cents_of("0.20")), "0.30");
    EXPECT_EQ(journal::amount_of(5), "0.05");
    EXPECT_EQ(journal::amount_of(123456789012), "1234567890.12");
}

TEST(RunExport, ACellAFormulaWouldReadIsText) {
    const struct {
        const char* value;
        const char* cell;
    } cases[] = {
        {"plain", "plain"},
        {"=1+2", "'=1+2"},
        {"+86", "'+86"},
        {"-5", "'-5"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"=a,b", "\"'=a,b\""},
        {"", ""},
        {"中文", "中文"},
    };
    for (const auto& c : cases) EXPECT_EQ(gomod::csv_cell(c.value), c.cell) << c.value;
}

}  // namespace
