// The lists of connections waiting for a request head, on their own: which
// ones are closed to make room, in which order, after many requests have
// entered and left (their list nodes are reused from request to request).
#include "web/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Lists {
    asio::io_context loop;
    web::WaitingConnections waiting{2};

    std::shared_ptr<web::Connection> open(size_t shard) {
        tcp::socket s(loop);
        s.open(tcp::v4());
        auto c = std::make_shared<web::Connection>(std::move(s), shard);
        return c;
    }
    // Each entry a little later than the one before, on any clock's resolution.
    void enter(const std::shared_ptr<web::Connection>& c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c->waiting_head = true;
        waiting.enter(c);
    }
    void leave(web::Connection& c) {
        c.waiting_head = false;
        waiting.leave(c);
    }
    // Runs the closes that eviction posted.
    void settle() {
        loop.restart();
        loop.poll();
    }
};

TEST(WaitingConnections, TheLongestWaitingAreClosedFirstAfterManyRequests) {
    Lists l;
    std::vector<std::shared_ptr<web::Connection>> c;
    for (size_t i = 0; i < 6; ++i) c.push_back(l.open(i % 2));
    // Many requests on each: enter to wait for a head, leave as it arrives.
    for (int round = 0; round < 200; ++round)
        for (auto& conn : c) {
            conn->waiting_head = true;
            l.waiting.enter(conn);
            l.leave(*conn);
        }
    // Now 3, 0, 5 wait in that order; 1 waits and enters again (to the back);
    // 2 and 4 are being served.
    l.enter(c[3]);
    l.enter(c[1]);
    l.enter(c[0]);
    l.enter(c[5]);
    l.enter(c[1]);

    EXPECT_EQ(l.waiting.evict(2), 2u);
    l.settle();
    EXPECT_FALSE(c[3]->sock.is_open());
    EXPECT_FALSE(c[0]->sock.is_open());
    for (size_t i : {1, 2, 4, 5}) EXPECT_TRUE(c[i]->sock.is_open()) << i;

    // What is left: 5, then 1; those being served are never on a list.
    EXPECT_EQ(l.waiting.evict(10), 2u);
    l.settle();
    EXPECT_FALSE(c[5]->sock.is_open());
    EXPECT_FALSE(c[1]->sock.is_open());
    EXPECT_TRUE(c[2]->sock.is_open());
    EXPECT_TRUE(c[4]->sock.is_open());
    EXPECT_EQ(l.waiting.evict(10), 0u);
}

TEST(WaitingConnections, IdleOnesGoBeforeThosePartWayIntoAHeadAndGoneOnesAreSkipped) {
    Lists l;
    auto started = l.open(0);
    auto idle = l.open(1);
    auto gone = l.open(0);
    for (int round = 0; round < 100; ++round) {  // its list node reused each time
        gone->waiting_head = true;
        l.waiting.enter(gone);
        l.leave(*gone);
    }
    l.enter(started);
    started->head_begun = true;  // bytes of its next request have arrived
    l.enter(gone);
    l.enter(idle);
    gone.reset();  // the connection ended while listed

    EXPECT_EQ(l.waiting.evict(1), 1u);
    l.settle();
    EXPECT_FALSE(idle->sock.is_open());
    EXPECT_TRUE(started->sock.is_open());

    // A connection whose head arrived after the eviction chose it is not closed.
    EXPECT_EQ(l.waiting.evict(1), 1u);
    started->waiting_head = false;
    l.settle();
    EXPECT_TRUE(started->sock.is_open());
    EXPECT_EQ(l.waiting.evict(1), 0u);
}

}  // namespace
