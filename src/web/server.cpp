#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_log.h"
#include "base/waits.h"
#include "platform/platform.h"
#include "platform/process_limits.h"
#include "web/connection.h"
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

// How many connections one failed accept closes: enough for a small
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
    OpenConnections connections;
    std::atomic<size_t> released{0};
    IoRunners loops;
    std::list<tcp::acceptor> acceptors;  // stable: each accept loop holds its own by reference
    unsigned short bound_port = 0;

    std::chrono::milliseconds linger_total, linger_silence;

    // Loop 0 accepts and serves no connection: Asio keeps a record of every
    // descriptor a loop has had (for reuse, never freed), and it makes them on
    // the accepting thread; packed together there, after a burst they pin
    // their own 170 bytes each and not the pages of connections long gone.
    Impl(const Router& r, ServerOptions o)
        : router(r), connections(o.io_threads + 1, o.request_budget), loops(o.io_threads + 1),
          linger_total(o.linger_total), linger_silence(o.linger_silence) {
        for (size_t i = 0; i < loops.size(); ++i) arrivals.push_back(std::make_unique<Arrivals>());
    }

    // Accepted sockets on their way to their loops, handed over in batches
    // with no allocation of their own on the accepting thread (see above).
    struct Arrivals {
        std::mutex lock;
        std::vector<tcp::socket> waiting, taken;  // kept, so a burst reuses their room
        bool posted = false;
    };
    std::vector<std::unique_ptr<Arrivals>> arrivals;

    void start_accepting(tcp::acceptor acceptor);
    awaitable<void> accept_loop(tcp::acceptor& acceptor);
    void hand_over(size_t loop, tcp::socket sock);
    void start_arrivals(size_t loop);
    awaitable<void> give_memory_back();
};

Server::Server(const Router& router, ServerOptions options) {
    if (options.io_threads == 0) options.io_threads = platform::usable_cores();
    platform::raise_descriptor_limit();
    platform::ignore_broken_pipe();
    platform::configure_allocator();
    impl_ = std::make_unique<Impl>(router, options);
    asio::co_spawn(impl_->loops.loop(0), impl_->give_memory_back(), base::log_failed_end("the memory timer"));
}

Server::~Server() {
    // Every loop thread ends before anything it uses goes, and the loops
    // themselves once no pool thread is still inside the post() that handed
    // a handler back to one of them.
    stop();
    impl_->loops.join();
    base::wait_for_hand_backs();
}

namespace {

struct Bound {
    std::optional<tcp::acceptor> acceptor;
    const char* step = "";  // the step that failed
    boost::system::error_code ec;
};

// A listening acceptor on the endpoint, or the step that failed. An IPv6
// wildcard that cannot be opened (no IPv6 here) falls back to IPv4's.
Bound open_acceptor(const asio::any_io_executor& ex, tcp::endpoint ep) {
    Bound b;
    const bool dual_stack = ep.address() == asio::ip::address(asio::ip::address_v6::any());
    tcp::acceptor acceptor(ex);
    acceptor.open(ep.protocol(), b.ec);
    if (b.ec && dual_stack) {
        ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
        acceptor.open(ep.protocol(), b.ec);
    }
    if (b.ec) {
        b.step = "socket";
        return b;
    }
    boost::system::error_code ignored;
    if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ignored);
#ifndef _WIN32
    // On POSIX this only allows a quick restart; on Windows it would let a second
    // process bind a port that is in use.
    acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
#else
    // Windows lets a bind to one address share a port that another program
    // has bound on every interface; this makes the port ours alone, or the bind fail.
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ignored);
#endif
    acceptor.bind(ep, b.ec);
    if (b.ec) {
        b.step = "bind";
        return b;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, b.ec);
    if (b.ec) {
        b.step = "listen";
        return b;
    }
    b.acceptor.emplace(std::move(acceptor));
    return b;
}

std::string listen_failure(const std::string& address, const Bound& b) {
    return "listen tcp " + address + ": " + b.step + ": " + lower_first(b.ec.message());
}

// No IPv6 on this machine, or no ::1 on its loopback interface.
bool no_ipv6(const Bound& b) {
    return b.ec == asio::error::address_family_not_supported || b.ec == boost::system::errc::address_not_available;
}

}  // namespace

std::optional<std::string> Server::listen(const std::string& host, unsigned short port) {
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string address = shown + ":" + std::to_string(port);
    tcp::endpoint ep(asio::ip::address_v6::any(), port);
    if (!host.empty()) {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        if (ec) return listen_failure(address, Bound{std::nullopt, "lookup", ec});
        ep = tcp::endpoint(addr, port);
    }
    Bound b = open_acceptor(impl_->loops.loop(0).get_executor(), ep);
    if (!b.acceptor) return listen_failure(address, b);
    impl_->start_accepting(std::move(*b.acceptor));
    return std::nullopt;
}

std::optional<std::string> Server::listen_loopback(unsigned short port) {
    const std::string address = ":" + std::to_string(port);
    auto ex = impl_->loops.loop(0).get_executor();
    Bound v4 = open_acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!v4.acceptor) return listen_failure(address, v4);
    boost::system::error_code ec;
    const unsigned short chosen = v4.acceptor->local_endpoint(ec).port();
    Bound v6 = open_acceptor(ex, tcp::endpoint(asio::ip::address_v6::loopback(), chosen));
    if (!v6.acceptor && !no_ipv6(v6)) return listen_failure(address, v6);  // the IPv4 one closes as it goes
    impl_->start_accepting(std::move(*v4.acceptor));
    if (v6.acceptor) impl_->start_accepting(std::move(*v6.acceptor));
    return std::nullopt;
}

void Server::Impl::start_accepting(tcp::acceptor acceptor) {
    boost::system::error_code ec;
    if (bound_port == 0) bound_port = acceptor.local_endpoint(ec).port();
    acceptors.push_back(std::move(acceptor));
    asio::co_spawn(loops.loop(0), accept_loop(acceptors.back()), base::log_failed_end("the accepting loop"));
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
            // Treated as running out: other connections make room first.
            delay = connections.evict(kEvictBatch) > 0 || delay == 0ms
                        ? 5ms
                        : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
            base::log_error("accept paused: the last " + std::to_string(kDescriptorReserve) +
                            " descriptors are kept for operations in flight; retrying in " +
                            std::to_string(delay.count()) + "ms");
            timer.expires_after(delay);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (!acceptor.is_open()) co_return;
            continue;
        }
        // Connections are spread over the loops in turn.
        const size_t loop = loops.next_index(1);
        tcp::socket sock(co_await acceptor.async_accept(loops.loop(loop), asio::redirect_error(use_awaitable, ec)));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1000ms);
            // Out of descriptors: the connections whose last byte moved longest
            // ago make room, so new clients keep being served.
            if (out_of_descriptors(ec) && connections.evict(kEvictBatch) > 0) delay = 5ms;
            base::log_error("accept error: " + lower_first(ec.message()) + "; retrying in " +
                            std::to_string(delay.count()) + "ms");
            timer.expires_after(delay);
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        delay = 0ms;
        sock.set_option(tcp::no_delay(true), ec);
        hand_over(loop, std::move(sock));
    }
}

void Server::Impl::hand_over(size_t loop, tcp::socket sock) {
    Arrivals& a = *arrivals[loop];
    bool post = false;
    {
        std::lock_guard<std::mutex> hold(a.lock);
        a.waiting.push_back(std::move(sock));
        post = !a.posted;
        a.posted = true;
    }
    if (post) asio::post(loops.loop(loop), [this, loop] { start_arrivals(loop); });
}

// The connection's own objects are made on its loop's thread, so that they
// come from that thread's heap: once a burst of connections is over, those
// heaps are free as a whole and go back to the system.
void Server::Impl::start_arrivals(size_t loop) {
    Arrivals& a = *arrivals[loop];
    {
        std::lock_guard<std::mutex> hold(a.lock);
        a.waiting.swap(a.taken);
        a.posted = false;
    }
    for (tcp::socket& sock : a.taken) {
        boost::system::error_code rec;
        auto conn = std::make_shared<Connection>(std::move(sock), loop);
        std::string remote = endpoint_text(conn->sock.remote_endpoint(rec));
        auto conn_ex = conn->sock.get_executor();
        asio::co_spawn(conn_ex,
                       serve_connection(std::move(conn),
                                        SessionContext{router, connections, released, linger_total, linger_silence}),
                       base::log_failed_end("connection " + remote));
    }
    a.taken.clear();
}

awaitable<void> Server::Impl::give_memory_back() {
    // After connections close or large bodies are done, the allocator keeps
    // their memory; hand it back once things settle, at most once a second.
    // The same tick writes the counts of refusals collapsed in the log.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(1s);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        base::refusal_log().flush(std::chrono::steady_clock::now());
        if (released.exchange(0, std::memory_order_relaxed) > 0) platform::release_free_memory();
    }
}

}  // namespace web
