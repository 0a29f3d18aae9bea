#include "server.h"

#include <chrono>
#include <exception>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "handler.h"
#include "platform/platform.h"

namespace demo_gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kIdleTimeout{120};  // longer than a client pool keeps idle connections
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::chrono::seconds kShutdownTimeout{5};
constexpr std::size_t kBodyLimit = 1 << 20;

void logError(const std::string& text) { platform::write_stderr(platform::local_timestamp() + " " + text + "\n"); }

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
    static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string header(const http::request<http::string_body>& req, std::string_view name) {
    auto it = req.find(name);
    return it == req.end() ? std::string() : std::string(it->value());
}

GatewayRequest toGatewayRequest(const http::request<http::string_body>& req) {
    GatewayRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.contentType = header(req, "Content-Type");
    if (auto it = req.find("Encryptkey"); it != req.end()) in.encryptKey = std::string(it->value());
    in.merchantId = header(req, "Merchantid");
    in.requestId = header(req, "Requestid");
    in.partnerId = header(req, "Partnerid");
    in.acceptEncoding = header(req, "Accept-Encoding");
    in.body = req.body();
    return in;
}

http::response<http::string_body> toResponse(GatewayReply& out, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(out.status), version};
    res.set(http::field::server, "demo-gateway");
    if (!out.contentType.empty()) res.set(http::field::content_type, out.contentType);
    if (out.encryptKey) res.set("Encryptkey", *out.encryptKey);
    if (!out.location.empty()) res.set(http::field::location, out.location);
    if (!out.allow.empty()) res.set(http::field::allow, out.allow);
    if (out.gzip) {
        res.set(http::field::content_encoding, "gzip");
        res.set(http::field::vary, "Accept-Encoding");
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(out.body);
    res.prepare_payload();
    return res;
}

void logRequest(const GatewayRequest& in, const GatewayReply& out) {
    platform::write_stdout(platform::local_timestamp() + " " + in.target + " " + out.merchantId + "/" + out.requestId +
                           " " + out.outcome + "\n");
}

// A message that is not HTTP gets one plain answer before the connection closes.
std::optional<http::status> statusForReadError(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
        return http::status::bad_request;
    return std::nullopt;
}

asio::awaitable<void> serve(Stream stream, ServerContext context, std::string peer) {
    stream.next_layer().expires_after(kHandshakeTimeout);
    auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (handshakeError) {
        logError("TLS handshake with " + peer + " failed: " + handshakeError.message());
        co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
        stream.next_layer().expires_after(kIdleTimeout);
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
        if (readError) {
            if (auto status = statusForReadError(readError)) {
                http::response<http::string_body> res{*status, 11};
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.body() = std::string(http::obsolete_reason(*status)) + "\n";
                res.keep_alive(false);
                res.prepare_payload();
                stream.next_layer().expires_after(kWriteTimeout);
                co_await http::async_write(stream, res, kNoThrow);
                logError("request from " + peer + " refused: " + readError.message());
            }
            break;
        }
        const http::request<http::string_body>& req = parser.get();
        const GatewayRequest in = toGatewayRequest(req);
        GatewayReply out = Handle(in, context.book, context.keys);
        logRequest(in, out);
        if (out.reset) {
            // The order is placed; the connection goes without an answer.
            boost::system::error_code ignored;
            stream.next_layer().socket().set_option(asio::socket_base::linger(true, 0), ignored);
            stream.next_layer().socket().close(ignored);
            co_return;
        }
        if (out.held) {
            // The coroutine waits on a timer: the thread goes on serving others.
            stream.next_layer().expires_never();
            asio::steady_timer timer(co_await asio::this_coro::executor, context.slowDelay);
            co_await timer.async_wait(kNoThrow);
        }
        http::response<http::string_body> res = toResponse(out, req.version(), req.keep_alive());
        stream.next_layer().expires_after(kWriteTimeout);
        auto [writeError, written] = co_await http::async_write(stream, res, kNoThrow);
        if (writeError || !res.keep_alive()) break;
    }
    stream.next_layer().expires_after(kShutdownTimeout);
    co_await stream.async_shutdown(kNoThrow);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ServerContext context) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            logError("accept failed: " + ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(kNoThrow);
            continue;
        }
        beast::error_code peerError;
        const tcp::endpoint remote = socket.remote_endpoint(peerError);
        std::string peer =
            peerError ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
        Stream stream(beast::tcp_stream(std::move(socket)), context.tls);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(stream), context, peer), [peer](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logError("connection from " + peer + " ended: " + ex.what());
            }
        });
    }
}

}  // namespace

std::optional<std::string> MakeTlsContext(ssl::context& tls, const std::string& certFile, const std::string& keyFile) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code ec;
    tls.use_certificate_chain_file(certFile, ec);
    if (ec) return "TLS certificate " + certFile + ": " + ec.message();
    tls.use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) return "TLS key " + keyFile + ": " + ec.message();
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
        ERR_clear_error();
        return "TLS key " + keyFile + " does not belong to the certificate " + certFile;
    }
    SSL_CTX_set_alpn_select_cb(tls.native_handle(), selectHttp11, nullptr);
    return std::nullopt;
}

void StartAccepting(tcp::acceptor& acceptor, ServerContext context) {
    asio::co_spawn(acceptor.get_executor(), acceptLoop(acceptor, context), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            logError(std::string("accept loop ended: ") + ex.what());
        }
    });
}

}  // namespace demo_gateway
