#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.h"
#include "platform/process_limits.h"
#include "web/connection.h"
#include "web/error_log.h"
#include "web/io_runners.h"
#include "web/session.h"

namespace web {

namespace asio = boost::asio;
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

bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// How many waiting connections one failed accept closes: enough for a small
// burst of new clients to get in before the next retry.
constexpr size_t kEvictBatch = 16;

// Descriptors that accepting never takes: what operations in flight need for
// their key files, the journal and their gateway connections.
constexpr unsigned long kDescriptorReserve = 64;

}  // namespace

struct Server::Impl {
    const Router& router;
    // Declared before the loops, so they outlive the connections the loops
    // destroy last.
    WaitingConnections waiting;
    std::atomic<size_t> released{0};
    IoRunners loops;
    std::list<tcp::acceptor> acceptors;  // stable: each accept loop holds its own by reference
    unsigned short bound_port = 0;

    Impl(const Router& r, ServerOptions o) : router(r), waiting(o.io_threads), loops(o.io_threads) {}

    awaitable<void> accept_loop(tcp::acceptor& acceptor);
    awaitable<void> give_memory_back();
};

Server::Server(const Router& router, ServerOptions options) {
    if (options.io_threads == 0) options.io_threads = platform::usable_cores();
    platform::raise_descriptor_limit();
    platform::keep_large_blocks_apart();
    impl_ = std::make_unique<Impl>(router, options);
    asio::co_spawn(impl_->loops.loop(0), impl_->give_memory_back(), asio::detached);
}

Server::~Server() {
    // Every loop thread ends before anything it uses goes.
    stop();
    impl_->loops.join();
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
        if (platform::descriptor_reserve_reached(kDescriptorReserve)) {
            // Treated as running out: waiting connections make room first.
            delay = waiting.evict(kEvictBatch) > 0 || delay == 0ms
                        ? 5ms
                        : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
            log_error("accept paused: the last " + std::to_string(kDescriptorReserve) +
                      " descriptors are kept for operations in flight; retrying in " + std::to_string(delay.count()) +
                      "ms");
            timer.expires_after(delay);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (!acceptor.is_open()) co_return;
            continue;
        }
        // Connections are spread over the loops in turn.
        const size_t loop = loops.next_index();
        tcp::socket sock(co_await acceptor.async_accept(loops.loop(loop), asio::redirect_error(use_awaitable, ec)));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
            // Out of descriptors: the connections that have waited longest for a
            // request make room, so new clients keep being served.
            if (out_of_descriptors(ec) && waiting.evict(kEvictBatch) > 0) delay = 5ms;
            log_error("accept error: " + lower_first(ec.message()) + "; retrying in " + std::to_string(delay.count()) + "ms");
            timer.expires_after(delay);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        delay = 0ms;
        sock.set_option(tcp::no_delay(true), ec);
        // The connection's own objects are made on its loop's thread, so that
        // they come from that thread's heap: once a burst of connections is
        // over, those heaps are free as a whole and go back to the system.
        auto ex = sock.get_executor();
        asio::post(ex, [this, loop, sock = std::move(sock)]() mutable {
            boost::system::error_code rec;
            auto conn = std::make_shared<Connection>(std::move(sock), loop);
            std::string remote = endpoint_text(conn->sock.remote_endpoint(rec));
            auto conn_ex = conn->sock.get_executor();
            asio::co_spawn(conn_ex, serve_connection(std::move(conn), SessionContext{router, waiting, released}),
                           [remote](std::exception_ptr e) {
                               if (!e) return;
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& x) {
                                   log_error("connection " + remote + " ended: " + x.what());
                               } catch (...) {
                                   log_error("connection " + remote + " ended: unknown failure");
                               }
                           });
        });
    }
}

awaitable<void> Server::Impl::give_memory_back() {
    // After connections close or large bodies are done, the allocator keeps
    // their memory; hand it back once things settle, at most once a second.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(1s);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        if (released.exchange(0, std::memory_order_relaxed) > 0) platform::release_free_memory();
    }
}

}  // namespace web
