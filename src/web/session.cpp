#include "web/session.h"

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "utils/abandon.h"
#include "web/error_log.h"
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

// Stops sending, then drains what the client still sends for up to half a
// second, so that unread request bytes do not turn the close into a reset
// that destroys the answer.
awaitable<void> close_gracefully(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.non_blocking(true, ec);
    asio::steady_timer timer(sock.get_executor());
    char scratch[16384];
    size_t drained = 0;
    for (int round = 0; round < 25 && drained < (1u << 20); ++round) {
        for (;;) {
            size_t n = sock.read_some(asio::buffer(scratch), ec);
            if (ec == asio::error::would_block) break;
            if (ec) {  // end of stream or a reset: the client is done
                sock.close(ec);
                co_return;
            }
            drained += n;
        }
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    sock.close(ec);
}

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

awaitable<bool> send(tcp::socket& sock, std::string_view bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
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

awaitable<void> serve_connection(std::shared_ptr<Connection> conn, SessionContext ctx) {
    tcp::socket& sock = conn->sock;
    boost::system::error_code ec;
    const std::string remote = endpoint_text(sock.remote_endpoint(ec));
    RequestReader reader;
    std::string out;  // wire bytes of the answer, sent in one write where they fit

    struct Released {  // tells the trimmer this connection's memory is free again
        std::atomic<size_t>& count;
        ~Released() { count.fetch_add(1, std::memory_order_relaxed); }
    } released{ctx.released};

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
            co_return;
        }
        if (step == RequestReader::Step::rejected) {
            co_await send(sock, reader.rejection_answer());
            co_await close_gracefully(sock);
            co_return;
        }
        if (step == RequestReader::Step::head) {
            if (reader.wants_continue()) co_await send(sock, "HTTP/1.1 100 Continue\r\n\r\n");
            const bool body_open = co_await read_until_step(sock, reader, step, nullptr);
            if (!body_open) {
                sock.close(ec);
                co_return;
            }
        }

        Request& req = reader.request();
        out.clear();
        ResponseWriter w(req, [&out](std::string_view bytes) {
            out.append(bytes);
            return true;
        });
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
            log_error("request abandoned serving " + remote + ": " + failure + "\n\trequest: " + req.method + " " +
                      req.target + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));
            // An answer not yet started becomes a 500 that closes the
            // connection: a browser that saw a reused connection close with no
            // answer would send the same POST again, and the gateway may
            // already have acted on the first.
            if (w.replace_unstarted(500, "500 Internal Server Error: request abandoned: " + std::string(kind) + "\n")) {
                if (co_await send(sock, out)) co_await close_gracefully(sock);
                sock.close(ec);
                co_return;
            }
            // What the writer had already let go of still leaves, so a long
            // answer breaks off; what its buffer held is dropped.
            if (!out.empty()) co_await send(sock, out);
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
            co_return;
        }
        bool sent = false;
        if (!w.failed()) sent = co_await send(sock, out);
        if (!sent) {
            sock.close(ec);
            co_return;
        }
        if (out.capacity() > kBusyRead) std::string().swap(out);
        if (w.must_close() || reader.close_after()) {
            co_await close_gracefully(sock);
            co_return;
        }
        reader.release_idle_buffer();
    }
}

}  // namespace web
