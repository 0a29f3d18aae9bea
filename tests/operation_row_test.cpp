// The operation's row guard against a real journal: a failure raised at any
// point of an operation's steps ends its row once, with the state and reason
// known at that point, and goes on unchanged to the request boundary.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/abandon.h"
#include "gomod/operation_row.h"
#include "journal/journal.h"
#include "support/capture_fd.h"
#include "support/files.h"
#include "support/journal_rows.h"
#include "support/run_on_loop.h"

namespace {

using boost::asio::awaitable;

journal::Entry order_entry() {
    journal::Entry e;
    e.kind = "order";
    e.merchant_id = "M1";
    e.partner_id = "P1";
    e.request_id = "R1";
    e.sign_string = "100.00#CNY#M1#";
    return e;
}

struct Case {
    const char* name;
    // What the steps do before the failure, as the operation's steps would.
    std::function<awaitable<void>(gomod::OperationRow&)> before;
    std::string state, reason, verdict, raw_answer;
};

class OperationRowTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        std::string why;
        journal = journal::Journal::Open(dir.file("journal.db"), why);
        ASSERT_TRUE(journal) << why;
    }
    support::TempDir dir;
    std::unique_ptr<journal::Journal> journal;
};

TEST_P(OperationRowTest, AFailureEndsTheRowOnceAndGoesOn) {
    const Case& c = GetParam();
    support::CaptureFd err(2);
    const std::string errors = "err: the console's line\n";
    bool passed_on = false;
    std::int64_t named = -1;  // the row the answer was told of, once it had ended
    std::string named_reason;
    try {
        support::runOnLoop([&]() -> awaitable<void> {
            gomod::OperationRow row(journal.get(), order_entry());
            co_await row.guard(
                errors,
                [&]() -> awaitable<void> {
                    co_await c.before(row);
                    base::abandon("the step failed", base::kAnswerFailure);
                },
                [&] {
                    named = row.id();
                    named_reason = journal::to_string(row.ending().reason);
                });
        });
    } catch (const base::RequestAbandoned& e) {
        passed_on = std::string(e.what()) == "the step failed" && e.kind == base::kAnswerFailure;
    }
    EXPECT_TRUE(passed_on);
    const auto rows = support::journalRows(dir.file("journal.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("state"), c.state);
    EXPECT_EQ(rows[0].at("reason"), c.reason);
    EXPECT_EQ(std::to_string(named), rows[0].at("id"));
    EXPECT_EQ(named_reason, c.reason);
    EXPECT_EQ(rows[0].at("verdict"), c.verdict);
    EXPECT_EQ(rows[0].at("raw_answer"), c.raw_answer);
    EXPECT_NE(rows[0].at("ended_at"), "<null>");
    // The errors the console showed, then the failure; an ended row keeps its own.
    EXPECT_EQ(rows[0].at("errors"), c.state == "answered" ? std::string("<null>") : errors + "the step failed\n");
    EXPECT_EQ(err.text(), "");  // every write of the row succeeded
}

awaitable<void> nothing(gomod::OperationRow&) { co_return; }

awaitable<void> unsendable(gomod::OperationRow& row) {
    row.ending().state = journal::State::not_sent;
    row.ending().reason = journal::Reason::not_sendable;
    co_return;
}

awaitable<void> begun(gomod::OperationRow& row) { EXPECT_TRUE(co_await row.begin()); }

awaitable<void> replied(gomod::OperationRow& row, long status, journal::Reason reason) {
    EXPECT_TRUE(co_await row.begin());
    row.ending().state = journal::State::unknown;
    row.ending().reason = reason;
    row.ending().http_status = status;
    row.ending().raw_answer = "<html>down</html>";
}

awaitable<void> answered(gomod::OperationRow& row) {
    EXPECT_TRUE(co_await row.begin());
    row.ending().state = journal::State::answered;
    row.ending().reason = journal::Reason::verified;
    row.ending().verdict = "success";
    co_await row.end("");
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, OperationRowTest,
    ::testing::Values(
        // Prepared and sealing: nothing has left, the row is written in one piece.
        Case{"Seal", nothing, "not sent", "abandoned", "", "<null>"},
        Case{"SendNotSendable", unsendable, "not sent", "not sendable", "", "<null>"},
        // Durable and sending: the gateway may have acted.
        Case{"SendBegun", begun, "unknown", "abandoned", "", "<null>"},
        Case{"OpenAfterReply", [](gomod::OperationRow& r) { return replied(r, 200, journal::Reason::none); }, "unknown",
             "abandoned", "", "<html>down</html>"},
        Case{"OpenAfterHttpError", [](gomod::OperationRow& r) { return replied(r, 500, journal::Reason::http_error); },
             "unknown", "http error", "", "<html>down</html>"},
        // Answered and ended: the failure leaves the ended row as it is.
        Case{"Answer", answered, "answered", "verified", "success", "<null>"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Without a failure the guard writes nothing itself; without a journal it writes nowhere.
TEST(OperationRow, OnlyAFailureOrAnEndWritesAndNoJournalIsNoRow) {
    support::TempDir dir;
    std::string why;
    auto journal = journal::Journal::Open(dir.file("journal.db"), why);
    ASSERT_TRUE(journal) << why;
    support::runOnLoop([&]() -> awaitable<void> {
        gomod::OperationRow row(journal.get(), order_entry());
        bool named = false;
        co_await row.guard(
            "", []() -> awaitable<void> { co_return; }, [&] { named = true; });
        EXPECT_FALSE(named);  // only a failure names the row: the steps' answer does otherwise
        gomod::OperationRow none(nullptr, order_entry());
        EXPECT_TRUE(co_await none.begin());
        co_await none.end("");
        EXPECT_EQ(none.id(), 0);
    });
    EXPECT_TRUE(support::journalRows(dir.file("journal.db")).empty());
}

}  // namespace
