#include "support/connect_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/peer_setup.h"

namespace support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    try {
        for (;;) {
            const std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::use_awaitable);
            co_await asio::async_write(*to, asio::buffer(buf, n), asio::use_awaitable);
        }
    } catch (...) {
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
}

}  // namespace

struct ConnectProxy::Impl {
    ConnectProxy& owner;
    asio::io_context loop;
    tcp::acceptor acceptor{loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    explicit Impl(ConnectProxy& o) : owner(o) {}

    asio::awaitable<void> accept() {
        for (;;) {
            auto client = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
            asio::co_spawn(loop, tunnel(client), asio::detached);
        }
    }

    asio::awaitable<void> tunnel(std::shared_ptr<tcp::socket> client) {
        try {
            std::string buf;
            const std::size_t end =
                co_await asio::async_read_until(*client, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
            const std::string line = buf.substr(0, buf.find("\r\n"));
            buf.erase(0, end);
            // "CONNECT host:port HTTP/1.1"
            const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
            const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                std::lock_guard<std::mutex> hold(owner.lock_);
                owner.targets_.push_back(target);
            }
            const auto colon = target.rfind(':');
            std::string host = target.substr(0, colon);
            if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
            const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
            if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || !loopback) {
                co_await asio::async_write(*client, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\n\r\n")),
                                           asio::use_awaitable);
                co_return;
            }
            auto server = std::make_shared<tcp::socket>(loop);
            const tcp::endpoint to(asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host),
                                   static_cast<unsigned short>(std::stoi(target.substr(colon + 1))));
            co_await server->async_connect(to, asio::use_awaitable);
            co_await asio::async_write(
                *client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), asio::use_awaitable);
            if (!buf.empty()) co_await asio::async_write(*server, asio::buffer(buf), asio::use_awaitable);
            asio::co_spawn(loop, pump(client, server), asio::detached);
            asio::co_spawn(loop, pump(server, client), asio::detached);
        } catch (...) {
        }
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>(*this)) {
    port_ = impl_->acceptor.local_endpoint().port();
    startPeer(impl_->loop, impl_->accept(), thread_);
}

ConnectProxy::~ConnectProxy() { stopPeer(impl_->loop, thread_); }

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard<std::mutex> hold(lock_);
    return targets_;
}

}  // namespace support
