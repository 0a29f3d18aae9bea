#include "web/connection.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/post.hpp>

namespace web {

OpenConnections::OpenConnections(size_t loops, size_t request_budget) : budget_(request_budget) {
    for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) shards_.push_back(std::make_unique<Shard>());
}

void OpenConnections::enter(const std::shared_ptr<Connection>& c) {
    Shard& s = *shards_[c->shard % shards_.size()];
    std::lock_guard<std::mutex> lock(s.mutex);
    if (c->listed) return;
    c->place = s.members.insert(s.members.end(), c);
    c->listed = true;
}

void OpenConnections::leave(Connection& c) {
    hold(c, 0);
    Shard& s = *shards_[c.shard % shards_.size()];
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!c.listed) return;
    c.listed = false;
    s.members.erase(c.place);
}

// Rare (only when room must be made): every list is locked at once, the
// connections that may be closed gathered, and pick() orders and cuts them.
template <class Pick>
OpenConnections::Chosen OpenConnections::choose(Pick pick) {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& s : shards_) locks.emplace_back(s->mutex);
    Chosen candidates;
    for (auto& s : shards_) {
        for (auto it = s->members.begin(); it != s->members.end(); ++it) {
            auto c = it->lock();
            if (c && !c->working.load(std::memory_order_relaxed)) candidates.push_back(std::move(c));
        }
    }
    pick(candidates);
    // Off the lists at once, so that the next call does not choose them again.
    for (auto& c : candidates) {
        shards_[c->shard % shards_.size()]->members.erase(c->place);
        c->listed = false;
        c->doomed.store(true, std::memory_order_relaxed);
    }
    return candidates;
}

void OpenConnections::close_chosen(const Chosen& chosen) {
    for (const auto& c : chosen) {
        boost::asio::post(c->sock.get_executor(), [this, c] {
            if (c->working.load(std::memory_order_relaxed)) {  // an operation started meanwhile
                c->doomed.store(false, std::memory_order_relaxed);
                return enter(c);
            }
            c->evicted = true;
            boost::system::error_code ec;
            c->sock.close(ec);
        });
    }
}

namespace {
bool older(const std::shared_ptr<Connection>& a, const std::shared_ptr<Connection>& b) {
    return a->progress.load(std::memory_order_relaxed) < b->progress.load(std::memory_order_relaxed);
}
}  // namespace

size_t OpenConnections::evict(size_t n) {
    const Chosen chosen = choose([n](Chosen& c) {
        auto first = [](const auto& a, const auto& b) {
            const bool a_idle = a->idle.load(std::memory_order_relaxed);
            const bool b_idle = b->idle.load(std::memory_order_relaxed);
            if (a_idle != b_idle) return a_idle;
            return older(a, b);
        };
        const size_t k = std::min(n, c.size());
        std::partial_sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k), c.end(), first);
        c.resize(k);
    });
    close_chosen(chosen);
    return chosen.size();
}

void OpenConnections::hold(Connection& c, size_t bytes) {
    if (c.doomed.load(std::memory_order_relaxed)) bytes = 0;
    const size_t before = c.held.exchange(bytes, std::memory_order_relaxed);
    if (before == bytes) return;  // the shared total is touched only when it changes
    const size_t total = held_.fetch_add(bytes - before, std::memory_order_relaxed) + (bytes - before);
    if (total > budget_ && bytes > before) shed_over_budget();
}

void OpenConnections::shed_over_budget() {
    if (shedding_.exchange(true)) return;  // another thread is at it
    const Chosen chosen = choose([this](Chosen& c) {
        std::erase_if(c, [](const auto& x) { return x->held.load(std::memory_order_relaxed) == 0; });
        std::sort(c.begin(), c.end(), older);
        size_t total = held_.load(std::memory_order_relaxed);
        size_t k = 0;
        // What a chosen one holds stops counting now: it is on its way out.
        while (k < c.size() && total > budget_) {
            c[k]->doomed.store(true, std::memory_order_relaxed);
            const size_t let_go = c[k]->held.exchange(0, std::memory_order_relaxed);
            total = held_.fetch_sub(let_go, std::memory_order_relaxed) - let_go;
            ++k;
        }
        c.resize(k);
    });
    close_chosen(chosen);
    shedding_.store(false);
}

}  // namespace web
