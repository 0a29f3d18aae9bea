#include "base/waits.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace base {

namespace {
std::once_flag pool_once;
boost::asio::thread_pool* pool = nullptr;  // lives until the process ends
unsigned wanted_threads = 0;
}  // namespace

void start_cpu_pool(unsigned threads) {
    wanted_threads = threads;
    (void)cpu_pool();
}

void wait_for_hand_backs() {
    while (hand_backs.load() != 0) std::this_thread::yield();
}

void drain_cpu_pool() { cpu_pool().join(); }

boost::asio::thread_pool& cpu_pool() {
    std::call_once(pool_once, [] {
        unsigned n = wanted_threads ? wanted_threads : std::max(2u, platform::usable_cores() / 2);
        pool = new boost::asio::thread_pool(n);
    });
    return *pool;
}

}  // namespace base
