#include "web/connection.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace web {

void WaitingConnections::enter(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->listed) oldest_first_.erase(c->place);
    c->place = oldest_first_.insert(oldest_first_.end(), c);
    c->listed = true;
}

void WaitingConnections::leave(Connection& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!c.listed) return;
    oldest_first_.erase(c.place);
    c.listed = false;
}

size_t WaitingConnections::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return oldest_first_.size();
}

size_t WaitingConnections::evict(size_t n) {
    std::vector<std::shared_ptr<Connection>> chosen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int pass = 0; pass < 2 && chosen.size() < n; ++pass) {
            for (auto it = oldest_first_.begin(); it != oldest_first_.end() && chosen.size() < n;) {
                auto c = it->lock();
                if (!c) {
                    it = oldest_first_.erase(it);
                    continue;
                }
                // First pass: idle keep-alive connections; second: those part-way into a head.
                if (pass == 0 && c->head_begun.load(std::memory_order_relaxed)) {
                    ++it;
                    continue;
                }
                it = oldest_first_.erase(it);
                c->listed = false;
                chosen.push_back(std::move(c));
            }
        }
    }
    for (auto& c : chosen) {
        auto ex = c->sock.get_executor();
        boost::asio::post(ex, [c] {
            if (!c->waiting_head) return;  // its head arrived meanwhile: it is being served
            boost::system::error_code ec;
            c->sock.close(ec);
        });
    }
    return chosen.size();
}

}  // namespace web
