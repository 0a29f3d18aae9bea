// The journal's cases on each database it keeps its rows in, from one table:
// a desk's own SQLite file, and (on Linux) a fresh database on a throwaway
// PostgreSQL server. The same rows begun, ended and recorded are read back
// with the same values by every reader; an order in flight is refused its
// second begin the same way; settlements and payout runs follow the same
// rules; and a console starting turns unknown only the rows of a console
// that is gone. Then what only a shared server has: two consoles racing one
// request id, one settlement or one payout file, and the server going away
// and coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/journal_name.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "journal/lease.h"
#include "journal/runs.h"
#include "support/files.h"
#include "support/journal_rows.h"
#include "support/run_on_loop.h"
#ifndef _WIN32
#include "journal/postgres.h"
#include "support/pg_cluster.h"
#endif

namespace {

using namespace std::chrono_literals;
using journal::Reason;
using journal::State;

constexpr const char* kSqlite = "sqlite";
constexpr const char* kPostgres = "postgres";

journal::Entry order(const std::string& request, const std::string& merchant = "M1") {
    return journal::Entry{"order", merchant, "P1", request, "R9", "100.00", "CNY", "s#" + request, "{}", 0};
}

journal::Entry query(const std::string& request) {
    return journal::Entry{"query", "M1", "P1", request, "", "", "", "q#" + request, "{}", 0};
}

journal::Ending ending(State state, const std::string& verdict, Reason reason, std::optional<bool> verified = {},
                       const std::string& answer = "") {
    journal::Ending e;
    e.state = state;
    e.verdict = verdict;
    e.reason = reason;
    e.verified = verified;
    e.answer = answer;
    if (state == State::answered) e.http_status = 200;
    return e;
}

// A query's answer as the gateway gives it, opened.
std::string query_answer(const std::string& request, const std::string& status, const std::string& code,
                         const std::string& order_id = "") {
    std::string a = R"({"merchantId":"M1","requestId":")" + request + R"(","status":")" + status + R"(","code":")" +
                    code + R"(","hmac":"x")";
    if (!order_id.empty()) a += R"(,"orderId":")" + order_id + R"(","orderStatus":"SUCCESS")";
    return a + "}";
}

// A column's value in row `row` of those read, "<null>" for NULL; the test fails when there is no such row
// or column.
std::string cell(const journal::Rows& rows, const std::string& column, std::size_t row = 0) {
    for (std::size_t i = 0; i < rows.columns.size(); ++i)
        if (rows.columns[i] == column) {
            if (row >= rows.values.size()) {
                ADD_FAILURE() << "no row " << row << " for " << column;
                return "";
            }
            return rows.values[row][i].value_or("<null>");
        }
    ADD_FAILURE() << "no column " << column;
    return "";
}

// A filter of the history's, with what `set` gives it.
template <class Set>
journal::Filter filter(Set set) {
    journal::Filter f;
    set(f);
    return f;
}

journal::Filter outcomeIs(const std::string& outcome) {
    return filter([&](journal::Filter& f) { f.outcome = outcome; });
}

journal::Filter requestIs(const std::string& request) {
    return filter([&](journal::Filter& f) { f.request_id = request; });
}

#ifndef _WIN32
bool havePostgres() { return support::PgCluster::Available(); }

// A database of the running test's own on the cluster, named for the test.
std::string databaseFor(support::PgCluster& cluster) {
    static int made = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "t" + std::to_string(++made) + "_" + info->name();
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                        : '_';
    return cluster.CreateDatabase(name.substr(0, 60));
}
#endif

// Each test on a journal of its own, on the backend its parameter names,
// opened by desk-a's console.
class JournalBackends : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == kPostgres) {
#ifndef _WIN32
            if (!havePostgres())
                GTEST_SKIP() << "PostgreSQL 15 is not installed (no initdb, pg_ctl, psql in " << support::kPgBinDir
                             << "); ./run installs it";
            std::string why;
            support::PgCluster* cluster = support::SharedPgCluster(why);
            ASSERT_NE(cluster, nullptr) << why;
            setting_ = databaseFor(*cluster);
#endif
        } else {
            setting_ = dir_.file("journal.db");
        }
        journal_ = open("desk-a");
        ASSERT_TRUE(journal_);
    }

    bool shared() const { return GetParam() == kPostgres; }

    std::unique_ptr<journal::Journal> open(const std::string& desk) {
        std::string why;
        auto j = journal::Journal::Open(setting_, why, journal::Author{desk, journal::new_instance()});
        EXPECT_TRUE(j) << base::shown_journal(setting_) << ": " << why;
        return j;
    }

    journal::Rows row(std::int64_t id) const {
        journal::Rows rows;
        const base::Error err = journal::ReadRow(setting_, id, rows);
        EXPECT_FALSE(err) << *err;
        EXPECT_EQ(rows.values.size(), 1u) << "row " << id;
        return rows;
    }

    std::string state(std::int64_t id) const { return cell(row(id), "state"); }

    std::vector<std::int64_t> pageIds(const journal::Filter& f) const {
        journal::Rows rows;
        const base::Error err = journal::ReadPage(setting_, f, f.limit, rows);
        EXPECT_FALSE(err) << *err;
        std::vector<std::int64_t> ids;
        for (std::size_t i = 0; i < rows.values.size(); ++i) ids.push_back(std::stoll(cell(rows, "id", i)));
        return ids;
    }

    std::int64_t count(const journal::Filter& f) const {
        std::int64_t total = -1;
        const base::Error err = journal::CountRows(setting_, f, total);
        EXPECT_FALSE(err) << *err;
        return total;
    }

    // An operation begun and ended as `e`; its row.
    std::int64_t add(const journal::Entry& entry, const journal::Ending& e) {
        const journal::Begun b = journal_->BeginNow(entry);
        EXPECT_FALSE(b.err) << *b.err;
        EXPECT_FALSE(journal_->EndNow(b.id, e));
        return b.id;
    }

    support::TempDir dir_;
    std::string setting_;  // the file's path or the server's URI
    std::unique_ptr<journal::Journal> journal_;
};

TEST_P(JournalBackends, RowsAreCommittedWhenBeginReturnsAndEveryReaderReadsThemAlike) {
    const journal::Begun lost = support::runOnLoop<journal::Begun>(journal_->Begin(order("R1")));
    ASSERT_FALSE(lost.err) << *lost.err;
    // Committed: the readers' own connections see it before anything could have been sent.
    base::Error err;
    const auto ids = journal::OrderOfRow(setting_, lost.id, err);
    ASSERT_TRUE(ids) << *err;
    EXPECT_EQ(ids->state, "sending");
    EXPECT_EQ(journal_->in_flight(), 1u);

    // Bytes that could not be opened, NULs and high bytes among them, come back as they went.
    const std::string raw("\x00\xff\x80 \xe7\xad\x94\x00\x01\x7f\"'\\", 14);
    journal::Ending unopened = ending(State::unknown, "error", Reason::answer_not_opened);
    unopened.raw_answer = raw;
    unopened.http_status = 502;
    unopened.errors = "答复打不开";
    ASSERT_FALSE(support::runOnLoop<base::Error>(journal_->End(lost.id, unopened)));
    EXPECT_EQ(journal_->in_flight(), 0u);

    journal::Entry paid = order("R2");
    paid.amount = "12.30";
    journal::Ending success = ending(State::answered, "success", Reason::verified, true, R"({"msg":"成功"})");
    success.gateway_order_id = "G2";
    success.gateway_status = "SUCCESS";
    const std::int64_t answered = add(paid, success);
    const std::int64_t anomaly = add(query("R1"), ending(State::answered, "anomaly", Reason::bad_signature, false));
    const journal::Begun recorded = support::runOnLoop<journal::Begun>(
        journal_->Record(order("R4"), ending(State::not_sent, "error", Reason::could_not_connect)));
    ASSERT_FALSE(recorded.err) << *recorded.err;

    const struct {
        std::int64_t id;
        const char* state;
        const char* outcome;
        const char* reason;
        const char* verified;
        const char* http_status;
    } rows[] = {
        {lost.id, "unknown", "unknown", "answer not opened", "<null>", "502"},
        {answered, "answered", "success", "verified", "1", "200"},
        {anomaly, "answered", "anomaly", "bad signature", "0", "200"},
        {recorded.id, "not sent", "not sent", "could not connect", "<null>", "<null>"},
    };
    for (const auto& r : rows) {
        const journal::Rows read = row(r.id);
        EXPECT_EQ(cell(read, "state"), r.state) << r.id;
        EXPECT_EQ(cell(read, "outcome"), r.outcome) << r.id;
        EXPECT_EQ(cell(read, "reason"), r.reason) << r.id;
        EXPECT_EQ(cell(read, "verified"), r.verified) << r.id;
        EXPECT_EQ(cell(read, "http_status"), r.http_status) << r.id;
        EXPECT_NE(cell(read, "ended_at"), "<null>") << r.id;
        EXPECT_EQ(cell(read, "desk"), "desk-a") << r.id;
        EXPECT_EQ(cell(read, "instance"), journal_->author().instance) << r.id;
    }
    EXPECT_FALSE(journal_->author().instance.empty());
    const journal::Rows first = row(lost.id);
    EXPECT_EQ(cell(first, "raw_answer"), raw);
    EXPECT_EQ(cell(first, "errors"), "答复打不开");
    EXPECT_EQ(cell(first, "answer"), "<null>");
    EXPECT_EQ(cell(first, "sign_string"), "s#R1");
    const journal::Rows second = row(answered);
    EXPECT_EQ(cell(second, "answer"), R"({"msg":"成功"})");
    EXPECT_EQ(cell(second, "raw_answer"), "<null>");
    EXPECT_EQ(cell(second, "gateway_order_id"), "G2");
    EXPECT_EQ(cell(second, "amount"), "12.30");
    // The test's own reader agrees with the journal's.
    const std::vector<support::JournalRow> all = support::journalRows(setting_);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].at("raw_answer"), raw);
    EXPECT_EQ(all[1].at("verified"), "1");

    journal::Rows none;
    ASSERT_FALSE(journal::ReadRow(setting_, recorded.id + 100, none));
    EXPECT_TRUE(none.values.empty());

    // Pages newest first, by each filter; the counts match them.
    const struct {
        const char* name;
        journal::Filter filter;
        std::vector<std::int64_t> ids;
    } pages[] = {
        {"all", {}, {recorded.id, anomaly, answered, lost.id}},
        {"orders", filter([](journal::Filter& f) { f.kind = "order"; }), {recorded.id, answered, lost.id}},
        {"unknown", outcomeIs("unknown"), {lost.id}},
        {"a verdict", outcomeIs("anomaly"), {anomaly}},
        {"a request id", requestIs("R1"), {anomaly, lost.id}},
        {"older than a row", filter([&](journal::Filter& f) { f.before = answered; }), {lost.id}},
        {"another day", filter([](journal::Filter& f) { f.day = "2001-01-01"; }), {}},
        {"a page of two", filter([](journal::Filter& f) { f.limit = 2; }), {recorded.id, anomaly}},
    };
    for (const auto& p : pages) {
        EXPECT_EQ(pageIds(p.filter), p.ids) << p.name;
        if (p.filter.before == 0 && p.filter.limit == 50) {
            EXPECT_EQ(count(p.filter), static_cast<std::int64_t>(p.ids.size())) << p.name;
        }
    }

    // The export's pages: the list's columns with the answer and the record sent.
    journal::Rows exported;
    ASSERT_FALSE(journal::ReadExportPage(setting_, requestIs("R2"), 10, exported));
    ASSERT_EQ(exported.values.size(), 1u);
    EXPECT_EQ(cell(exported, "answer"), R"({"msg":"成功"})");
    EXPECT_EQ(cell(exported, "request_record"), "{}");
    EXPECT_EQ(cell(exported, "outcome"), "success");
    EXPECT_EQ(exported.columns.back(), "outcome");

    // The day's orders by currency and outcome, in byte order.
    std::vector<journal::DayAmounts> amounts;
    ASSERT_FALSE(journal::ReadDayAmounts(setting_, cell(first, "day"), amounts));
    ASSERT_EQ(amounts.size(), 3u);
    EXPECT_EQ(amounts[0].outcome, "not sent");
    EXPECT_EQ(amounts[1].outcome, "success");
    EXPECT_EQ(amounts[1].amounts, std::vector<std::string>{"12.30"});
    EXPECT_EQ(amounts[2].outcome, "unknown");
    for (const auto& a : amounts) EXPECT_EQ(a.currency, "CNY");

    const auto of_lost = journal::OrderOfRow(setting_, lost.id, err);
    ASSERT_TRUE(of_lost) << *err;
    EXPECT_EQ(of_lost->merchant_id, "M1");
    EXPECT_EQ(of_lost->request_id, "R1");
    EXPECT_EQ(of_lost->partner_id, "P1");
    EXPECT_EQ(of_lost->state, "unknown");
    EXPECT_EQ(of_lost->settled_by, "");
    err.reset();
    EXPECT_FALSE(journal::OrderOfRow(setting_, anomaly, err));  // a query's row
    EXPECT_EQ(err, "no order in row " + std::to_string(anomaly));

    journal::OrderLookup lookup(setting_);
    EXPECT_TRUE(lookup.holds("M1", "R1"));
    EXPECT_TRUE(lookup.holds("M1", "R4"));    // not sent, and still the order's
    EXPECT_FALSE(lookup.holds("M2", "R1"));   // another merchant's
    EXPECT_FALSE(lookup.holds("M1", "R1x"));  // no such id
    EXPECT_FALSE(lookup.error()) << *lookup.error();
}

TEST_P(JournalBackends, BeginsFromManyThreadsAreEachCommittedBeforeTheyReturn) {
    constexpr int kThreads = 24;
    std::vector<journal::Begun> begun(kThreads);
    std::vector<std::string> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    const std::uint64_t before = journal_->row_commits();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            begun[i] = journal_->BeginNow(order("C" + std::to_string(i)));
            base::Error err;
            if (!begun[i].err)
                if (auto ids = journal::OrderOfRow(setting_, begun[i].id, err))
                    seen[i] = ids->state + " " + ids->request_id;
        });
    for (std::thread& t : threads) t.join();
    std::set<std::int64_t> ids;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_FALSE(begun[i].err) << i << ": " << *begun[i].err;
        EXPECT_EQ(seen[i], "sending C" + std::to_string(i)) << "row " << begun[i].id << " not committed when begun";
        ids.insert(begun[i].id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
    const std::uint64_t commits = journal_->row_commits() - before;
    EXPECT_GE(commits, 1u);
    EXPECT_LE(commits, static_cast<std::uint64_t>(kThreads));
    EXPECT_EQ(count(outcomeIs("sending")), kThreads);
    EXPECT_EQ(journal_->in_flight(), static_cast<std::size_t>(kThreads));
}

TEST_P(JournalBackends, AnOrderInFlightIsRefusedASecondBeginUntilItEnds) {
    const journal::Begun first = journal_->BeginNow(order("SAME"));
    ASSERT_FALSE(first.err) << *first.err;
    const std::string held = "order M1/SAME is still being sent in row " + std::to_string(first.id) + " by desk desk-a";
    const struct {
        const char* name;
        journal::Entry entry;
        bool on_a_loop;  // Begin as an operation awaits it, else BeginNow
        bool refused;
    } cases[] = {
        {"the same order", order("SAME"), false, true},
        {"the same order, awaited", order("SAME"), true, true},
        {"another merchant's", order("SAME", "M2"), false, false},
        {"another request id", order("OTHER"), true, false},
        {"a query with its ids", query("SAME"), false, false},
    };
    for (const auto& c : cases) {
        const journal::Begun b =
            c.on_a_loop ? support::runOnLoop<journal::Begun>(journal_->Begin(c.entry)) : journal_->BeginNow(c.entry);
        if (c.refused) {
            ASSERT_TRUE(b.err) << c.name;
            EXPECT_EQ(*b.err, held) << c.name;
            EXPECT_EQ(b.id, 0) << c.name;
            EXPECT_EQ(b.in_flight, first.id) << c.name;
            EXPECT_EQ(b.in_flight_desk, "desk-a") << c.name;
        } else {
            EXPECT_FALSE(b.err) << c.name << ": " << *b.err;
            EXPECT_GT(b.id, first.id) << c.name;
        }
    }
    EXPECT_EQ(count(requestIs("SAME")), 3) << "a refused begin left a row";

    // Several begins of one new order at once, in one commit or several: one row.
    constexpr int kTwins = 8;
    std::vector<journal::Begun> twins(kTwins);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kTwins; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kTwins) std::this_thread::yield();
            twins[i] = journal_->BeginNow(order("TWIN"));
        });
    for (std::thread& t : threads) t.join();
    std::int64_t won = 0;
    for (const journal::Begun& b : twins)
        if (!b.err) {
            EXPECT_EQ(won, 0) << "two begins of one order were both made: rows " << won << " and " << b.id;
            won = b.id;
        }
    ASSERT_GT(won, 0);
    for (const journal::Begun& b : twins)
        if (b.err) {
            EXPECT_EQ(b.in_flight, won) << *b.err;
            EXPECT_EQ(b.in_flight_desk, "desk-a") << *b.err;
        }
    EXPECT_EQ(count(requestIs("TWIN")), 1);

    // Once it has ended (however), the id may be sent again.
    ASSERT_FALSE(journal_->EndNow(first.id, ending(State::unknown, "error", Reason::transport_lost)));
    const journal::Begun again = journal_->BeginNow(order("SAME"));
    ASSERT_FALSE(again.err) << *again.err;
    EXPECT_EQ(state(again.id), "sending");
    EXPECT_EQ(state(first.id), "unknown");

    // A console that names no desk: the refusal names only the row.
    journal_.reset();
    journal_ = open("");
    ASSERT_TRUE(journal_);
    const journal::Begun nameless = journal_->BeginNow(order("NAMELESS"));
    ASSERT_FALSE(nameless.err) << *nameless.err;
    const journal::Begun refused = journal_->BeginNow(order("NAMELESS"));
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(*refused.err, "order M1/NAMELESS is still being sent in row " + std::to_string(nameless.id));
    EXPECT_EQ(refused.in_flight, nameless.id);
    EXPECT_EQ(refused.in_flight_desk, "");
    EXPECT_EQ(cell(row(nameless.id), "desk"), "<null>");
}

TEST_P(JournalBackends, AVerifiedQuerySettlesAnUnknownOrderOnceAndNothingElse) {
    const auto unknown = ending(State::unknown, "error", Reason::transport_lost);
    auto answered = [](const std::string& answer, bool verified = true) {
        return ending(State::answered, "success", Reason::verified, verified, answer);
    };
    const std::int64_t order_row = add(order("U1"), unknown);
    const std::int64_t found = add(query("U1"), answered(query_answer("U1", "SUCCESS", "0000", "G1")));
    const journal::SettleRefusal settled = journal_->SettleNow(order_row, found);
    ASSERT_EQ(settled.why, "");
    const journal::Rows read = row(order_row);
    EXPECT_EQ(cell(read, "settled_outcome"), "success");
    EXPECT_EQ(cell(read, "settled_by"), std::to_string(found));
    EXPECT_EQ(cell(read, "gateway_order_id"), "G1");
    EXPECT_EQ(cell(read, "settled_status"), "SUCCESS");
    EXPECT_EQ(cell(read, "outcome"), "success");
    EXPECT_EQ(cell(read, "state"), "unknown");  // what was seen then stays as it was
    EXPECT_EQ(pageIds(outcomeIs("success")), (std::vector<std::int64_t>{found, order_row}));

    const std::int64_t done = add(order("U2"), answered(query_answer("U2", "SUCCESS", "0000")));
    const std::int64_t other = add(order("U3"), unknown);
    const std::int64_t unverified = add(query("U3"), answered(query_answer("U3", "SUCCESS", "0000"), false));
    const std::int64_t elsewhere = add(query("U3"), answered(query_answer("U9", "SUCCESS", "0000")));
    const std::int64_t refused = add(query("U3"), answered(query_answer("U3", "FAIL", "INVALID_REQUEST")));
    const std::int64_t fits = add(query("U3"), answered(query_answer("U3", "SUCCESS", "0000")));
    const std::string row_of_other = "row " + std::to_string(other);
    const struct {
        const char* name;
        std::int64_t order, query;
        std::string why;  // part of the refusal
    } refusals[] = {
        {"settled already", order_row, found, "was settled already, by query #" + std::to_string(found)},
        {"answered already", done, fits, "is answered: only an order whose outcome is unknown can be settled"},
        {"an unverified answer", other, unverified, "is no query with a verified answer"},
        {"an order for the query", other, done, "is no query with a verified answer"},
        {"no such query", other, 9999, "no query in row 9999"},
        {"another request's answer", other, elsewhere, "request U9, not " + row_of_other + "'s merchant M1"},
        {"an answer that says nothing for certain", other, refused, "does not say for certain"},
        {"a query for the order", fits, fits, "no order in row " + std::to_string(fits)},
    };
    for (const auto& r : refusals) {
        const journal::SettleRefusal got = journal_->SettleNow(r.order, r.query);
        EXPECT_NE(got.why.find(r.why), std::string::npos) << r.name << ": " << got.why;
    }
    EXPECT_EQ(cell(row(other), "settled_by"), "<null>");
    EXPECT_EQ(cell(row(done), "settled_by"), "<null>");

    // Through the writer's queue, as the order page settles.
    EXPECT_EQ(support::runOnLoop<base::Error>(journal_->Settle(other, fits)), std::nullopt);
    EXPECT_EQ(cell(row(other), "settled_by"), std::to_string(fits));
    EXPECT_TRUE(support::runOnLoop<base::Error>(journal_->Settle(other, fits)));

    // A query from the query page settles every unknown order of its ids, once.
    const std::int64_t twice[] = {add(order("U5"), unknown), add(order("U5"), unknown)};
    const std::int64_t absent = add(query("U5"), answered(query_answer("U5", "FAIL", "ORDER_NOT_FOUND")));
    journal::SettleRefusal refusal;
    EXPECT_EQ(journal_->SettleFromQueryNow(absent, refusal), 2) << refusal.why;
    for (std::int64_t id : twice) EXPECT_EQ(cell(row(id), "outcome"), "not placed") << id;
    EXPECT_EQ(support::runOnLoop<int>(journal_->SettleFromQuery(absent)), 0);
    journal::SettleRefusal mismatch;
    EXPECT_EQ(journal_->SettleFromQueryNow(elsewhere, mismatch), 0);
    EXPECT_NE(mismatch.why.find("not the ones it asked about (M1, U3)"), std::string::npos) << mismatch.why;
    EXPECT_EQ(count(outcomeIs("not placed")), 2);
}

// A run of payout rows: `queued` rows to send and one dropped, request ids `prefix`1...
journal::NewRun payoutRun(const std::string& prefix, int queued, const std::string& file = "f1") {
    journal::NewRun run;
    run.merchant_id = "M1";
    run.partner_id = "P1";
    run.file_name = "pay.csv";
    run.encoding = "UTF-8";
    run.file_sha256 = file;
    run.columns = {"receiverId", "amount"};
    for (int i = 1; i <= queued + 1; ++i) {
        journal::RunRow r;
        r.line = i + 1;
        r.merchant_id = "M1";
        r.partner_id = "P1";
        r.receiver_id = "RC" + std::to_string(i);
        r.amount = std::to_string(i) + ".25";
        r.currency = "CNY";
        r.remark = "工资";
        r.request_id = prefix + std::to_string(i);
        r.cells = {r.receiver_id, r.amount};
        r.state = i <= queued ? "queued" : "dropped";
        run.rows.push_back(r);
    }
    return run;
}

journal::Entry orderFor(const journal::RunRow& r) {
    journal::Entry e = order(r.request_id, r.merchant_id);
    e.amount = r.amount;
    e.receiver_id = r.receiver_id;
    e.run_row = r.id;
    return e;
}

TEST_P(JournalBackends, ARunsRowsAreTakenOnceAndCountedAsTheyEnded) {
    const journal::RunCreated made = journal::CreateRunNow(*journal_, payoutRun("Q", 3));
    ASSERT_FALSE(made.err) << *made.err;
    ASSERT_GT(made.id, 0);
    const std::int64_t run = made.id;
    base::Error err;
    const auto facts = journal::ReadRunFacts(setting_, run, err);
    ASSERT_TRUE(facts) << *err;
    EXPECT_EQ(facts->state, "ready");
    EXPECT_EQ(facts->row_count, 3);
    EXPECT_EQ(facts->columns_json, R"(["receiverId","amount"])");

    // The same file again, a run holding a request id already: not made, nothing written.
    const struct {
        const char* name;
        journal::NewRun run;
        bool earlier;
        int taken_line;
    } refused[] = {
        {"the same file", payoutRun("N", 1), true, 0},
        {"a request id a run row holds", payoutRun("Q", 1, "f2"), false, 2},
    };
    for (const auto& r : refused) {
        const journal::RunCreated again = journal::CreateRunNow(*journal_, r.run);
        ASSERT_FALSE(again.err) << r.name << ": " << *again.err;
        EXPECT_EQ(again.id, 0) << r.name;
        EXPECT_EQ(again.earlier.has_value(), r.earlier) << r.name;
        if (again.earlier) {
            EXPECT_EQ(again.earlier->id, run) << r.name;
        }
        EXPECT_EQ(again.taken_line, r.taken_line) << r.name;
    }
    EXPECT_FALSE(journal::RequestIdKnown(setting_, "M1", "N1", err));
    EXPECT_TRUE(journal::RequestIdKnown(setting_, "M1", "Q4", err));  // the dropped row's
    EXPECT_FALSE(err) << *err;
    journal::NewRun resent = payoutRun("S", 1);
    resent.send_again = true;
    const journal::RunCreated second = journal::CreateRunNow(*journal_, resent);
    ASSERT_FALSE(second.err) << *second.err;
    EXPECT_GT(second.id, run);
    std::vector<journal::RunFacts> runs;
    ASSERT_FALSE(journal::ReadRuns(setting_, runs));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, second.id);

    ASSERT_TRUE(journal::SetRunStateNow(*journal_, run, {"ready"}, "sending").changed);
    EXPECT_FALSE(journal::SetRunStateNow(*journal_, run, {"ready"}, "sending").changed);
    std::vector<journal::RunRow> queued;
    ASSERT_FALSE(journal::ReadQueuedRows(setting_, run, queued));
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].line, 2);
    EXPECT_EQ(queued[0].remark, "工资");

    // The first row taken by its order's begin, once.
    const journal::Begun paid = journal_->BeginNow(orderFor(queued[0]));
    ASSERT_FALSE(paid.err) << *paid.err;
    EXPECT_TRUE(journal_->BeginNow(orderFor(queued[0])).err);  // still sending
    ASSERT_FALSE(journal_->EndNow(paid.id, ending(State::answered, "success", Reason::verified, true, "{}")));
    const journal::Begun twice = journal_->BeginNow(orderFor(queued[0]));
    ASSERT_TRUE(twice.err);
    EXPECT_EQ(*twice.err, "run row " + std::to_string(queued[0].id) + " is no longer queued");
    EXPECT_EQ(count(requestIs("Q1")), 1) << "a refused take left an order row";
    const journal::Begun lost = journal_->BeginNow(orderFor(queued[1]));
    ASSERT_FALSE(lost.err) << *lost.err;
    ASSERT_FALSE(journal_->EndNow(lost.id, ending(State::unknown, "error", Reason::transport_lost)));
    EXPECT_EQ(cell(row(lost.id), "run_id"), std::to_string(run));
    EXPECT_EQ(cell(row(lost.id), "run_row"), std::to_string(queued[1].id));

    journal::RunCounts counts;
    ASSERT_FALSE(journal::ReadRunCounts(setting_, run, counts));
    std::string outcomes;
    for (const auto& o : counts.outcomes) outcomes += o.outcome + "=" + std::to_string(o.rows) + ",";
    EXPECT_EQ(outcomes, "dropped=1,queued=1,success=1,unknown=1,");
    EXPECT_EQ(counts.queued, 1);
    EXPECT_EQ(counts.unknown, 1);
    EXPECT_EQ(counts.sending, 0);
    ASSERT_EQ(counts.sent_amounts.size(), 1u);
    EXPECT_EQ(counts.sent_amounts[0], (std::pair<std::string, std::string>{"CNY", "3.50"}));

    std::vector<journal::RunRowView> views;
    ASSERT_FALSE(journal::ReadRunRows(setting_, run, {}, views));
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0].outcome, "success");
    EXPECT_EQ(views[0].operation_id, paid.id);
    EXPECT_EQ(views[2].outcome, "queued");
    EXPECT_EQ(views[3].outcome, "dropped");
    EXPECT_EQ(views[0].row.cells_json, R"(["RC1","1.25"])");
    journal::RunRowFilter unknown_rows;
    unknown_rows.outcome = "unknown";
    ASSERT_FALSE(journal::ReadRunRows(setting_, run, unknown_rows, views));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].operation_id, lost.id);
    journal::RunRowFilter after;
    after.after_line = 3;
    after.limit = 1;
    ASSERT_FALSE(journal::ReadRunRows(setting_, run, after, views));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].row.line, 4);

    std::vector<journal::UnknownOrder> unknown;
    ASSERT_FALSE(journal::ReadUnknownOrders(setting_, run, unknown));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].operation_id, lost.id);
    EXPECT_EQ(unknown[0].request_id, "Q2");

    // Cancelled: the row still queued goes with it, and cannot be taken after.
    const journal::StateChange cancelled =
        support::runOnLoop<journal::StateChange>(journal::CancelRun(*journal_, run, {"sending", "paused"}));
    ASSERT_FALSE(cancelled.err) << *cancelled.err;
    EXPECT_TRUE(cancelled.changed);
    EXPECT_EQ(journal::ReadRunFacts(setting_, run, err)->state, "cancelled");
    ASSERT_FALSE(journal::ReadQueuedRows(setting_, run, queued));
    EXPECT_TRUE(queued.empty());
    journal::RunRowFilter cancelled_rows;
    cancelled_rows.outcome = "cancelled";
    ASSERT_FALSE(journal::ReadRunRows(setting_, run, cancelled_rows, views));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(journal_->BeginNow(orderFor(views[0].row)).err);
    EXPECT_FALSE(support::runOnLoop<journal::StateChange>(journal::CancelRun(*journal_, run, {"sending"})).changed);
}

// A console starting settles only what is its own: the rows and runs left
// "sending" by a console that is gone become unknown ("console stopped") and
// interrupted. On a server another desk's console still running keeps its
// rows as they are; on a file there is one console.
TEST_P(JournalBackends, AStartTurnsUnknownOnlyTheRowsOfAConsoleThatIsGone) {
    const journal::RunCreated made = journal::CreateRunNow(*journal_, payoutRun("Q", 2));
    ASSERT_FALSE(made.err) << *made.err;
    ASSERT_TRUE(journal::SetRunStateNow(*journal_, made.id, {"ready"}, "sending").changed);
    std::vector<journal::RunRow> queued;
    ASSERT_FALSE(journal::ReadQueuedRows(setting_, made.id, queued));
    ASSERT_EQ(queued.size(), 2u);
    const journal::Begun of_run = journal_->BeginNow(orderFor(queued[0]));
    ASSERT_FALSE(of_run.err) << *of_run.err;
    const journal::Begun alone = journal_->BeginNow(order("A2"));
    ASSERT_FALSE(alone.err) << *alone.err;
    const std::int64_t ended = add(order("A3"), ending(State::answered, "success", Reason::verified, true, "{}"));
    base::Error err;
    auto run_state = [&](std::int64_t run) {
        const auto facts = journal::ReadRunFacts(setting_, run, err);
        return facts ? facts->state : "no run: " + err.value_or("");
    };

    std::unique_ptr<journal::Journal> other;
    journal::Begun others{};
    std::int64_t others_run = 0;
    if (shared()) {
        // desk-b's console, running beside desk-a's: its start leaves desk-a's orders in flight alone.
        other = open("desk-b");
        ASSERT_TRUE(other);
        others = other->BeginNow(order("B1"));
        ASSERT_FALSE(others.err) << *others.err;
        const journal::RunCreated b_run = journal::CreateRunNow(*other, payoutRun("BQ", 1, "f9"));
        ASSERT_FALSE(b_run.err) << *b_run.err;
        others_run = b_run.id;
        ASSERT_TRUE(journal::SetRunStateNow(*other, others_run, {"ready"}, "sending").changed);
        ASSERT_FALSE(other->MarkInterrupted());
        EXPECT_EQ(state(of_run.id), "sending");
        EXPECT_EQ(state(alone.id), "sending");
        EXPECT_EQ(run_state(made.id), "sending");
        EXPECT_EQ(state(others.id), "sending") << "a console's start marked its own row";
        EXPECT_EQ(cell(row(others.id), "desk"), "desk-b");
    }

    journal_.reset();  // desk-a's console is gone, its rows left "sending"
    std::unique_ptr<journal::Journal> restarted = open("desk-a");
    ASSERT_TRUE(restarted);
    EXPECT_NE(restarted->author().instance, cell(row(alone.id), "instance"));
    ASSERT_FALSE(restarted->MarkInterrupted());
    for (std::int64_t id : {of_run.id, alone.id}) {
        const journal::Rows read = row(id);
        EXPECT_EQ(cell(read, "state"), "unknown") << id;
        EXPECT_EQ(cell(read, "reason"), "console stopped") << id;
        EXPECT_NE(cell(read, "ended_at"), "<null>") << id;
    }
    EXPECT_EQ(state(ended), "answered");
    EXPECT_EQ(cell(row(ended), "reason"), "verified");
    EXPECT_EQ(run_state(made.id), "interrupted");
    std::vector<journal::UnknownOrder> unknown;
    ASSERT_FALSE(journal::ReadUnknownOrders(setting_, made.id, unknown));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].operation_id, of_run.id);
    // Its order ended, the id may be sent again.
    const journal::Begun resent = restarted->BeginNow(order("A2"));
    ASSERT_FALSE(resent.err) << *resent.err;

    if (shared()) {
        EXPECT_EQ(state(others.id), "sending") << "desk-b's console still runs";
        EXPECT_EQ(run_state(others_run), "sending");
        other.reset();
        ASSERT_FALSE(restarted->MarkInterrupted());
        EXPECT_EQ(state(others.id), "unknown");
        EXPECT_EQ(run_state(others_run), "interrupted");
    }

    // A console gone with a run "sending" and no order of it in flight: the run is interrupted all the same.
    ASSERT_FALSE(restarted->EndNow(resent.id, ending(State::answered, "success", Reason::verified, true, "{}")));
    const journal::RunCreated idle_run = journal::CreateRunNow(*restarted, payoutRun("IQ", 1, "f7"));
    ASSERT_FALSE(idle_run.err) << *idle_run.err;
    ASSERT_TRUE(journal::SetRunStateNow(*restarted, idle_run.id, {"ready"}, "sending").changed);
    restarted.reset();
    const std::unique_ptr<journal::Journal> third = open("desk-a");
    ASSERT_TRUE(third);
    ASSERT_FALSE(third->MarkInterrupted());
    EXPECT_EQ(run_state(idle_run.id), "interrupted");
    EXPECT_EQ(state(resent.id), "answered");
}

std::string backendName(const ::testing::TestParamInfo<std::string>& backend) { return backend.param; }

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Backend, JournalBackends, ::testing::Values(std::string(kSqlite)), backendName);
#else
INSTANTIATE_TEST_SUITE_P(Backend, JournalBackends, ::testing::Values(std::string(kSqlite), std::string(kPostgres)),
                         backendName);
#endif

#ifndef _WIN32

// Consoles of two desks on one database of the shared cluster.
class SharedJournal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!havePostgres()) GTEST_SKIP() << "PostgreSQL 15 is not installed; ./run installs it";
        std::string why;
        cluster_ = support::SharedPgCluster(why);
        ASSERT_NE(cluster_, nullptr) << why;
        setting_ = databaseFor(*cluster_);
    }

    std::unique_ptr<journal::Journal> open(const std::string& desk) {
        std::string why;
        auto j = journal::Journal::Open(setting_, why, journal::Author{desk, journal::new_instance()});
        EXPECT_TRUE(j) << why;
        return j;
    }

    // Runs SQL as the server's superuser in the test's database.
    std::string psql(const std::string& sql) const {
        return cluster_->Psql(setting_.substr(setting_.rfind('/') + 1), sql);
    }

    support::PgCluster* cluster_ = nullptr;
    std::string setting_;
};

// Two desks' consoles begin the same order at the same moment, many times:
// each time exactly one begins it, and the other is refused naming that desk.
TEST_F(SharedJournal, TwoConsolesRacingOneRequestIdBeginItOnce) {
    auto a = open("desk-a");
    auto b = open("desk-b");
    ASSERT_TRUE(a && b);
    constexpr int kRounds = 40;
    int won_by_a = 0;
    for (int round = 0; round < kRounds; ++round) {
        const journal::Entry entry = order("RACE" + std::to_string(round));
        journal::Begun got[2];
        std::atomic<int> ready{0};
        auto begin = [&](journal::Journal& j, journal::Begun& out) {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            out = j.BeginNow(entry);
        };
        std::thread ta(begin, std::ref(*a), std::ref(got[0]));
        std::thread tb(begin, std::ref(*b), std::ref(got[1]));
        ta.join();
        tb.join();
        ASSERT_NE(!got[0].err, !got[1].err)
            << "round " << round << ": " << got[0].err.value_or("begun") << " / " << got[1].err.value_or("begun");
        const int winner = got[0].err ? 1 : 0;
        const journal::Begun& lost = got[1 - winner];
        const std::string desk = winner == 0 ? "desk-a" : "desk-b";
        won_by_a += winner == 0 ? 1 : 0;
        EXPECT_EQ(lost.id, 0);
        EXPECT_EQ(lost.in_flight, got[winner].id) << *lost.err;
        EXPECT_EQ(lost.in_flight_desk, desk) << *lost.err;
        EXPECT_EQ(*lost.err, "order M1/" + entry.request_id + " is still being sent in row " +
                                 std::to_string(got[winner].id) + " by desk " + desk);
        journal::Journal& holder = winner == 0 ? *a : *b;
        ASSERT_FALSE(holder.EndNow(got[winner].id, ending(State::unknown, "error", Reason::transport_lost)));
    }
    const std::vector<support::JournalRow> rows = support::journalRows(setting_);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRounds)) << "a refused begin left a row";
    std::set<std::string> requests;
    for (const auto& r : rows) requests.insert(r.at("request_id"));
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kRounds));
    RecordProperty("rounds_won_by_desk_a", won_by_a);
}

// Another console's row in flight, inserted and not yet committed: a begin
// of the same order meets it on the unique index and waits for its outcome.
// Committed, the begin is refused naming that console's desk; rolled back,
// the begin is made.
TEST_F(SharedJournal, ABeginMeetingAnotherConsolesUncommittedRowWaitsForItsOutcome) {
    auto b = open("desk-b");
    ASSERT_TRUE(b);
    std::string error;
    journal::pg::Connection other = journal::pg::Connect(setting_, error);
    ASSERT_NE(other, nullptr) << error;
    const struct {
        const char* finish;
        bool refused;
    } cases[] = {{"COMMIT", true}, {"ROLLBACK", false}};
    for (const auto& c : cases) {
        const std::string request = std::string("HELD-") + c.finish;
        ASSERT_FALSE(journal::pg::RunScript(other.get(), "BEGIN"));
        const journal::pg::Reply held = journal::pg::Exec(
            other.get(),
            "INSERT INTO operations (started_at, day, kind, state, merchant_id, partner_id, request_id, sign_string,"
            " request_record, desk) VALUES ('2027-01-02T10:00:00.000Z', '2027-01-02', 'order', 'sending', 'M1', 'P1',"
            " $1, 's', '{}', 'desk-x') RETURNING id",
            {request});
        ASSERT_TRUE(held.ok()) << held.error;
        journal::Begun begun;
        std::thread begin([&] { begun = b->BeginNow(order(request)); });
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string waiting;
        while (waiting != "1\n" && std::chrono::steady_clock::now() < until) {
            waiting = psql(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                "'Lock'");
            if (waiting != "1\n") std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(journal::pg::RunScript(other.get(), c.finish));
        begin.join();
        EXPECT_EQ(waiting, "1\n") << c.finish << ": the begin never waited for the other row";
        if (c.refused) {
            ASSERT_TRUE(begun.err) << c.finish << ": begun beside a row in flight";
            EXPECT_EQ(*begun.err,
                      "order M1/" + request + " is still being sent in row " + held.text(0, 0) + " by desk desk-x");
            EXPECT_EQ(std::to_string(begun.in_flight), held.text(0, 0));
            EXPECT_EQ(begun.in_flight_desk, "desk-x");
        } else {
            EXPECT_FALSE(begun.err) << c.finish << ": " << *begun.err;
            EXPECT_GT(begun.id, 0);
        }
        EXPECT_EQ(psql("SELECT count(*) FROM operations WHERE request_id = '" + request + "'"), "1\n") << c.finish;
    }
}

// Runs `a(round)` and `b(round)` on two threads that start together.
template <class A, class B>
void atOnce(int round, A a, B b) {
    std::atomic<int> ready{0};
    auto together = [&ready](auto& step, int r) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        step(r);
    };
    std::thread ta([&] { together(a, round); });
    std::thread tb([&] { together(b, round); });
    ta.join();
    tb.join();
}

// Two desks settle the same unknown order from the same verified query at
// the same moment: one settles it, the other is told it was settled already.
TEST_F(SharedJournal, TwoConsolesSettlingOneOrderSettleItOnce) {
    auto a = open("desk-a");
    auto b = open("desk-b");
    ASSERT_TRUE(a && b);
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const std::string request = "S" + std::to_string(round);
        const journal::Begun o = a->BeginNow(order(request));
        ASSERT_FALSE(o.err) << *o.err;
        ASSERT_FALSE(a->EndNow(o.id, ending(State::unknown, "error", Reason::transport_lost)));
        const journal::Begun q = b->BeginNow(query(request));
        ASSERT_FALSE(q.err) << *q.err;
        ASSERT_FALSE(b->EndNow(q.id, ending(State::answered, "success", Reason::verified, true,
                                            query_answer(request, "SUCCESS", "0000", "G" + request))));
        journal::SettleRefusal got[2];
        atOnce(
            round, [&](int) { got[0] = a->SettleNow(o.id, q.id); }, [&](int) { got[1] = b->SettleNow(o.id, q.id); });
        ASSERT_NE(got[0].why.empty(), got[1].why.empty())
            << "round " << round << ": \"" << got[0].why << "\" / \"" << got[1].why << "\"";
        const std::string& refused = got[0].why.empty() ? got[1].why : got[0].why;
        EXPECT_NE(refused.find("was settled already, by query #" + std::to_string(q.id)), std::string::npos) << refused;
    }
    journal::Filter settled;
    settled.kind = "order";
    settled.outcome = "success";
    std::int64_t total = 0;
    ASSERT_FALSE(journal::CountRows(setting_, settled, total));
    EXPECT_EQ(total, kRounds);
}

// Two desks confirm the same payout file at the same moment: one run is made,
// and the other desk is shown it as the earlier run from that file.
TEST_F(SharedJournal, TwoConsolesConfirmingOneFileMakeOneRun) {
    auto a = open("desk-a");
    auto b = open("desk-b");
    ASSERT_TRUE(a && b);
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        const journal::NewRun run = payoutRun("F" + std::to_string(round) + "-", 3, "file" + std::to_string(round));
        journal::RunCreated got[2];
        atOnce(
            round, [&](int) { got[0] = journal::CreateRunNow(*a, run); },
            [&](int) { got[1] = journal::CreateRunNow(*b, run); });
        ASSERT_FALSE(got[0].err) << *got[0].err;
        ASSERT_FALSE(got[1].err) << *got[1].err;
        ASSERT_NE(got[0].id > 0, got[1].id > 0) << "round " << round << ": runs " << got[0].id << " and " << got[1].id;
        const journal::RunCreated& made = got[0].id > 0 ? got[0] : got[1];
        const journal::RunCreated& not_made = got[0].id > 0 ? got[1] : got[0];
        ASSERT_TRUE(not_made.earlier) << "round " << round;
        EXPECT_EQ(not_made.earlier->id, made.id);
    }
    std::vector<journal::RunFacts> runs;
    ASSERT_FALSE(journal::ReadRuns(setting_, runs));
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kRounds));
}

// A begin, tried again every 100 ms until it is made or 10 s have passed.
journal::Begun beginWithin10s(journal::Journal& j, const std::string& request) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    journal::Begun b;
    do {
        b = j.BeginNow(order(request));
        if (b.err) std::this_thread::sleep_for(100ms);
    } while (b.err && std::chrono::steady_clock::now() < until);
    return b;
}

// The server stopped under a running console and started again: while it is
// gone every begin is refused (no row, nothing may be sent) and the journal
// and its readers say why, without the password; once it is back the
// console and its readers connect again by themselves, and every begin it
// reported made is a row in flight.
TEST(SharedJournalServer, GoneBeginsAreRefusedAndOnceBackTheyAreMadeAgain) {
    if (!havePostgres()) GTEST_SKIP() << "PostgreSQL 15 is not installed; ./run installs it";
    support::PgCluster cluster;  // its own: this test stops it
    const std::string setting = cluster.uri();
    std::string why;
    auto j = journal::Journal::Open(setting, why, journal::Author{"desk-a", journal::new_instance()});
    ASSERT_TRUE(j) << why;
    const journal::Begun before = j->BeginNow(order("BEFORE"));
    ASSERT_FALSE(before.err) << *before.err;
    EXPECT_EQ(j->problem(), "");
    auto keepReaders = [&] {
        // Readers at once, whose connections are kept for the next reads.
        journal::OrderLookup lookups[] = {journal::OrderLookup(setting), journal::OrderLookup(setting),
                                          journal::OrderLookup(setting)};
        for (auto& l : lookups) EXPECT_TRUE(l.holds("M1", "BEFORE"));
    };
    auto readsAgain = [&](std::int64_t id, const char* when) {
        for (int i = 0; i < 3; ++i) {
            journal::Rows rows;
            const base::Error err = journal::ReadRow(setting, id, rows);
            ASSERT_FALSE(err) << "read " << i << " " << when << ": " << *err;
            EXPECT_EQ(cell(rows, "state"), "sending") << when;
        }
    };

    // An idle console finds the server gone by itself, and back again.
    auto problemWithin = [&](bool shown, std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (j->problem().empty() == shown && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        return j->problem();
    };
    cluster.StopServer();
    EXPECT_NE(problemWithin(true, 8s), "") << "an idle console never showed its server gone";
    cluster.StartServer();
    EXPECT_EQ(problemWithin(false, 8s), "") << "an idle console never saw its server back";

    // The first to meet the server gone is an idle console's begin.
    const journal::Begun ended_later = j->BeginNow(order("ENDED"));
    ASSERT_FALSE(ended_later.err) << *ended_later.err;
    keepReaders();
    cluster.StopServer();
    const journal::Begun gone = j->BeginNow(order("GONE"));
    ASSERT_TRUE(gone.err) << "begun while the server was stopped: row " << gone.id;
    EXPECT_EQ(gone.id, 0);
    EXPECT_NE(gone.err->find("the journal's database cannot be reached"), std::string::npos) << *gone.err;
    EXPECT_EQ(gone.err->find(cluster.password()), std::string::npos) << *gone.err;
    EXPECT_NE(j->problem(), "") << "a begin was refused for the server's loss, and the journal shows no problem";
    EXPECT_EQ(j->problem().find(cluster.password()), std::string::npos) << j->problem();
    journal::Rows rows;
    const base::Error unread = journal::ReadRow(setting, before.id, rows);
    ASSERT_TRUE(unread) << "a row read from a stopped server";
    EXPECT_EQ(unread->find(cluster.password()), std::string::npos) << *unread;
    // An order that ended meanwhile: its ending is kept, and written once the server is back.
    const base::Error kept =
        j->EndNow(ended_later.id, ending(State::answered, "success", Reason::verified, true, R"({"k":1})"));
    ASSERT_TRUE(kept) << "an ending written to a stopped server";
    EXPECT_NE(kept->find("kept and retried"), std::string::npos) << *kept;
    EXPECT_EQ(j->waiting_endings(), 1u);
    std::this_thread::sleep_for(1500ms);  // the writer tries to connect meanwhile, and cannot
    EXPECT_NE(j->problem(), "");
    EXPECT_TRUE(j->BeginNow(order("GONE")).err);
    cluster.StartServer();
    const journal::Begun back = beginWithin10s(*j, "BACK");
    ASSERT_FALSE(back.err) << "still refused 10 s after the server came back: " << *back.err;
    EXPECT_EQ(j->problem(), "");
    EXPECT_EQ(j->waiting_endings(), 0u);
    readsAgain(back.id, "after the server came back");
    const journal::Rows ended_row = [&] {
        journal::Rows r;
        EXPECT_FALSE(journal::ReadRow(setting, ended_later.id, r));
        return r;
    }();
    EXPECT_EQ(cell(ended_row, "state"), "answered");
    EXPECT_EQ(cell(ended_row, "answer"), R"({"k":1})");

    // Then the server stopped while begins keep coming, each order once, from a thread of their own.
    struct Tried {
        std::string request_id;
        journal::Begun begun;
    };
    std::vector<Tried> tried;
    std::atomic<bool> stop{false};
    keepReaders();
    std::thread beginner([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string request = "T" + std::to_string(i);
            tried.push_back({request, j->BeginNow(order(request))});
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(200ms);
    cluster.StopServer();
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(j->problem(), "");
    cluster.StartServer();
    const journal::Begun again = beginWithin10s(*j, "AGAIN");
    ASSERT_FALSE(again.err) << "still refused 10 s after the server came back: " << *again.err;
    std::this_thread::sleep_for(200ms);
    stop = true;
    beginner.join();
    EXPECT_EQ(j->problem(), "");
    readsAgain(again.id, "after the second start");

    // What each begin reported is what the journal holds.
    std::map<std::string, std::string> states;
    for (const auto& r : support::journalRows(setting)) states[r.at("request_id")] = r.at("state");
    int made = 0, refused = 0;
    for (const Tried& t : tried) {
        if (!t.begun.err) {
            ++made;
            EXPECT_EQ(states[t.request_id], "sending") << t.request_id << " was reported begun";
        } else {
            ++refused;
            EXPECT_EQ(t.begun.id, 0) << t.request_id;
            EXPECT_NE(states[t.request_id], "sending") << t.request_id << " was refused: " << *t.begun.err;
        }
    }
    EXPECT_GT(made, 0);
    EXPECT_GT(refused, 0) << "no begin was tried while the server was stopped";
    EXPECT_EQ(states["BEFORE"], "sending");
    EXPECT_EQ(states.count("GONE"), 0u);
    RecordProperty("begins_made", made);
    RecordProperty("begins_refused", refused);
}

// The writer's connection cut by the server as a begin commits: the commit
// may have been made while its answer was lost, so the begin is refused
// (nothing is sent), and once the writer is connected again that row is
// made "not sent", not left in flight to block the order's id. A commit
// made to wait (for a standby that never answers) holds the begin there.
TEST(SharedJournalServer, ABeginWhoseCommitWasCutOffIsRefusedAndItsRowIsNotSent) {
    if (!havePostgres()) GTEST_SKIP() << "PostgreSQL 15 is not installed; ./run installs it";
    support::PgCluster cluster;  // its own: this test changes the server's settings
    const std::string setting = cluster.uri();
    std::string why;
    auto j = journal::Journal::Open(setting, why, journal::Author{"desk-a", journal::new_instance()});
    ASSERT_TRUE(j) << why;
    auto standby = [&](const char* names) {
        cluster.Psql("postgres", std::string("ALTER SYSTEM SET synchronous_standby_names = '") + names + "'");
        cluster.Psql("postgres", "SELECT pg_reload_conf()");
    };
    auto waitingPid = [&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string pid;
        while (pid.empty() && std::chrono::steady_clock::now() < until) {
            pid = cluster.Psql("postgres", "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
            if (pid.empty()) std::this_thread::sleep_for(50ms);
        }
        return pid;
    };

    standby("nobody");
    journal::Begun cut;
    std::thread begin([&] { cut = j->BeginNow(order("CUT")); });
    const std::string pid = waitingPid();
    if (!pid.empty()) cluster.Psql("postgres", "SELECT pg_terminate_backend(" + pid + ")");
    begin.join();
    standby("");
    ASSERT_FALSE(pid.empty()) << "the begin's commit never waited";
    ASSERT_TRUE(cut.err) << "a begin whose commit's outcome was lost was reported made: row " << cut.id;
    EXPECT_EQ(cut.id, 0);

    // The next begin of the same order finds the writer connected again and the id free.
    const journal::Begun again = j->BeginNow(order("CUT"));
    ASSERT_FALSE(again.err) << *again.err;
    EXPECT_EQ(j->problem(), "");
    std::vector<std::string> states;
    for (const auto& r : support::journalRows(setting)) states.push_back(r.at("request_id") + " " + r.at("state"));
    EXPECT_EQ(states, (std::vector<std::string>{"CUT not sent", "CUT sending"}));
    const std::vector<support::JournalRow> rows = support::journalRows(setting);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].at("errors").find("nothing was sent"), std::string::npos) << rows[0].at("errors");
    EXPECT_EQ(rows[1].at("id"), std::to_string(again.id));

    // A payout row whose begin's commit was cut off goes back to the queue
    // (nothing of it was sent), as on a file, and is sent by the next begin.
    const journal::RunCreated made = journal::CreateRunNow(*j, payoutRun("CR", 1));
    ASSERT_FALSE(made.err) << *made.err;
    std::vector<journal::RunRow> queued;
    ASSERT_FALSE(journal::ReadQueuedRows(setting, made.id, queued));
    ASSERT_EQ(queued.size(), 1u);
    standby("nobody");
    journal::Begun cutRow;
    std::thread beginRow([&] { cutRow = j->BeginNow(orderFor(queued[0])); });
    const std::string rowPid = waitingPid();
    if (!rowPid.empty()) cluster.Psql("postgres", "SELECT pg_terminate_backend(" + rowPid + ")");
    beginRow.join();
    standby("");
    ASSERT_FALSE(rowPid.empty()) << "the payout row's begin never waited";
    ASSERT_TRUE(cutRow.err);
    const journal::Begun sent = j->BeginNow(orderFor(queued[0]));
    ASSERT_FALSE(sent.err) << *sent.err;
    std::vector<journal::RunRow> left;
    ASSERT_FALSE(journal::ReadQueuedRows(setting, made.id, left));
    EXPECT_TRUE(left.empty());
    std::vector<journal::RunRowView> views;
    ASSERT_FALSE(journal::ReadRunRows(setting, made.id, journal::RunRowFilter{}, views));
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(views[0].operation_id, sent.id);
    EXPECT_EQ(views[0].outcome, "sending");
}

#endif

}  // namespace
