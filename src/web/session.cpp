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
#include "web/error_log.h"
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

constexpr size_t kIdleRead = 4096;     // what an idle connection's buffer holds
constexpr size_t kBusyRead = 65536;    // reads once a request is arriving

// Reads until the reader moves past need_more. False when the peer is gone.
awaitable<bool> read_until_step(tcp::socket& sock, RequestReader& reader, RequestReader::Step& step,
                                Connection* waiting) {
    for (;;) {
        step = reader.advance();
        if (step != RequestReader::Step::need_more) co_return true;
        const size_t want = reader.head_started() || reader.buffered() > 0 ? kBusyRead : kIdleRead;
        boost::system::error_code ec;
        size_t n = co_await sock.async_read_some(asio::buffer(reader.prepare(want), want),
                                                 asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (reader.end_of_input()) {
                step = RequestReader::Step::done;
                co_return true;
            }
            co_return false;
        }
        reader.commit(n);
        if (waiting) waiting->head_begun.store(true, std::memory_order_relaxed);
    }
}

// Sends the bytes, and then more in the same gathered write (an answer's
// body bytes held in memory, after its header block).
awaitable<bool> send(tcp::socket& sock, std::string_view bytes, std::string_view more = {}) {
    boost::system::error_code ec;
    if (more.empty()) {
        co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(use_awaitable, ec));
    } else {
        const std::array<asio::const_buffer, 2> both{asio::buffer(bytes.data(), bytes.size()),
                                                     asio::buffer(more.data(), more.size())};
        co_await asio::async_write(sock, both, asio::redirect_error(use_awaitable, ec));
    }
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

// The requests of one connection, one after another. True when the
// connection is to linger and close after the last answer (a rejected
// request, a body left unread); false when it is closed already.
awaitable<bool> serve_requests(const std::shared_ptr<Connection>& conn, const SessionContext& ctx) {
    tcp::socket& sock = conn->sock;
    boost::system::error_code ec;
    const std::string remote = endpoint_text(sock.remote_endpoint(ec));
    const std::string local = endpoint_text(sock.local_endpoint(ec));
    RequestReader reader;
    std::string out;  // wire bytes of the answer, sent in one write where they fit; kept from answer to answer

    for (;;) {
        reader.start(remote);
        conn->waiting_head = true;
        conn->head_begun.store(reader.buffered() > 0, std::memory_order_relaxed);
        ctx.waiting.enter(conn);
        RequestReader::Step step{};
        bool open = co_await read_until_step(sock, reader, step, conn.get());
        conn->waiting_head = false;
        ctx.waiting.leave(*conn);
        if (!open) {
            // The client went away (or was closed to make room), between requests or in the middle of one.
            sock.close(ec);
            co_return false;
        }
        if (step == RequestReader::Step::rejected) {
            co_await send(sock, reader.rejection_answer());
            co_return true;
        }
        if (step == RequestReader::Step::head) {
            if (reader.wants_continue()) co_await send(sock, "HTTP/1.1 100 Continue\r\n\r\n");
            const bool body_open = co_await read_until_step(sock, reader, step, nullptr);
            if (!body_open) {
                sock.close(ec);
                co_return false;
            }
        }

        Request& req = reader.request();
        req.local_addr = local;
        out.clear();
        ResponseWriter w(req, out);
        // A connection the reader must close after this answer says so in it.
        if (reader.close_after()) w.close_after();
        w.set_drain([&]() -> awaitable<bool> {
            // Nothing let go of yet (a short file still in the writer's
            // buffer): no write, and no trip through the loop for one.
            if (out.empty()) co_return true;
            bool ok = co_await send(sock, out);
            out.clear();
            co_return ok;
        });
        w.set_file_sender([&](platform::InputFile& f, std::uint64_t offset, std::uint64_t length) {
            reader.release_buffer();
            return send_file_range(sock, f, offset, length);
        });
        bool abandoned = false;
        std::string failure;
        const char* kind = utils::kInternalFailure;
        try {
            co_await ctx.router.serve(w, req);
            w.finish();
        } catch (const utils::RequestAbandoned& e) {
            abandoned = true;
            failure = e.what();
            kind = e.kind;
        } catch (const std::exception& e) {
            // Any other failure of a handler ends its request the same way.
            abandoned = true;
            failure = e.what();
        }

        if (query_has_semicolon(req))
            log_error("URL query contains semicolon, which is no longer a supported separator; "
                      "parts of the query may be stripped when parsed");
        if (req.body.size() > kBusyRead) ctx.released.fetch_add(1, std::memory_order_relaxed);
        if (abandoned) {
            log_error("request abandoned serving " + remote + ": " + failure,
                      "request: " + req.method + " " + req.target + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));
            // An answer not yet started becomes a 500 that closes the
            // connection: a browser that saw a reused connection close with no
            // answer would send the same POST again, and the gateway may
            // already have acted on the first. The close lingers, so the
            // answer is not lost to a reset.
            if (w.replace_unstarted(500, "500 Internal Server Error: request abandoned: " + std::string(kind) + "\n")) {
                if (co_await send(sock, out)) co_return true;
                sock.close(ec);
                co_return false;
            }
            // What the writer had already let go of still leaves, so a long
            // answer breaks off; what its buffer held is dropped.
            if (!out.empty()) co_await send(sock, out);
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
            co_return false;
        }
        bool sent = false;
        if (!w.failed()) sent = co_await send(sock, out, w.attached());
        if (!sent) {
            sock.close(ec);
            co_return false;
        }
        if (out.capacity() > kBusyRead) std::string().swap(out);
        if (w.must_close() || reader.close_after()) {
            co_return true;
        }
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
        explicit Watch(asio::any_io_executor ex) : timer(std::move(ex)) {}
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

    conn->waiting_head = true;
    conn->head_begun.store(false, std::memory_order_relaxed);
    ctx.waiting.enter(conn);
    // What arrives is never looked at, so one buffer per loop thread serves
    // every lingering connection of that loop.
    static thread_local char discard[16384];
    for (;;) {
        co_await sock.async_read_some(asio::buffer(discard), asio::redirect_error(use_awaitable, ec));
        if (ec) break;  // the client's end of stream, a reset, or a limit reached
        watch->quiet_until = Clock::now() + ctx.linger_silence;
    }
    conn->waiting_head = false;
    ctx.waiting.leave(*conn);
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
    // The requests' own memory is let go of before the connection lingers.
    if (co_await serve_requests(conn, ctx)) co_await linger_and_close(std::move(conn), ctx);
}

}  // namespace web
