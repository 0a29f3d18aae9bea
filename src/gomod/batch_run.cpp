#include "gomod/batch_run.h"

#include <cstdio>
#include <deque>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.h"
#include "base/error_log.h"
#include "base/waits.h"
#include "gomod/Operation.h"
#include "journal/journal.h"
#include "journal/runs.h"
#include "models/PayOrder.h"
#include "models/PayQuery.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gomod {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// One run at work: its pending rows or queries and what its workers share.
// The workers run on one event loop (one thread), so only what other loops'
// handlers touch (stop, the live figures) needs to be atomic or locked.
struct BatchRuns::Active {
    std::int64_t run = 0;
    bool settling = false;
    std::deque<journal::RunRow> rows;            // sending: the rows still queued
    std::deque<journal::UnknownOrder> unknowns;  // settling: the orders still unknown
    std::atomic<bool> stop{false};
    std::atomic<bool> cancel{false};
    std::string paused_why;  // set on the loop when a brake or a refusal stops it
    int unknown_streak = 0;
    int workers = 0;
    Clock::time_point started = Clock::now(), next_slot = Clock::now(), last_line = Clock::now();
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
    std::int64_t success = 0, anomaly = 0, unknown = 0, not_sent = 0;
};

namespace {

// What one order of the run came to, as its operation answered it.
enum class Came { success, anomaly, unknown, not_sent, unreachable, refused };

// An operation's answer gathered in memory: the run reads its status and
// the journal's headers, never a browser.
struct Gathered {
    web::Request request;
    std::unique_ptr<web::ResponseWriter> writer;
    std::string wire;  // the answer as it would have gone out
    Gathered() {
        request.method = "POST";
        writer = std::make_unique<web::ResponseWriter>(request, [this](std::string_view bytes) {
            wire.append(bytes);
            return true;
        });
    }
    // Whether the answer's body begins with the text (after the header
    // block, and a chunk's size line when it went out chunked).
    bool body_begins(std::string_view text) const {
        const size_t head_end = wire.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        const size_t at = wire.find(text, head_end + 4);
        return at != std::string::npos && at - (head_end + 4) <= 10;
    }
    std::string header(const char* name) const {
        const std::string* v = writer->header().get(name);
        return v ? *v : "";
    }
};

Came came_of(const Gathered& g, bool failed) {
    // 409 (a row still sending holds its ids) and 503 (the journal could
    // not record it): no row was taken, nothing left.
    if (g.writer->status() == 409 || g.writer->status() == 503) return Came::refused;
    const std::string reason = g.header(kJournalReasonHeader);
    if (reason == journal::to_string(journal::Reason::could_not_connect)) return Came::unreachable;
    if (reason == journal::to_string(journal::Reason::tls_trust_failed)) return Came::unreachable;
    if (reason == journal::to_string(journal::Reason::not_sendable)) return Came::not_sent;
    if (failed && g.header(kJournalRowHeader).empty()) return Came::refused;
    if (reason == journal::to_string(journal::Reason::verified))
        return g.body_begins("订单状态成功\n") ? Came::success : Came::anomaly;
    return Came::unknown;
}

models::PayOrder order_of(const journal::RunRow& r) {
    models::PayOrder o;
    o.MerchantId = r.merchant_id;
    o.RequestId = r.request_id;
    o.PartnerId = r.partner_id;
    o.ReceiverId = r.receiver_id;
    o.Amount = r.amount;
    o.Currency = r.currency;
    o.Remark = r.remark;
    return o;
}

// Waits for the run's next slot under the rate (none without a rate).
awaitable<void> pace(BatchRuns::Active& a, double rate) {
    if (rate <= 0) co_return;
    const auto now = Clock::now();
    const auto slot = std::max(now, a.next_slot);
    a.next_slot = slot + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    if (slot <= now) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, slot);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void progress_line(BatchRuns::Active& a, bool last) {
    const auto now = Clock::now();
    if (!last && now - a.last_line < kProgressLineEvery) return;
    a.last_line = now;
    const double seconds = std::chrono::duration<double>(now - a.started).count();
    const std::int64_t done = a.done.load();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(a.total.load() - done) / rate : 0;
    char text[512];
    if (a.settling)
        std::snprintf(text, sizeof text, "批次 %lld 结算：%lld/%lld 已查询 · run %lld settling: %lld/%lld queried",
                      static_cast<long long>(a.run), static_cast<long long>(done),
                      static_cast<long long>(a.total.load()), static_cast<long long>(a.run),
                      static_cast<long long>(done), static_cast<long long>(a.total.load()));
    else
        std::snprintf(
            text, sizeof text,
            "批次 %lld：已发 %lld/%lld，成功 %lld，异常 %lld，未知 %lld，未发送 %lld，每秒 %.1f 笔，约 %.0f 秒 · "
            "run %lld: %lld/%lld sent, %lld success, %lld anomaly, %lld unknown, %lld not sent, %.1f/s, "
            "about %.0f s left",
            static_cast<long long>(a.run), static_cast<long long>(done), static_cast<long long>(a.total.load()),
            static_cast<long long>(a.success), static_cast<long long>(a.anomaly), static_cast<long long>(a.unknown),
            static_cast<long long>(a.not_sent), rate, left, static_cast<long long>(a.run), static_cast<long long>(done),
            static_cast<long long>(a.total.load()), static_cast<long long>(a.success),
            static_cast<long long>(a.anomaly), static_cast<long long>(a.unknown), static_cast<long long>(a.not_sent),
            rate, left);
    base::console_line("批量进度：", text);
}

// Why a run stopped itself when the console began to stop: never written as
// a pause, the run is interrupted.
constexpr const char* kConsoleStopping = "console stopping";

// Stops the run from its own loop: no further row is taken.
void brake(BatchRuns::Active& a, const char* why) {
    if (a.stop.exchange(true)) return;
    a.paused_why = why;
    base::log_error("run " + std::to_string(a.run) + " paused itself: " + why);
}

// One row through the order operation, and what it came to.
awaitable<void> send_row(BatchRuns::Active& a, const journal::RunRow& row, const Settings& settings,
                         const Services& services) {
    Gathered g;
    bool failed = false;
    try {
        co_await RunOperation(*g.writer, settings, services, order_of(row), "/transferAccount/order", 0, row.id);
        g.writer->finish();
    } catch (const std::exception& e) {
        // The row's guard ended its journal row with what is known.
        failed = true;
        base::log_error("run " + std::to_string(a.run) + ", line " + std::to_string(row.line) + ": " + e.what());
    }
    switch (came_of(g, failed)) {
        case Came::success:
            ++a.success;
            a.unknown_streak = 0;
            break;
        case Came::anomaly:
            ++a.anomaly;
            a.unknown_streak = 0;
            break;
        case Came::not_sent:
            ++a.not_sent;
            a.unknown_streak = 0;
            break;
        case Came::unknown:
            ++a.unknown;
            if (++a.unknown_streak >= kBrakeAfterUnknowns) brake(a, journal::kBrakeUnknowns);
            break;
        case Came::unreachable:
            ++a.not_sent;
            brake(a, journal::kBrakeUnreachable);
            break;
        case Came::refused:
            // Still queued: nothing of it left. The operator sees why on the
            // error log; a console that is stopping refuses every begin, and
            // that is no fault of the journal's (see conclude).
            brake(a, services.journal->stopping() ? kConsoleStopping : journal::kJournalRefused);
            co_return;
    }
    ++a.done;
}

awaitable<void> settle_row(BatchRuns::Active& a, const journal::UnknownOrder& order, const Settings& settings,
                           const Services& services) {
    Gathered g;
    models::PayQuery q;
    q.MerchantId = order.merchant_id;
    q.RequestId = order.request_id;
    q.PartnerId = order.partner_id;
    try {
        co_await RunOperation(*g.writer, settings, services, std::move(q), "/transferAccount/query",
                              order.operation_id);
    } catch (const std::exception& e) {
        base::log_error("run " + std::to_string(a.run) + ", settling row " + std::to_string(order.operation_id) + ": " +
                        e.what());
    }
    const Came came = came_of(g, false);
    if (came == Came::unreachable) brake(a, journal::kBrakeUnreachable);
    if (came == Came::refused) brake(a, services.journal->stopping() ? kConsoleStopping : journal::kJournalRefused);
    ++a.done;
}

// Where the run stands once its workers are done: paused or cancelled as
// asked, else finished when nothing is queued or unknown, else unsettled.
awaitable<void> conclude(BatchRuns::Active& a, const Services& services) {
    journal::Journal& j = *services.journal;
    const std::string path = j.path();
    journal::RunCounts counts;
    base::Error read = co_await base::on_cpu_pool([&] { return journal::ReadRunCounts(path, a.run, counts); });
    // (Named vectors: GCC mishandles a braced list as a coroutine's argument.)
    const std::vector<std::string> any = {"sending", "paused", "interrupted", "unsettled"};
    const std::vector<std::string> settled_from = {"paused", "interrupted", "unsettled"};
    const std::vector<std::string> sending = {"sending"};
    journal::StateChange change;
    if (a.cancel) {
        change = co_await journal::CancelRun(j, a.run, any);
    } else if (!a.settling && a.paused_why == kConsoleStopping) {
        // As after a kill: shown as interrupted at the next start, resumed only by the operator.
        change = co_await journal::SetRunState(j, a.run, sending, "interrupted");
    } else if (a.settling) {
        if (!read && counts.queued == 0 && counts.unknown == 0)
            change = co_await journal::SetRunState(j, a.run, settled_from, "finished");
    } else if (a.stop || read || counts.queued > 0) {
        const std::string why = a.paused_why.empty() ? std::string(journal::kPausedByOperator) : a.paused_why;
        change = co_await journal::SetRunState(j, a.run, sending, "paused", why);
    } else {
        change = co_await journal::SetRunState(j, a.run, sending, counts.unknown == 0 ? "finished" : "unsettled");
    }
    if (change.err)
        base::log_error("run " + std::to_string(a.run) + ": its state could not be written: " + *change.err);
    progress_line(a, true);
}

}  // namespace

std::shared_ptr<BatchRuns::Active> BatchRuns::enter(std::int64_t run, bool settling) {
    std::lock_guard<std::mutex> hold(lock_);
    auto& slot = active_[run];
    if (slot) return nullptr;
    slot = std::make_shared<Active>();
    slot->run = run;
    slot->settling = settling;
    return slot;
}

void BatchRuns::leave(std::int64_t run) {
    std::lock_guard<std::mutex> hold(lock_);
    active_.erase(run);
}

bool BatchRuns::Stop(std::int64_t run, bool cancel) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = active_.find(run);
    if (it == active_.end()) return false;
    if (cancel) it->second->cancel = true;
    it->second->stop = true;
    return true;
}

std::optional<LiveRun> BatchRuns::Live(std::int64_t run) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = active_.find(run);
    if (it == active_.end()) return std::nullopt;
    const Active& a = *it->second;
    LiveRun live;
    live.settling = a.settling;
    live.done = a.done.load();
    live.total = a.total.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - a.started).count();
    live.rate = seconds > 0.5 ? static_cast<double>(live.done) / seconds : 0;
    live.stopping = a.stop.load();
    return live;
}

namespace {

// The workers: each takes the next row (or query) until there is none or the
// run is stopped; the last one out concludes the run and lets it go.
template <class Item, class One>
void launch(const boost::asio::any_io_executor& ex, const std::shared_ptr<BatchRuns::Active>& a,
            std::deque<Item>& items, int workers, double rate, One one,
            const std::function<awaitable<void>()>& last_out) {
    a->workers = workers;
    for (int i = 0; i < workers; ++i) {
        boost::asio::co_spawn(
            ex,
            [a, &items, rate, one, last_out]() -> awaitable<void> {
                while (!a->stop && !items.empty()) {
                    co_await pace(*a, rate);
                    // Another worker may have taken the last item while this one waited.
                    if (a->stop || items.empty()) break;
                    Item item = std::move(items.front());
                    items.pop_front();
                    co_await one(*a, item);
                    progress_line(*a, false);
                }
                if (--a->workers == 0) co_await last_out();
            },
            [](const std::exception_ptr& failure) {
                if (!failure) return;
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    base::log_error(std::string("a payout run's worker failed: ") + e.what());
                }
            });
    }
}

}  // namespace

awaitable<BatchRuns::Refusal> BatchRuns::Send(const Settings& settings, const Services& services, std::int64_t run) {
    if (services.journal == nullptr) co_return Refusal{503, "this console keeps no journal"};
    std::shared_ptr<Active> a = enter(run, false);
    if (!a) co_return Refusal{409, "run " + std::to_string(run) + " is at work already"};
    journal::Journal& j = *services.journal;
    const std::string path = j.path();
    journal::RunCounts counts;
    std::vector<journal::RunRow> rows;
    base::Error err = co_await base::on_cpu_pool([&]() -> base::Error {
        if (auto e = journal::ReadRunCounts(path, run, counts)) return e;
        return journal::ReadQueuedRows(path, run, rows);
    });
    if (!err && counts.unknown + counts.sending > 0) {
        leave(run);
        co_return Refusal{409, "run " + std::to_string(run) + " has " +
                                   std::to_string(counts.unknown + counts.sending) +
                                   " rows whose outcome is unknown: settle them first"};
    }
    journal::StateChange change;
    const std::vector<std::string> startable = {"ready", "paused", "interrupted"};
    if (!err) change = co_await journal::SetRunState(j, run, startable, "sending");
    if (err || change.err || !change.changed) {
        leave(run);
        if (err || change.err) co_return Refusal{500, "the journal: " + *(err ? err : change.err)};
        co_return Refusal{409, "run " + std::to_string(run) + " is not ready, paused or interrupted"};
    }
    a->rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    a->total = static_cast<std::int64_t>(a->rows.size());
    auto ex = co_await boost::asio::this_coro::executor;
    const Settings* s = &settings;
    const Services* sv = &services;
    auto one = [s, sv](Active& act, const journal::RunRow& row) { return send_row(act, row, *s, *sv); };
    launch(ex, a, a->rows, settings.batch_concurrency, settings.batch_rate, one, [this, a, sv]() -> awaitable<void> {
        co_await conclude(*a, *sv);
        leave(a->run);
    });
    co_return Refusal{};
}

awaitable<BatchRuns::Refusal> BatchRuns::Settle(const Settings& settings, const Services& services, std::int64_t run) {
    if (services.journal == nullptr) co_return Refusal{503, "this console keeps no journal"};
    std::shared_ptr<Active> a = enter(run, true);
    if (!a) co_return Refusal{409, "run " + std::to_string(run) + " is at work already"};
    const std::string path = services.journal->path();
    std::vector<journal::UnknownOrder> orders;
    base::Error err;
    std::optional<journal::RunFacts> facts = co_await base::on_cpu_pool([&]() -> std::optional<journal::RunFacts> {
        auto f = journal::ReadRunFacts(path, run, err);
        if (f && !err) err = journal::ReadUnknownOrders(path, run, orders);
        return f;
    });
    if (!facts || err) {
        leave(run);
        co_return Refusal{facts ? 500 : 404, err ? *err : std::string("no such run")};
    }
    if (facts->state == "sending" || facts->state == "ready") {
        leave(run);
        co_return Refusal{409, "run " + std::to_string(run) + " is " + facts->state + ": nothing to settle now"};
    }
    a->unknowns.assign(orders.begin(), orders.end());
    a->total = static_cast<std::int64_t>(a->unknowns.size());
    auto ex = co_await boost::asio::this_coro::executor;
    const Settings* s = &settings;
    const Services* sv = &services;
    auto one = [s, sv](Active& act, const journal::UnknownOrder& o) { return settle_row(act, o, *s, *sv); };
    launch(ex, a, a->unknowns, settings.batch_concurrency, settings.batch_rate, one,
           [this, a, sv]() -> awaitable<void> {
               co_await conclude(*a, *sv);
               leave(a->run);
           });
    co_return Refusal{};
}

std::shared_ptr<BatchRuns> MakeBatchRuns() { return std::make_shared<BatchRuns>(); }

}  // namespace gomod
