#include "web/session.h"

#include <array>
#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/abandon.h"
#include "base/error_log.h"
#include "web/file_send.h"
#include "web/form.h"
#include "web/request_reader.h"
#include "web/response_writer.h"

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr size_t kIdleRead = 4096;   // a read's room at first
constexpr size_t kBusyRead = 65536;  // and at most, once reads keep coming full

// Reads until the reader moves past need_more. False when the peer is gone
// (or the connection was closed to make room). Each read's room doubles
// while reads come full, so a client that trickles holds a small buffer;
// what the request holds so far is counted against the budget.
awaitable<bool> read_until_step(Connection& conn, RequestReader& reader, RequestReader::Step& step,
                                OpenConnections& table) {
    size_t want = kIdleRead;
    for (;;) {
        step = reader.advance();
        if (step != RequestReader::Step::need_more) co_return true;
        boost::system::error_code ec;
        size_t n = co_await conn.sock.async_read_some(asio::buffer(reader.prepare(want), want),
                                                      asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (!conn.evicted && reader.end_of_input()) {
                step = RequestReader::Step::done;
                co_return true;
            }
            co_return false;
        }
        reader.commit(n);
        conn.moved();
        conn.idle.store(false, std::memory_order_relaxed);
        table.hold(conn, reader.held_bytes());
        if (n == want) want = std::min(want * 2, kBusyRead);
    }
}

// Sends the bytes, and then more in the same gathered write (an answer's
// body bytes held in memory, after its header block, and what follows them).
awaitable<bool> send(Connection& conn, std::string_view bytes, std::string_view more = {}, std::string_view tail = {}) {
    tcp::socket& sock = conn.sock;
    boost::system::error_code ec;
    if (more.empty()) {
        co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(use_awaitable, ec));
    } else {
        const std::array<asio::const_buffer, 3> all{asio::buffer(bytes.data(), bytes.size()),
                                                    asio::buffer(more.data(), more.size()),
                                                    asio::buffer(tail.data(), tail.size())};
        co_await asio::async_write(sock, all, asio::redirect_error(use_awaitable, ec));
    }
    if (!ec) conn.moved();
    co_return !ec;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string host = addr.is_v6() && addr.to_v6().is_v4_mapped()
                           ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                           : addr.to_string();
    if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

namespace {

// How reading a request ended.
enum class Read { ready, rejected, gone };

// Waits for the next request's head, then reads its body, after a "100
// Continue" when the client waits for one before sending it. Once it is
// read, what it holds is no longer an unfinished request's.
awaitable<Read> read_request(const std::shared_ptr<Connection>& conn, RequestReader& reader, const SessionContext& ctx,
                             const std::string& remote) {
    reader.start(remote);
    conn->idle.store(reader.buffered() == 0, std::memory_order_relaxed);
    RequestReader::Step step{};
    bool open = co_await read_until_step(*conn, reader, step, ctx.connections);
    if (open && step == RequestReader::Step::head) {
        if (reader.wants_continue()) co_await send(*conn, "HTTP/1.1 100 Continue\r\n\r\n");
        open = co_await read_until_step(*conn, reader, step, ctx.connections);
    }
    ctx.connections.hold(*conn, 0);
    if (!open) co_return Read::gone;  // between requests or in the middle of one
    if (step == RequestReader::Step::rejected) co_return Read::rejected;
    co_return Read::ready;
}

// How a handler ended: served, or abandoned by a hard failure.
struct Handled {
    bool abandoned = false;
    std::string failure;
    const char* kind = base::kInternalFailure;
};

// Runs the request's handler; a hard failure (request abandonment, or any
// other exception of a handler) ends it here, the request boundary.
awaitable<Handled> handle_request(ResponseWriter& w, Request& req, const SessionContext& ctx) {
    Handled h;
    try {
        co_await ctx.router.serve(w, req);
        w.finish();
    } catch (const base::RequestAbandoned& e) {
        h.abandoned = true;
        h.failure = e.what();
        h.kind = e.kind;
    } catch (const std::exception& e) {
        h.abandoned = true;
        h.failure = e.what();
    }
    warn_of_query_semicolon(req);
    co_return h;
}

// What a connection does after an answer.
enum class Next { keep, linger, closed };

// Sends what the writer holds. An abandoned request is logged; if its answer
// has not started it becomes a 500 that closes the connection (a browser
// that saw a reused connection close with no answer would send the same POST
// again, and the gateway may already have acted on the first; the close
// lingers, so the answer is not lost to a reset); if it has, the answer
// breaks off.
awaitable<Next> finish_answer(Connection& conn, ResponseWriter& w, const Request& req, const Handled& h,
                              std::string& out, const std::string& remote) {
    tcp::socket& sock = conn.sock;
    boost::system::error_code ec;
    if (h.abandoned) {
        base::log_error("request abandoned serving " + remote + ": " + h.failure,
                        "request: " + req.method + " " + req.target + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));
        if (w.replace_unstarted(500, "500 Internal Server Error: request abandoned: " + std::string(h.kind) + "\n")) {
            if (co_await send(conn, out)) co_return Next::linger;
            sock.close(ec);
            co_return Next::closed;
        }
        // What the writer had already let go of still leaves; what its buffer held is dropped.
        if (!out.empty()) co_await send(conn, out);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        co_return Next::closed;
    }
    if (w.failed() || !co_await send(conn, out, w.attached(), w.attached_tail())) {
        sock.close(ec);
        co_return Next::closed;
    }
    co_return w.must_close() ? Next::linger : Next::keep;
}

// The requests of one connection, one after another: read one, handle it,
// finish its answer. True when the connection is to linger and close after
// the last answer (a rejected request, a body left unread); false when it is
// closed already.
awaitable<bool> serve_requests(const std::shared_ptr<Connection>& conn, const SessionContext& ctx) {
    tcp::socket& sock = conn->sock;
    boost::system::error_code ec;
    const std::string remote = endpoint_text(sock.remote_endpoint(ec));
    const std::string local = endpoint_text(sock.local_endpoint(ec));
    RequestReader reader;
    std::string out;  // wire bytes of the answer, sent in one write where they fit; kept from answer to answer

    for (;;) {
        switch (co_await read_request(conn, reader, ctx, remote)) {
            case Read::gone:  // the client went away (or was closed to make room)
                sock.close(ec);
                co_return false;
            case Read::rejected: co_await send(*conn, reader.rejection_answer()); co_return true;
            case Read::ready: break;
        }

        Request& req = reader.request();
        req.local_addr = local;
        out.clear();
        ResponseWriter w(req, out);
        // A connection the reader must close after this answer says so in it.
        if (reader.close_after()) w.close_after();
        // While its handler works the connection is not closed to make room,
        // except while the handler waits for the client to take bytes.
        w.set_drain([&]() -> awaitable<bool> {
            // Nothing let go of yet (a short file still in the writer's
            // buffer): no write, and no trip through the loop for one.
            if (out.empty()) co_return true;
            conn->working.store(false, std::memory_order_relaxed);
            bool ok = co_await send(*conn, out);
            conn->working.store(true, std::memory_order_relaxed);
            out.clear();
            co_return ok;
        });
        w.set_file_sender(
            [&](platform::InputFile& f, std::uint64_t offset, std::uint64_t length) -> awaitable<FileSendResult> {
                reader.release_buffer();
                conn->working.store(false, std::memory_order_relaxed);
                const FileSendResult sent = co_await send_file_range(sock, f, offset, length);
                conn->working.store(true, std::memory_order_relaxed);
                conn->moved();
                co_return sent;
            });
        conn->working.store(true, std::memory_order_relaxed);
        const Handled handled = co_await handle_request(w, req, ctx);
        conn->working.store(false, std::memory_order_relaxed);
        if (req.body.size() > kBusyRead) ctx.released.fetch_add(1, std::memory_order_relaxed);
        const Next next = co_await finish_answer(*conn, w, req, handled, out, remote);
        if (next == Next::closed) co_return false;
        if (next == Next::linger || reader.close_after()) co_return true;
        if (out.capacity() > kBusyRead) std::string().swap(out);
        reader.release_idle_buffer();
    }
}

// nginx's lingering close. After the answer, stop sending and read and
// discard what the client still sends (a body left unread, requests behind
// the last one) until it stops: for ctx.linger_total in all at most, and no
// longer than ctx.linger_silence without a byte; then close. Closing with
// unread input would make the kernel reset the connection, and a client
// that has not read the answer yet (a browser still sending its body) would
// lose it. The request's buffers are gone by now; a lingering connection is
// counted as idle, so it is among the first closed when descriptors run out.
awaitable<void> linger_and_close(std::shared_ptr<Connection> conn, const SessionContext& ctx) {
    using Clock = std::chrono::steady_clock;
    struct Watch {
        explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        Clock::time_point end, quiet_until;
        bool done = false;
    };
    tcp::socket& sock = conn->sock;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    auto watch = std::make_shared<Watch>(sock.get_executor());
    watch->end = Clock::now() + ctx.linger_total;
    watch->quiet_until = Clock::now() + ctx.linger_silence;
    // One timer for both limits; when one is reached it closes the socket,
    // which ends the read below.
    struct Watchdog {
        std::shared_ptr<Watch> w;
        std::shared_ptr<Connection> c;
        void arm() const {
            w->timer.expires_at(std::min(w->quiet_until, w->end));
            w->timer.async_wait([self = *this](const boost::system::error_code& e) {
                if (e || self.w->done) return;
                if (Clock::now() < std::min(self.w->quiet_until, self.w->end)) return self.arm();
                boost::system::error_code ignored;
                self.c->sock.close(ignored);
            });
        }
    };
    Watchdog{watch, conn}.arm();

    conn->idle.store(true, std::memory_order_relaxed);
    // What arrives is never looked at, so one buffer per loop thread serves
    // every lingering connection of that loop.
    static thread_local char discard[16384];
    for (;;) {
        co_await sock.async_read_some(asio::buffer(discard), asio::redirect_error(use_awaitable, ec));
        if (ec) break;  // the client's end of stream, a reset, or a limit reached
        watch->quiet_until = Clock::now() + ctx.linger_silence;
    }
    watch->done = true;
    watch->timer.cancel();
    sock.close(ec);
}

}  // namespace

awaitable<void> serve_connection(std::shared_ptr<Connection> conn, SessionContext ctx) {
    struct Released {  // tells the trimmer this connection's memory is free again
        std::atomic<size_t>& count;
        ~Released() { count.fetch_add(1, std::memory_order_relaxed); }
    } released{ctx.released};
    struct Listed {  // in the table of open connections for its whole life
        OpenConnections& table;
        std::shared_ptr<Connection> conn;
        ~Listed() { table.leave(*conn); }
    } listed{ctx.connections, conn};
    ctx.connections.enter(conn);
    // The requests' own memory is let go of before the connection lingers.
    if (co_await serve_requests(conn, ctx)) co_await linger_and_close(std::move(conn), ctx);
}

}  // namespace web
