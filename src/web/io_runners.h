#pragma once
// The threads that serve connections: one event loop per core, each normally
// run by one thread, so a request is read, handled and answered on one thread
// with no hand-offs. Handlers run inline inside a BusyScope; a monitor thread
// watches every loop, and when all the threads of a loop have been busy in a
// handler for more than a moment (a slow disk, a client that does not read),
// it lends that loop another thread, so no handler stalls the other
// connections of its loop for longer than that moment.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace web {

class IoRunners {
public:
    // How long every thread of a loop may be busy before the loop gets another.
    static constexpr std::chrono::microseconds kHandoffAfter{1000};

    explicit IoRunners(unsigned loops);
    ~IoRunners();
    IoRunners(const IoRunners&) = delete;
    IoRunners& operator=(const IoRunners&) = delete;

    size_t size() const { return loops_.size(); }
    boost::asio::io_context& loop(size_t i);
    // Loops in turn, for spreading new connections.
    boost::asio::io_context& next();

    // Runs every loop until stop(); the calling thread runs the first loop.
    void run();
    void stop();

private:
    struct Runner;
    struct Loop;
    friend class BusyScope;

    void run_loop(Loop& loop, bool primary);
    void monitor();
    void lend_thread(Loop& loop);

    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stopping_{false};

    std::mutex threads_mutex_;
    std::list<std::thread> threads_;  // the loops' own threads
    std::condition_variable lent_done_;
    size_t lent_live_ = 0;            // lent threads still running (guarded by threads_mutex_)
    std::thread monitor_;
    std::mutex monitor_mutex_;
    std::condition_variable monitor_wake_;
};

// Marks the calling loop thread busy for its lifetime (a handler running inline).
// Outside a loop thread it does nothing.
class BusyScope {
public:
    BusyScope();
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

}  // namespace web
