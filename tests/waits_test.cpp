// The two waiting steps: work on the CPU pool and completions from another
// thread both resume the coroutine on its own event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/abandon.h"
#include "base/waits.h"
#include "support/run_on_loop.h"

namespace asio = boost::asio;

using support::runOnLoop;

TEST(Waits, CpuPoolWorkRunsElsewhereAndResumesOnTheLoopThread) {
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id worker, resumed;
    int got = 0;
    runOnLoop([&]() -> asio::awaitable<void> {
        got = co_await base::on_cpu_pool([&] {
            worker = std::this_thread::get_id();
            return 42;
        });
        resumed = std::this_thread::get_id();
    });
    EXPECT_EQ(got, 42);
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(resumed, loop_thread);
}

TEST(Waits, AnAbandonmentOnThePoolReachesTheHandler) {
    std::string caught;
    runOnLoop([&]() -> asio::awaitable<void> {
        try {
            co_await base::on_cpu_pool([] { base::abandon("key store refused"); });
        } catch (const base::RequestAbandoned& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ(caught, "key store refused");
}

TEST(Waits, ACompletionFromAnotherThreadResumesOnTheLoopThread) {
    const auto loop_thread = std::this_thread::get_id();
    std::thread other;
    std::thread::id resumed;
    std::string got;
    runOnLoop([&]() -> asio::awaitable<void> {
        got = co_await base::await_completion<std::string>([&](std::function<void(std::string)> done) {
            other = std::thread([done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                done("answer");
            });
        });
        resumed = std::this_thread::get_id();
    });
    other.join();
    EXPECT_EQ(got, "answer");
    EXPECT_EQ(resumed, loop_thread);
}

TEST(Waits, AWaitingHandlerLeavesItsLoopFreeForOthers) {
    // While one coroutine waits on a slow completion, a second one on the
    // same single-threaded loop runs to its end.
    // The slow completion comes only once the quick one has ended: were the
    // loop held by the wait, the quick one could not end, and the slow one
    // would come after ten seconds with the quick one still missing.
    asio::io_context loop;
    std::thread slow;
    std::promise<void> quick_ended;
    std::vector<std::string> order;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await base::await_completion<bool>([&](std::function<void(bool)> done) {
                slow = std::thread([done, ended = quick_ended.get_future()] {
                    done(ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
                });
            });
            order.push_back("slow");
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await base::on_cpu_pool([] { return 0; });
            order.push_back("quick");
            quick_ended.set_value();
        },
        asio::detached);
    loop.run();
    base::wait_for_hand_backs();  // before the loop goes
    slow.join();
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "slow"}));
}
