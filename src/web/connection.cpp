#include "web/connection.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/post.hpp>

namespace web {

namespace {
constexpr size_t kSpareNodes = 64;  // per list: a few KiB at most
}  // namespace

WaitingConnections::WaitingConnections(size_t loops) {
    for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) shards_.push_back(std::make_unique<Shard>());
}

void WaitingConnections::enter(const std::shared_ptr<Connection>& c) {
    Shard& s = *shards_[c->shard % shards_.size()];
    std::lock_guard<std::mutex> lock(s.mutex);
    c->waiting_since = std::chrono::steady_clock::now();
    if (c->listed) {
        s.oldest_first.splice(s.oldest_first.end(), s.oldest_first, c->place);  // to the back: it waits anew
    } else if (!s.spare_nodes.empty()) {
        s.oldest_first.splice(s.oldest_first.end(), s.spare_nodes, s.spare_nodes.begin());
        c->place = std::prev(s.oldest_first.end());
        *c->place = c;
    } else {
        c->place = s.oldest_first.insert(s.oldest_first.end(), c);
    }
    c->listed = true;
}

void WaitingConnections::leave(Connection& c) {
    Shard& s = *shards_[c.shard % shards_.size()];
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!c.listed) return;
    c.listed = false;
    if (s.spare_nodes.size() >= kSpareNodes) {
        s.oldest_first.erase(c.place);
        return;
    }
    c.place->reset();
    s.spare_nodes.splice(s.spare_nodes.begin(), s.oldest_first, c.place);
}

size_t WaitingConnections::evict(size_t n) {
    // Rare (only when accepting runs out of descriptors): every list is locked
    // at once, its candidates gathered, and the oldest n of them taken.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& s : shards_) locks.emplace_back(s->mutex);
    std::vector<std::shared_ptr<Connection>> candidates;
    for (auto& s : shards_) {
        for (auto it = s->oldest_first.begin(); it != s->oldest_first.end();) {
            if (auto c = it->lock()) {
                candidates.push_back(std::move(c));
                ++it;
            } else {
                it = s->oldest_first.erase(it);
            }
        }
    }
    // Idle keep-alive connections first, then those part-way into a head; the
    // longest waiting first within each.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        const bool a_idle = !a->head_begun.load(std::memory_order_relaxed);
        const bool b_idle = !b->head_begun.load(std::memory_order_relaxed);
        if (a_idle != b_idle) return a_idle;
        return a->waiting_since < b->waiting_since;
    });
    if (candidates.size() > n) candidates.resize(n);
    for (auto& c : candidates) {
        shards_[c->shard % shards_.size()]->oldest_first.erase(c->place);
        c->listed = false;
    }
    locks.clear();
    for (auto& c : candidates) {
        boost::asio::post(c->sock.get_executor(), [c] {
            if (!c->waiting_head) return;  // its head arrived meanwhile: it is being served
            boost::system::error_code ec;
            c->sock.close(ec);
        });
    }
    return candidates.size();
}

}  // namespace web
