#pragma once
// One client connection, and the table of open connections from which room
// is made. When the process runs out of descriptors, connections are closed
// to make room for new clients: idle ones first, then those whose last byte
// moved longest ago, whether they wait for a request's head, its body, or
// for their client to read an answer. A connection whose handler is working
// (an operation in flight) is never closed to make room. The same table
// bounds what unfinished requests hold in all (their read buffers, fields
// and bodies): past the budget, the connections holding some whose last
// byte moved longest ago are closed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace web {

struct Connection {
    Connection(boost::asio::ip::tcp::socket s, size_t loop) : sock(std::move(s)), shard(loop) { moved(); }
    boost::asio::ip::tcp::socket sock;
    const size_t shard;  // the list of its loop

    // Set on its own loop when it was closed to make room: what its reads
    // and writes see next is not the client's doing.
    bool evicted = false;

    // Written on its own loop, read by whichever thread makes room.
    std::atomic<bool> working{false};       // its handler works: never closed to make room
    std::atomic<bool> idle{true};           // no byte of a next request yet (between requests, lingering)
    std::atomic<std::int64_t> progress{0};  // when a byte last moved, in steady clock ticks
    std::atomic<size_t> held{0};            // what its unfinished request holds (OpenConnections::hold)
    // Chosen to be closed, the close on its way to its loop: what it holds
    // counts no more.
    std::atomic<bool> doomed{false};

    void moved() {
        progress.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // The connection's place in its list (guarded by the list's mutex).
    std::list<std::weak_ptr<Connection>>::iterator place;
    bool listed = false;
};

inline constexpr size_t kDefaultRequestBudget = size_t{64} << 20;

class OpenConnections {
public:
    // One list per loop, so that a loop's connections only ever take its own lock.
    explicit OpenConnections(size_t loops, size_t request_budget = kDefaultRequestBudget);

    // Once as a connection starts, once as it ends (what it held is let go).
    void enter(const std::shared_ptr<Connection>& c);
    void leave(Connection& c);

    // Closes up to n connections to make room: idle ones first, then the
    // oldest progress first, never one whose handler works. Each close runs
    // on its connection's own loop, and only if it is still not working by
    // then. Returns how many were asked to close.
    size_t evict(size_t n);

    // What c's unfinished request holds now (0 once it is read). Past the
    // budget in all, connections holding some are closed, oldest progress
    // first, until the rest fit.
    void hold(Connection& c, size_t bytes);
    size_t held_in_all() const { return held_.load(std::memory_order_relaxed); }
    size_t budget() const { return budget_; }

private:
    struct Shard {
        std::mutex mutex;
        std::list<std::weak_ptr<Connection>> members;
    };
    using Chosen = std::vector<std::shared_ptr<Connection>>;
    template <class Pick>
    Chosen choose(Pick pick);
    void close_chosen(const Chosen& chosen);
    void shed_over_budget();

    std::vector<std::unique_ptr<Shard>> shards_;
    const size_t budget_;
    std::atomic<size_t> held_{0};
    std::atomic<bool> shedding_{false};
};

}  // namespace web
