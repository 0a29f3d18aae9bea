#include "web/io_runners.h"

#include <boost/asio/executor_work_guard.hpp>

namespace web {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct IoRunners::Runner {
    // Clock ticks since the epoch when the running handler began; 0 when idle.
    std::atomic<long long> busy_since{0};
};

struct IoRunners::Loop {
    asio::io_context ioc;
    std::mutex mutex;  // guards runners
    std::vector<std::shared_ptr<Runner>> runners;
    std::atomic<bool> lending{false};  // a helper is starting for this loop
};

namespace {
thread_local std::atomic<long long>* current_busy = nullptr;

long long now_ticks() { return Clock::now().time_since_epoch().count(); }
}  // namespace

BusyScope::BusyScope() {
    if (current_busy) current_busy->store(now_ticks(), std::memory_order_relaxed);
}

BusyScope::~BusyScope() {
    if (current_busy) current_busy->store(0, std::memory_order_relaxed);
}

IoRunners::IoRunners(unsigned loops) {
    if (loops == 0) loops = 1;
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
}

IoRunners::~IoRunners() {
    stop();
    if (monitor_.joinable()) monitor_.join();
    std::list<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(threads_mutex_);
        threads.swap(threads_);
        lent_done_.wait(lock, [this] { return lent_live_ == 0; });
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

asio::io_context& IoRunners::loop(size_t i) { return loops_[i]->ioc; }

asio::io_context& IoRunners::next() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ioc;
}

void IoRunners::run() {
    {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        for (size_t i = 1; i < loops_.size(); ++i)
            threads_.emplace_back([this, i] { run_loop(*loops_[i], true); });
    }
    monitor_ = std::thread([this] { monitor(); });
    run_loop(*loops_[0], true);
}

void IoRunners::stop() {
    stopping_ = true;
    for (auto& l : loops_) l->ioc.stop();
    monitor_wake_.notify_all();
}

void IoRunners::run_loop(Loop& loop, bool primary) {
    auto me = std::make_shared<Runner>();
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        loop.runners.push_back(me);
    }
    current_busy = &me->busy_since;
    if (!primary) loop.lending = false;

    if (primary) {
        auto work = asio::make_work_guard(loop.ioc);
        while (!stopping_) {
            loop.ioc.run();
            if (!stopping_) loop.ioc.restart();
        }
    } else {
        // A lent thread stays while the loop's other threads are still busy.
        while (!stopping_) {
            loop.ioc.run_one_for(std::chrono::milliseconds(20));
            bool others_free = false;
            {
                std::lock_guard<std::mutex> lock(loop.mutex);
                for (const auto& r : loop.runners)
                    if (r != me && r->busy_since.load(std::memory_order_relaxed) == 0) others_free = true;
            }
            if (others_free) break;
        }
    }

    current_busy = nullptr;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        std::erase(loop.runners, me);
    }
    if (!primary) {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        --lent_live_;
        lent_done_.notify_all();
    }
}

void IoRunners::lend_thread(Loop& loop) {
    if (loop.lending.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        ++lent_live_;
    }
    // Lent threads come and go; they are counted rather than joined.
    std::thread([this, &loop] { run_loop(loop, false); }).detach();
}

void IoRunners::monitor() {
    const long long limit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<long long, std::micro>(kHandoffAfter)).count();
    while (!stopping_) {
        bool any_busy = false;
        long long now = now_ticks();
        for (auto& l : loops_) {
            bool all_stuck = true;
            {
                std::lock_guard<std::mutex> lock(l->mutex);
                if (l->runners.empty()) all_stuck = false;
                for (const auto& r : l->runners) {
                    long long since = r->busy_since.load(std::memory_order_relaxed);
                    if (since != 0) any_busy = true;
                    if (since == 0 || now - since < limit) all_stuck = false;
                }
            }
            if (all_stuck && !stopping_) lend_thread(*l);
        }
        std::unique_lock<std::mutex> lock(monitor_mutex_);
        monitor_wake_.wait_for(lock, any_busy ? std::chrono::microseconds(500) : std::chrono::milliseconds(5));
    }
}

}  // namespace web
