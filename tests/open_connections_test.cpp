// The table of open connections on its own: which ones are closed to make
// room for new clients, in which order, and which are closed when what
// unfinished requests hold passes the budget.
#include "web/connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Table {
    explicit Table(size_t budget = web::kDefaultRequestBudget) : connections(2, budget) {}
    asio::io_context loop;
    web::OpenConnections connections;
    std::vector<std::shared_ptr<web::Connection>> all;

    // A connection whose last byte moved at `progress` (any unit: only the order counts).
    std::shared_ptr<web::Connection> open(std::int64_t progress, bool idle) {
        tcp::socket s(loop);
        s.open(tcp::v4());
        auto c = std::make_shared<web::Connection>(std::move(s), all.size() % 2);
        c->progress = progress;
        c->idle = idle;
        connections.enter(c);
        all.push_back(c);
        return c;
    }
    // Runs the closes that were posted.
    void settle() {
        loop.restart();
        loop.poll();
    }
    std::vector<size_t> closed() const {
        std::vector<size_t> out;
        for (size_t i = 0; i < all.size(); ++i)
            if (!all[i]->sock.is_open()) out.push_back(i);
        return out;
    }
};

using Closed = std::vector<size_t>;

TEST(OpenConnections, IdleOnesFirstThenTheOldestProgressAndNeverOneAtWork) {
    Table t;
    t.open(50, false);                 // 0: part-way into a request, or an answer its client does not read
    t.open(10, false);                 // 1: the same, quiet for longer
    t.open(90, true);                  // 2: idle
    t.open(5, false)->working = true;  // 3: an operation in flight, the oldest of all
    t.open(70, true);                  // 4: idle, quiet for longer than 2
    t.open(30, false);                 // 5

    EXPECT_EQ(t.connections.evict(3), 3u);
    t.settle();
    EXPECT_EQ(t.closed(), (Closed{1, 2, 4}));
    for (size_t i : {1, 2, 4}) EXPECT_TRUE(t.all[i]->evicted) << i;

    EXPECT_EQ(t.connections.evict(10), 2u);
    t.settle();
    EXPECT_EQ(t.closed(), (Closed{0, 1, 2, 4, 5}));
    EXPECT_EQ(t.connections.evict(10), 0u) << "the operation in flight stays";
    EXPECT_TRUE(t.all[3]->sock.is_open());
}

TEST(OpenConnections, OneThatStartsWorkingBeforeItsCloseRunsStaysAndCanBeChosenAgain) {
    Table t;
    auto c = t.open(1, false);
    EXPECT_EQ(t.connections.evict(1), 1u);
    c->working = true;  // its handler started before the close reached its loop
    t.settle();
    EXPECT_TRUE(c->sock.is_open());
    EXPECT_FALSE(c->evicted);
    c->working = false;
    EXPECT_EQ(t.connections.evict(1), 1u) << "back in the table";
    t.settle();
    EXPECT_FALSE(c->sock.is_open());
}

TEST(OpenConnections, GoneOnesAreSkippedAndLeavingTakesOneOut) {
    Table t;
    auto gone = t.open(1, true);
    auto left = t.open(2, true);
    auto stays = t.open(3, true);
    t.all.clear();
    gone.reset();  // ended while listed
    t.connections.leave(*left);
    EXPECT_EQ(t.connections.evict(5), 1u);
    t.settle();
    EXPECT_FALSE(stays->sock.is_open());
    EXPECT_TRUE(left->sock.is_open());
}

TEST(OpenConnections, PastTheBudgetTheOldestHoldersAreClosedUntilTheRestFit) {
    Table t(1000);
    auto a = t.open(10, false);
    auto b = t.open(20, false);
    auto idle = t.open(5, true);   // holds nothing: closing it would free nothing
    auto busy = t.open(1, false);  // its request is read and its operation runs
    auto c = t.open(30, false);
    busy->working = true;
    t.connections.hold(*busy, 300);  // what it held before its handler started
    t.connections.hold(*a, 300);
    t.connections.hold(*b, 300);
    t.settle();
    EXPECT_EQ(t.closed(), Closed{});
    EXPECT_EQ(t.connections.held_in_all(), 900u);

    t.connections.hold(*c, 500);  // 1,400 in all: a and b go, busy and idle stay
    EXPECT_EQ(t.connections.held_in_all(), 800u);
    // Bytes that reach a chosen one before its close runs count no more:
    // they would make room again, at the cost of the next in line.
    t.connections.hold(*a, 600);
    EXPECT_EQ(t.connections.held_in_all(), 800u);
    t.settle();
    EXPECT_EQ(t.closed(), (Closed{0, 1}));
    EXPECT_EQ(t.connections.held_in_all(), 800u);
    EXPECT_TRUE(a->evicted && b->evicted);

    // The one that passes the budget is itself among the candidates.
    t.connections.hold(*c, 800);  // 1,100: c is the only holder that may go
    t.settle();
    EXPECT_EQ(t.closed(), (Closed{0, 1, 4}));
    EXPECT_EQ(t.connections.held_in_all(), 300u);

    // What a connection held is let go of when it ends, and only once.
    t.connections.leave(*a);
    t.connections.leave(*c);
    t.connections.hold(*busy, 0);
    EXPECT_EQ(t.connections.held_in_all(), 0u);
}

}  // namespace
