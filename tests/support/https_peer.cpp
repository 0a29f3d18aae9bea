#include "support/https_peer.h"

#include <set>
#include <stdexcept>

#include <zlib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "support/peer_setup.h"

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string ReceivedRequest::method() const { return requestLine.substr(0, requestLine.find(' ')); }

std::string ReceivedRequest::target() const {
    const auto a = requestLine.find(' ');
    const auto b = requestLine.rfind(' ');
    return a == std::string::npos || b <= a ? "" : requestLine.substr(a + 1, b - a - 1);
}

std::string ReceivedRequest::header(std::string_view name) const {
    for (const auto& line : headerLines) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && equalFold(std::string_view(line).substr(0, colon), name))
            return std::string(trim(std::string_view(line).substr(colon + 1)));
    }
    return "";
}

bool ReceivedRequest::hasHeader(std::string_view name) const {
    for (const auto& line : headerLines) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && equalFold(std::string_view(line).substr(0, colon), name)) return true;
    }
    return false;
}

std::string gzipped(std::string_view bytes) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

struct HttpsPeer::Impl {
    HttpsPeer& owner;
    Script script;
    asio::io_context loop;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{loop};
    std::set<std::shared_ptr<Stream>> open;  // touched on the loop thread only

    Impl(HttpsPeer& o, const ServerCertificate& cert, Script s) : owner(o), script(std::move(s)) {
        useCertificate(tls, cert);
        listenOnLoopback(acceptor);
    }

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
            s.set_option(tcp::no_delay(true));  // no Nagle delay in the measured latency
            const int id = ++owner.accepted_;
            asio::co_spawn(loop, session(std::make_shared<Stream>(std::move(s), tls), id), asio::detached);
        }
    }

    asio::awaitable<void> session(std::shared_ptr<Stream> stream, int id) {
        open.insert(stream);
        ++owner.open_;
        try {
            co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            ++owner.handshakes_;
            const bool resumed = SSL_session_reused(stream->native_handle()) == 1;
            std::string buf;
            for (;;) {
                const std::size_t headEnd = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buf),
                                                                            "\r\n\r\n", asio::use_awaitable);
                ReceivedRequest req;
                req.connection = id;
                req.resumedSession = resumed;
                std::string_view head(buf.data(), headEnd - 4);
                for (std::size_t start = 0, n = 0; start <= head.size(); start = n + 2) {
                    n = head.find("\r\n", start);
                    if (n == std::string_view::npos) n = head.size();
                    std::string line(head.substr(start, n - start));
                    if (start == 0) req.requestLine = std::move(line);
                    else req.headerLines.push_back(std::move(line));
                    if (n == head.size()) break;
                }
                const std::string length = req.header("Content-Length");
                const std::size_t bodyLen = length.empty() ? 0 : std::stoul(length);
                buf.erase(0, headEnd);
                if (buf.size() < bodyLen)
                    co_await asio::async_read(*stream, asio::dynamic_buffer(buf),
                                              asio::transfer_at_least(bodyLen - buf.size()), asio::use_awaitable);
                req.body = buf.substr(0, bodyLen);
                buf.erase(0, bodyLen);

                ScriptedAnswer a = script(req);
                {
                    std::lock_guard<std::mutex> hold(owner.lock_);
                    owner.received_.push_back(req);
                }
                owner.changed_.notify_all();

                if (a.reset) {  // the request was taken; the connection goes with no answer
                    boost::system::error_code ignored;
                    stream->lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
                    break;
                }
                if (a.hang) {  // keep reading until the other side or closeAll ends it
                    char sink[1024];
                    for (;;) co_await stream->async_read_some(asio::buffer(sink), asio::use_awaitable);
                }
                while (a.heldWhile && a.heldWhile()) {
                    asio::steady_timer t(loop, std::chrono::milliseconds(20));
                    co_await t.async_wait(asio::use_awaitable);
                }
                if (a.delay.count() > 0) {
                    asio::steady_timer t(loop, a.delay);
                    co_await t.async_wait(asio::use_awaitable);
                }
                http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
                for (const auto& [name, value] : a.headers) res.insert(name, value);
                if (a.gzip) {
                    res.set(http::field::content_encoding, "gzip");
                    res.body() = gzipped(a.body);
                } else {
                    res.body() = a.body;
                }
                res.prepare_payload();
                co_await http::async_write(*stream, res, asio::use_awaitable);
            }
        } catch (...) {
        }
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
        open.erase(stream);
        {
            std::lock_guard<std::mutex> hold(owner.lock_);
            --owner.open_;
        }
        owner.changed_.notify_all();
    }
};

HttpsPeer::HttpsPeer(const ServerCertificate& cert, Script script)
    : impl_(std::make_unique<Impl>(*this, cert, std::move(script))) {
    port_ = impl_->acceptor.local_endpoint().port();
    startPeer(impl_->loop, impl_->accept(), thread_);
}

HttpsPeer::~HttpsPeer() { stopPeer(impl_->loop, thread_); }

std::string HttpsPeer::url(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> HttpsPeer::received() const {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

bool HttpsPeer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return received_.size() >= n; });
}

bool HttpsPeer::waitForOpenAtMost(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return open_.load() <= n; });
}

void HttpsPeer::closeAll() {
    asio::post(impl_->loop, [this] {
        for (const auto& s : impl_->open) {
            boost::system::error_code ignored;
            s->lowest_layer().close(ignored);
        }
    });
}

}  // namespace support
