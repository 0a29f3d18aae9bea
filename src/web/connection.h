#pragma once
// One client connection, and the lists of connections that wait for a request
// head: when the process runs out of descriptors, those that have waited
// longest (idle keep-alive ones first) are closed to make room for new
// clients. A connection whose request is being read past its head, handled
// or answered is never on a list.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace web {

struct Connection {
    Connection(boost::asio::ip::tcp::socket s, size_t loop) : sock(std::move(s)), shard(loop) {}
    boost::asio::ip::tcp::socket sock;
    const size_t shard;  // the list of its loop

    // Touched only on the connection's own loop.
    bool waiting_head = false;
    // Set once bytes of the next request have arrived; read by the evictor.
    std::atomic<bool> head_begun{false};

    // The connection's place in its list (guarded by the list's mutex).
    std::list<std::weak_ptr<Connection>>::iterator place;
    std::chrono::steady_clock::time_point waiting_since;
    bool listed = false;
};

class WaitingConnections {
public:
    // One list per loop, so that a loop's requests only ever take its own lock.
    explicit WaitingConnections(size_t loops);

    void enter(const std::shared_ptr<Connection>& c);
    void leave(Connection& c);
    // Closes up to n of the connections that have waited longest, idle ones
    // first; each close runs on its connection's own loop, and only if the
    // connection still waits by then. Returns how many were asked to close.
    size_t evict(size_t n);

private:
    struct Shard {
        std::mutex mutex;
        std::list<std::weak_ptr<Connection>> oldest_first;
        // Nodes of connections that left, for the next to enter with no
        // allocation (a connection enters once per request); a few at most.
        std::list<std::weak_ptr<Connection>> spare_nodes;
    };
    std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace web
