// The journal's writer commits the begins and ends that wait for it
// together: fewer synced commits than rows, each row committed (another
// connection sees it) when its Begin or End returns, the refusal of an order
// still being sent exact inside one commit, and a commit that fails failing
// every begin in it. A second connection holding the file's write lock keeps
// the writer waiting while the rows queue behind it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "support/files.h"
#include "support/journal_rows.h"

namespace {

using namespace std::chrono_literals;

journal::Entry order(const std::string& request) {
    return journal::Entry{"order", "M1", "P1", request, "R9", "100.00", "CNY", "s#", "{}", 0};
}

journal::Ending answered() {
    journal::Ending e;
    e.state = journal::State::answered;
    e.verdict = "success";
    e.reason = journal::Reason::verified;
    e.verified = true;
    e.answer = "{}";
    return e;
}

class JournalWriter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        journal = journal::Journal::Open(path(), why);
        ASSERT_TRUE(journal) << why;
        ASSERT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(other); }

    std::string path() const { return dir.file("journal.db"); }

    // The row's state as a connection of its own reads it now ("" when absent).
    std::string stateSeenElsewhere(std::int64_t id) const {
        sqlite3* db = nullptr;
        std::string state;
        if (sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, "SELECT state FROM operations WHERE id = ?1", -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, id);
            if (sqlite3_step(st) == SQLITE_ROW) state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return state;
    }

    void lock() { ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); }
    void unlock() { ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); }

    // Runs each job on a thread of its own while the writer is held: one
    // begin first, which the writer takes alone and waits on the lock with,
    // then the jobs, which queue behind it, then the lock goes.
    void whileTheWriterWaits(const std::vector<std::function<void()>>& jobs) {
        lock();
        std::thread first([this] { EXPECT_FALSE(journal->BeginNow(order("first")).err); });
        std::this_thread::sleep_for(100ms);  // the writer has taken it and waits on the lock
        std::atomic<std::size_t> started{0};
        std::vector<std::thread> threads;
        for (const auto& job : jobs)
            threads.emplace_back([&started, &job] {
                ++started;
                job();
            });
        while (started.load() < jobs.size()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);  // each has posted its row
        unlock();
        first.join();
        for (std::thread& t : threads) t.join();
    }

    support::TempDir dir;
    std::unique_ptr<journal::Journal> journal;
    sqlite3* other = nullptr;  // another program's connection to the same file
};

TEST_F(JournalWriter, BeginsAtOnceShareACommitAndEachRowIsCommittedWhenItsBeginReturns) {
    constexpr int kBegins = 8;
    std::vector<journal::Begun> begun(kBegins);
    std::vector<std::string> seen(kBegins);
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < kBegins; ++i)
        jobs.emplace_back([&, i] {
            begun[i] = journal->BeginNow(order("R" + std::to_string(i)));
            if (!begun[i].err) seen[i] = stateSeenElsewhere(begun[i].id);
        });
    const std::uint64_t before = journal->row_commits();
    whileTheWriterWaits(jobs);
    const std::uint64_t commits = journal->row_commits() - before;
    for (int i = 0; i < kBegins; ++i) {
        ASSERT_FALSE(begun[i].err) << i << ": " << *begun[i].err;
        EXPECT_EQ(seen[i], "sending") << "row " << begun[i].id << " not committed when its begin returned";
    }
    EXPECT_EQ(commits, 2u) << "the first begin alone, then the " << kBegins << " that waited";
    EXPECT_EQ(support::journalRows(path()).size(), static_cast<std::size_t>(kBegins) + 1);
}

TEST_F(JournalWriter, EndsAtOnceShareACommitAndEachIsCommittedWhenItsEndReturns) {
    constexpr int kEnds = 8;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kEnds; ++i) {
        const journal::Begun b = journal->BeginNow(order("E" + std::to_string(i)));
        ASSERT_FALSE(b.err) << *b.err;
        ids.push_back(b.id);
    }
    std::vector<base::Error> errs(kEnds);
    std::vector<std::string> seen(kEnds);
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < kEnds; ++i)
        jobs.emplace_back([&, i] {
            errs[i] = journal->EndNow(ids[i], answered());
            seen[i] = stateSeenElsewhere(ids[i]);
        });
    const std::uint64_t before = journal->row_commits();
    whileTheWriterWaits(jobs);
    for (int i = 0; i < kEnds; ++i) {
        EXPECT_FALSE(errs[i]) << *errs[i];
        EXPECT_EQ(seen[i], "answered") << "row " << ids[i];
    }
    EXPECT_EQ(journal->row_commits() - before, 2u);
    EXPECT_EQ(journal->waiting_endings(), 0u);
}

// Two begins of one order in the same commit: the one that came first holds
// the ids, the other is refused naming its row, and an unrelated begin
// beside them is not touched by the refusal.
TEST_F(JournalWriter, TheSecondBeginOfAnOrderInOneCommitIsRefused) {
    journal::Begun twins[2], other_order;
    std::vector<std::function<void()>> jobs = {
        [&] { twins[0] = journal->BeginNow(order("TWIN")); },
        [&] { twins[1] = journal->BeginNow(order("TWIN")); },
        [&] { other_order = journal->BeginNow(order("ALONE")); },
    };
    const std::uint64_t before = journal->row_commits();
    whileTheWriterWaits(jobs);
    EXPECT_EQ(journal->row_commits() - before, 2u) << "the three in one commit";
    ASSERT_FALSE(other_order.err) << *other_order.err;
    const bool firstWon = !twins[0].err;
    const journal::Begun& won = twins[firstWon ? 0 : 1];
    const journal::Begun& refused = twins[firstWon ? 1 : 0];
    ASSERT_FALSE(won.err) << *won.err;
    ASSERT_TRUE(refused.err) << "both begins of one order got a row";
    EXPECT_EQ(refused.in_flight, won.id);
    EXPECT_EQ(refused.id, 0);
    EXPECT_EQ(*refused.err, "order M1/TWIN is still being sent in row " + std::to_string(won.id));
    const std::vector<support::JournalRow> rows = support::journalRows(path());
    ASSERT_EQ(rows.size(), 3u);  // first, one twin, the other order
    int twinRows = 0;
    for (const auto& r : rows) twinRows += r.at("request_id") == "TWIN" ? 1 : 0;
    EXPECT_EQ(twinRows, 1);
}

// The lock held past the writer's wait: the transaction cannot be made, and
// every begin waiting in it fails with nothing written, so nothing may be
// sent; once the lock goes the journal takes begins again.
TEST_F(JournalWriter, ACommitThatFailsFailsEveryBeginInIt) {
    constexpr int kBegins = 4;
    lock();
    std::vector<journal::Begun> begun(kBegins);
    std::vector<std::thread> threads;
    const std::uint64_t before = journal->row_commits();
    for (int i = 0; i < kBegins; ++i)
        threads.emplace_back([&, i] { begun[i] = journal->BeginNow(order("F" + std::to_string(i))); });
    for (std::thread& t : threads) t.join();  // the writer's wait for the lock (5 s) runs out
    unlock();
    for (int i = 0; i < kBegins; ++i) {
        ASSERT_TRUE(begun[i].err) << i << " begun while another program held the file";
        EXPECT_EQ(begun[i].id, 0);
        EXPECT_NE(begun[i].err->find("locked"), std::string::npos) << *begun[i].err;
    }
    EXPECT_EQ(journal->row_commits(), before);
    EXPECT_TRUE(support::journalRows(path()).empty());
    EXPECT_EQ(journal->in_flight(), 0u);
    const journal::Begun after = journal->BeginNow(order("F0"));
    ASSERT_FALSE(after.err) << *after.err;
    EXPECT_EQ(stateSeenElsewhere(after.id), "sending");
}

}  // namespace
