// Settling replaces an order's unknown outcome with the one a verified query
// gives it, and every view of the history (list, filter, totals, CSV, detail)
// reads that outcome; the gateway's order id goes onto the order's row. An
// answer that says nothing for certain settles nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "gomod/history_writers.h"
#include "journal/journal.h"
#include "support/files.h"
#include "support/journal_downgrade.h"
#include "support/journal_rows.h"

namespace {

class SettledOutcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        journal = journal::Journal::Open(path(), why);
        ASSERT_TRUE(journal) << why;
    }
    std::string path() const { return dir.file("journal.db"); }
    support::JournalRow row(std::int64_t id) const {
        return support::journalRows(path()).at(static_cast<size_t>(id - 1));
    }

    // A row of `kind` for M1/request, ended in `state` with `answer` (verified when answered).
    std::int64_t add(const char* kind, const char* request, journal::State state, const std::string& answer,
                     const char* verdict = "", const char* amount = "") {
        const journal::Begun b =
            journal->BeginNow(journal::Entry{kind, "M1", "P1", request, "R9", amount, "CNY", "s#", "{}", 0});
        EXPECT_FALSE(b.err);
        journal::Ending e;
        e.state = state;
        e.verdict = verdict;
        e.answer = answer;
        e.reason = state == journal::State::answered ? journal::Reason::verified : journal::Reason::transport_lost;
        if (state == journal::State::answered) e.verified = true;
        EXPECT_FALSE(journal->EndNow(b.id, e));
        return b.id;
    }
    std::string list(const std::string& query) {
        base::Error err;
        const journal::Filter f = gomod::ParseFilter(query, err);
        EXPECT_FALSE(err) << *err;
        const base::TextResult r = gomod::ListJson(path(), f);
        EXPECT_FALSE(r.err);
        return r.value;
    }

    support::TempDir dir;
    std::unique_ptr<journal::Journal> journal;
};

std::string query_answer(const std::string& request, const std::string& status, const std::string& code,
                         const std::string& order) {
    std::string a = R"({"merchantId":"M1","requestId":")" + request + R"(","status":")" + status + R"(","code":")" +
                    code + R"(","hmac":"x")";
    if (!order.empty()) a += R"(,"orderId":")" + order + R"(","orderStatus":"SUCCESS")";
    return a + "}";
}

// What each verified query answer makes of an unknown order.
TEST_F(SettledOutcomeTest, EachAnswerSettlesAsItSaysOrNotAtAll) {
    const struct {
        const char* name;
        std::string answer;
        const char* outcome;  // "" when it settles nothing
        const char* order_id;
    } cases[] = {
        {"found", query_answer("R1", "SUCCESS", "0000", "G1"), "success", "G1"},
        {"no such order", query_answer("R2", "FAIL", "ORDER_NOT_FOUND", ""), "not placed", "<null>"},
        {"query refused", query_answer("R3", "FAIL", "INVALID_REQUEST", ""), "", "<null>"},
        {"lower case", query_answer("R4", "success", "0000", "G4"), "", "<null>"},
        {"order status not success",
         R"({"merchantId":"M1","requestId":"R5","status":"SUCCESS","orderId":"G5","orderStatus":"PENDING"})", "",
         "<null>"},
    };
    for (const auto& c : cases) {
        const std::string request = "R" + std::to_string(&c - cases + 1);
        const std::int64_t order = add("order", request.c_str(), journal::State::unknown, "", "", "10.00");
        const std::int64_t query = add("query", request.c_str(), journal::State::answered, c.answer, "success");
        const journal::SettleRefusal r = journal->SettleNow(order, query);
        const support::JournalRow settled = row(order);
        EXPECT_EQ(settled.at("gateway_order_id"), c.order_id) << c.name;
        if (*c.outcome) {
            EXPECT_EQ(r.why, "") << c.name;
            EXPECT_EQ(settled.at("settled_outcome"), c.outcome) << c.name;
        } else {
            EXPECT_NE(r.why.find("does not say for certain how the order ended: it stays unknown"), std::string::npos)
                << c.name << ": " << r.why;
            EXPECT_EQ(settled.at("settled_outcome"), "<null>") << c.name;
            EXPECT_EQ(settled.at("settled_by"), "<null>") << c.name;
        }
    }
    // The list's "unknown" holds only the three it could not settle; "success" and "not placed" the others.
    const std::string unknown = list("kind=order&outcome=unknown");
    EXPECT_NE(unknown.find("\"total\":3"), std::string::npos) << unknown;
    EXPECT_EQ(unknown.find("\"request_id\":\"R1\""), std::string::npos) << unknown;
    const std::string success = list("kind=order&outcome=success");
    EXPECT_NE(success.find("\"total\":1"), std::string::npos) << success;
    EXPECT_NE(success.find("\"settled_at\":\""), std::string::npos) << success;
    const std::string not_placed = list("outcome=not%20placed");
    EXPECT_NE(not_placed.find("\"total\":1"), std::string::npos) << not_placed;
    EXPECT_NE(not_placed.find("\"outcome\":\"not placed\""), std::string::npos) << not_placed;
}

// The day's totals, the CSV and the detail count a settled order by its settled outcome.
TEST_F(SettledOutcomeTest, TotalsCsvAndDetailShowTheSettledOutcome) {
    const std::int64_t answered =
        add("order", "R1", journal::State::answered, query_answer("R1", "SUCCESS", "0000", "G1"), "success", "5.00");
    const std::int64_t lost = add("order", "R2", journal::State::unknown, "", "", "7.50");
    add("order", "R3", journal::State::unknown, "", "", "1.00");
    const std::int64_t query =
        add("query", "R2", journal::State::answered, query_answer("R2", "SUCCESS", "0000", "G2"), "success");
    journal::SettleRefusal refusal;
    ASSERT_EQ(journal->SettleFromQueryNow(query, refusal), 1) << refusal.why;

    const base::TextResult totals = gomod::DayTotalsJson(path(), row(answered).at("day"));
    ASSERT_FALSE(totals.err);
    EXPECT_NE(totals.value.find(R"({"currency":"CNY","outcome":"success","count":2,"amount":"12.50","not_summed":0})"),
              std::string::npos)
        << totals.value;
    EXPECT_NE(totals.value.find(R"({"currency":"CNY","outcome":"unknown","count":1,"amount":"1.00","not_summed":0})"),
              std::string::npos)
        << totals.value;

    bool found = false;
    const base::TextResult detail = gomod::RowJson(path(), lost, found);
    ASSERT_TRUE(found);
    EXPECT_NE(detail.value.find("\"outcome\":\"success\""), std::string::npos) << detail.value;
    EXPECT_NE(detail.value.find("\"gateway_order_id\":\"G2\""), std::string::npos) << detail.value;
    EXPECT_NE(detail.value.find("\"settled_by\":" + std::to_string(query)), std::string::npos) << detail.value;

    base::Error err;
    journal::Filter f = gomod::ParseFilter("kind=order&outcome=success", err);
    bool more = false;
    const base::TextResult csv = gomod::CsvPage(path(), f, more);
    ASSERT_FALSE(csv.err);
    EXPECT_NE(csv.value.find(",R2,"), std::string::npos) << csv.value;
    EXPECT_EQ(csv.value.find(",R3,"), std::string::npos) << csv.value;
    EXPECT_EQ(csv.value.find("unknown"), std::string::npos) << csv.value;  // the one outcome column
}

// A journal written by the console before settled outcomes were kept is
// brought up to date and keeps its rows.
TEST(SettledOutcomeMigration, AVersionOneJournalGainsTheSettledColumns) {
    support::TempDir dir;
    const std::string path = dir.file("journal.db");
    {
        std::string why;
        auto j = journal::Journal::Open(path, why);
        ASSERT_TRUE(j) << why;
        ASSERT_FALSE(j->BeginNow(journal::Entry{"order", "M1", "P1", "R1", "R9", "1.00", "CNY", "s#", "{}", 0}).err);
    }
    // Back to version 1: the tables and columns the later versions add removed.
    support::DowngradeJournal(path, 1);
    EXPECT_EQ(support::journalRows(path).at(0).count("settled_outcome"), 0u);

    std::string why;
    auto j = journal::Journal::Open(path, why);
    ASSERT_TRUE(j) << why;
    const support::JournalRow r = support::journalRows(path).at(0);
    EXPECT_EQ(r.at("request_id"), "R1");
    EXPECT_EQ(r.at("settled_outcome"), "<null>");
    EXPECT_EQ(r.at("settled_code"), "<null>");
}

}  // namespace
