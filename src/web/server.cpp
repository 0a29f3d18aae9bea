#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/platform.h"
#include "utils/abandon.h"
#include "web/error_log.h"
#include "web/form.h"
#include "web/io_runners.h"
#include "web/request_target.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

std::string lower_first(std::string s) {
    if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string host = addr.is_v6() && addr.to_v6().is_v4_mapped()
                           ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                           : addr.to_string();
    if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

// A bare answer to a request the parser refused, written before the connection closes.
std::string reject_answer(int status, std::string_view text) {
    std::string body = std::to_string(status) + " " + std::string(text);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_text(status)) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// "GET / HTTP/2.0" is a well-formed request line of a version we do not speak:
// method, one space, target, one space, "HTTP/" digits "." digits.
bool request_line_names_other_version(std::string_view bytes) {
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1) return false;
    if (line.substr(sp1 + 1, sp2 - sp1 - 1).find(' ') != std::string_view::npos) return false;
    std::string_view v = line.substr(sp2 + 1);
    if (v.size() < 8 || v.substr(0, 5) != "HTTP/" || v == "HTTP/1.0" || v == "HTTP/1.1") return false;
    v.remove_prefix(5);
    size_t dot = v.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == v.size()) return false;
    for (size_t i = 0; i < v.size(); ++i)
        if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
    return true;
}

bool is_chunked_only(std::string_view te) {
    while (!te.empty() && (te.front() == ' ' || te.front() == '\t')) te.remove_prefix(1);
    while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
    return iequals(te, "chunked");
}

// Runs blocking work on the worker pool and resumes the coroutine on its own executor.
template <class Fn>
awaitable<void> run_blocking(asio::thread_pool& pool, Fn fn) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [&pool, ex, &fn](auto handler) {
            asio::post(pool, [ex, &fn, handler = std::move(handler)]() mutable {
                fn();
                asio::post(ex, std::move(handler));
            });
        },
        use_awaitable);
}

using Parser = http::request_parser<http::string_body>;

// Feeds the parser what is buffered, then what arrives, until the header (or
// the whole message) is in. Parsing happens here rather than inside a composed
// read so that the parser's exception for an over-long field value can be
// caught: it counts as the header limit. `gone` is set when reading fails.
awaitable<beast::error_code> feed_parser(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, bool whole,
                                         bool& gone) {
    size_t header_used = 0;  // header bytes the parser has taken in earlier calls
    for (;;) {
        if (buf.size() > 0) {
            beast::error_code pe;
            size_t used = 0;
            try {
                used = parser.put(buf.data(), pe);
            } catch (const std::length_error&) {
                co_return beast::error_code(http::error::header_limit);
            }
            std::string_view rest(static_cast<const char*>(buf.data().data()) + used, buf.size() - used);
            buf.consume(used);
            if (!whole) {
                // The parser takes complete fields as they come, so its own limit only
                // sees the part still buffered: count the whole header block here.
                header_used += used;
                if (header_used + (parser.is_header_done() ? 0 : rest.size()) > kMaxHeaderBytes)
                    co_return beast::error_code(http::error::header_limit);
                // The blank line is in but the parser still waits: a line it cannot
                // finish reading ("GET / \r\n\r\n"); more bytes would not help.
                if (pe == http::error::need_more && !parser.is_header_done() &&
                    rest.find("\r\n\r\n") != std::string_view::npos)
                    co_return beast::error_code(http::error::bad_line_ending);
            }
            if (!pe && (whole ? parser.is_done() : parser.is_header_done())) co_return beast::error_code{};
            if (pe && pe != http::error::need_more) co_return pe;
        }
        boost::system::error_code ec;
        size_t n = co_await sock.async_read_some(buf.prepare(65536), asio::redirect_error(use_awaitable, ec));
        if (ec) {
            gone = true;
            co_return beast::error_code{};
        }
        buf.commit(n);
    }
}

}  // namespace

struct Server::Impl {
    const Router& router;
    IoRunners loops;
    asio::thread_pool workers;  // for routes whose handlers may wait a long time
    std::list<tcp::acceptor> acceptors;  // stable: each accept loop holds its own by reference
    unsigned short bound_port = 0;

    Impl(const Router& r, ServerOptions o) : router(r), loops(o.io_threads), workers(o.worker_threads) {}

    awaitable<void> accept_loop(tcp::acceptor& acceptor);
    awaitable<void> session(tcp::socket sock);
    awaitable<void> close_gracefully(tcp::socket& sock);
};

Server::Server(const Router& router, ServerOptions options) {
    unsigned cores = platform::usable_cores();
    if (options.io_threads == 0) options.io_threads = cores;
    if (options.worker_threads == 0) options.worker_threads = std::max(16u, 4 * cores);
    impl_ = std::make_unique<Impl>(router, options);
}

Server::~Server() {
    stop();
    impl_->workers.join();
}

std::optional<std::string> Server::listen(const std::string& host, unsigned short port) {
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string address = shown + ":" + std::to_string(port);
    auto failure = [&](const char* step, const boost::system::error_code& ec) {
        return std::optional<std::string>("listen tcp " + address + ": " + step + ": " + lower_first(ec.message()));
    };

    boost::system::error_code ec;
    tcp::endpoint ep;
    bool dual_stack = false;
    if (host.empty()) {
        ep = tcp::endpoint(asio::ip::address_v6::any(), port);
        dual_stack = true;
    } else {
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return failure("lookup", ec);
        ep = tcp::endpoint(addr, port);
    }

    tcp::acceptor acceptor(impl_->loops.loop(0));
    acceptor.open(ep.protocol(), ec);
    if (ec && dual_stack) {  // no IPv6 on this machine: every IPv4 interface
        ep = tcp::endpoint(asio::ip::address_v4::any(), port);
        dual_stack = false;
        acceptor.open(ep.protocol(), ec);
    }
    if (ec) return failure("socket", ec);
    if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    // On POSIX this only allows a quick restart; on Windows it would let a second
    // process bind a port that is in use.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acceptor.bind(ep, ec);
    if (ec) return failure("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    impl_->bound_port = acceptor.local_endpoint(ec).port();
    impl_->acceptors.push_back(std::move(acceptor));
    tcp::acceptor& a = impl_->acceptors.back();
    asio::co_spawn(impl_->loops.loop(0), impl_->accept_loop(a), asio::detached);
    return std::nullopt;
}

unsigned short Server::port() const { return impl_->bound_port; }

void Server::run() { impl_->loops.run(); }

void Server::stop() { impl_->loops.stop(); }

awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
    auto delay = 0ms;
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        boost::system::error_code ec;
        // Connections are spread over the loops in turn.
        tcp::socket sock(co_await acceptor.async_accept(loops.next(), asio::redirect_error(use_awaitable, ec)));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
            log_error("accept error: " + lower_first(ec.message()) + "; retrying in " + std::to_string(delay.count()) + "ms");
            timer.expires_after(delay);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        delay = 0ms;
        sock.set_option(tcp::no_delay(true), ec);
        auto ex = sock.get_executor();
        asio::co_spawn(ex, session(std::move(sock)), asio::detached);
    }
}

awaitable<void> Server::Impl::close_gracefully(tcp::socket& sock) {
    // Stop sending, then drain what the client still sends for up to half a
    // second, so that unread request bytes do not turn the close into a reset
    // that destroys the answer. One operation at a time: no two completions of
    // this connection may run at once, even when its loop has a lent thread.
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

awaitable<void> Server::Impl::session(tcp::socket sock) {
    boost::system::error_code ec;
    const std::string remote = endpoint_text(sock.remote_endpoint(ec));
    beast::flat_buffer buf;

    for (;;) {
        Parser parser;
        parser.header_limit(kMaxHeaderBytes);
        // The length is judged once the header is in: a body over the form limit
        // is left unread, not refused.
        parser.body_limit(boost::none);

        int reject = 0;
        std::string reject_text;
        bool gone = false;
        beast::error_code pe = co_await feed_parser(sock, buf, parser, false, gone);
        if (gone) {
            // The client went away, between requests or in the middle of one.
            sock.close(ec);
            co_return;
        }
        if (pe == http::error::header_limit) {
            reject = 431;
        } else if (pe == http::error::bad_version) {
            std::string_view seen(static_cast<const char*>(buf.data().data()), buf.size());
            reject = request_line_names_other_version(seen) ? 505 : 400;
        } else if (pe) {
            reject = 400;
        }
        if (reject == 431) reject_text = "Request Header Fields Too Large";
        if (reject == 505) reject_text = "unsupported protocol version";

        Request req;
        auto& h = parser.get();
        if (!reject) {
            req.method = std::string(h.method_string());
            req.target = std::string(h.target());
            req.version = h.version() == 10 ? 10 : 11;
            for (const auto& f : h) req.headers.add(f.name_string(), f.value());
            req.remote_addr = remote;

            auto te = req.headers.values("Transfer-Encoding");
            if (!te.empty() && (te.size() > 1 || !is_chunked_only(te[0]))) {
                reject = 501;
                reject_text = "Unsupported transfer encoding";
            } else if (req.version == 11 && req.headers.values("Host").size() != 1) {
                reject = 400;
                reject_text = req.headers.has("Host") ? "Bad Request: too many Host headers"
                                                      : "Bad Request: missing required Host header";
            } else if (!split_request_target(req)) {
                reject = 400;
                reject_text = "Bad Request: malformed request target";
            }
        }
        if (reject) {
            if (reject_text.empty()) reject_text = "Bad Request";
            std::string answer = reject_answer(reject, reject_text);
            co_await asio::async_write(sock, asio::buffer(answer), asio::redirect_error(use_awaitable, ec));
            co_await close_gracefully(sock);
            co_return;
        }

        // The body: read whole up to the form limit; a larger one is not read,
        // and the connection closes after the answer.
        bool close_after = false;
        auto length = parser.content_length();
        const bool has_body = parser.chunked() || (length && *length > 0);
        if (has_body) {
            if (length && *length > kMaxFormBodyBytes) {
                req.body_complete = false;
                close_after = true;
            } else {
                if (auto* expect = req.headers.get("Expect"); expect && iequals(*expect, "100-continue") && req.version == 11) {
                    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(sock, asio::buffer(cont), asio::redirect_error(use_awaitable, ec));
                }
                parser.eager(true);
                parser.body_limit(kMaxFormBodyBytes);
                bool failed = false;
                if (co_await feed_parser(sock, buf, parser, true, failed) || failed) {
                    req.body_complete = false;
                    close_after = true;
                }
                if (req.body_complete) req.body = std::move(parser.get().body());
            }
        }

        bool abandoned = false;
        bool must_close = false;
        std::string failure;
        auto handle = [&] {
            ResponseWriter w(req, [&sock](std::string_view bytes) {
                boost::system::error_code we;
                asio::write(sock, asio::buffer(bytes.data(), bytes.size()), we);
                return !we;
            });
            try {
                router.serve(w, req);
                w.finish();
            } catch (const utils::RequestAbandoned& e) {
                abandoned = true;
                failure = e.what();
            } catch (const std::exception& e) {
                // Any other failure of a handler ends its request the same way.
                abandoned = true;
                failure = e.what();
            }
            must_close = w.must_close();
        };
        if (router.offloads(req)) {
            co_await run_blocking(workers, handle);
        } else {
            BusyScope busy;  // the loop lends itself another thread if this takes long
            handle();
        }

        if (query_has_semicolon(req))
            log_error("URL query contains semicolon, which is no longer a supported separator; "
                      "parts of the query may be stripped when parsed");
        if (abandoned) {
            log_error("request abandoned serving " + remote + ": " + failure + "\n\trequest: " + req.method + " " +
                      req.target + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1"));
            sock.shutdown(tcp::socket::shutdown_both, ec);
            sock.close(ec);
            co_return;
        }
        if (must_close || close_after) {
            co_await close_gracefully(sock);
            co_return;
        }
    }
}

}  // namespace web
