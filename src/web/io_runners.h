#pragma once
// The threads that serve connections: one event loop per core, each run by
// one thread for the life of the server. A connection stays on the loop it
// was given, so its request is read, handled and answered on one thread
// with no hand-offs and no locks; a handler that must wait does so as a
// coroutine and leaves the thread to the loop's other connections.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace web {

class IoRunners {
public:
    explicit IoRunners(unsigned loops);
    ~IoRunners();
    IoRunners(const IoRunners&) = delete;
    IoRunners& operator=(const IoRunners&) = delete;

    size_t size() const { return loops_.size(); }
    boost::asio::io_context& loop(size_t i) { return *loops_[i]; }
    // Loops in turn from `first` on, for spreading new connections.
    size_t next_index(size_t first = 0) {
        return first + next_.fetch_add(1, std::memory_order_relaxed) % (loops_.size() - first);
    }

    // Runs every loop until stop(); the calling thread runs the first loop.
    void run();
    void stop();
    // Waits for the loops' own threads to end (after stop()).
    void join();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::atomic<size_t> next_{0};
    std::vector<std::thread> threads_;
};

}  // namespace web
