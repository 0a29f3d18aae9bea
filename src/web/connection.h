#pragma once
// One client connection, and the list of connections that wait for a request
// head: when the process runs out of descriptors, those that have waited
// longest (idle keep-alive ones first) are closed to make room for new
// clients. A connection whose request is being read past its head, handled
// or answered is never on the list.
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

namespace web {

struct Connection {
    explicit Connection(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
    boost::asio::ip::tcp::socket sock;

    // Touched only on the connection's own loop.
    bool waiting_head = false;
    // Set once bytes of the next request have arrived; read by the evictor.
    std::atomic<bool> head_begun{false};

    // The connection's place in the waiting list (guarded by its mutex).
    std::list<std::weak_ptr<Connection>>::iterator place;
    bool listed = false;
};

class WaitingConnections {
public:
    void enter(const std::shared_ptr<Connection>& c);
    void leave(Connection& c);
    // Closes up to n of the connections that have waited longest, idle ones
    // first; each close runs on its connection's own loop, and only if the
    // connection still waits by then. Returns how many were asked to close.
    size_t evict(size_t n);
    size_t size();

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<Connection>> oldest_first_;
};

}  // namespace web
