#include "support/h2_peer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/peer_setup.h"

namespace support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

struct SessionFree {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksFree {
    void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionFree>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksFree>;

// ALPN: "h2" when the client offers it, otherwise the handshake fails with
// no_application_protocol.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
    for (unsigned int i = 0; i < inlen && i + 1u + in[i] <= inlen; i += 1u + in[i]) {
        if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A client offering no ALPN at all never reaches selectH2: it is refused here.
int refuseWithoutAlpn(SSL* ssl, int* alert, void*) {
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1)
        return SSL_CLIENT_HELLO_SUCCESS;
    *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
    return SSL_CLIENT_HELLO_ERROR;
}

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

nghttp2_nv field(const std::string& name, const std::string& value) {
    // nghttp2 copies names and values on submission; the casts only fit its C types.
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One accepted connection's HTTP/2 state: the requests still open on it.
struct Http2Peer::Connection {
    struct Open {
        Http2Request request;
        std::size_t sent = 0;  // of the answer's body
    };

    Http2Peer& owner;
    const Http2Answer& answer;
    std::string alpn;
    int number = 0;  // of the session, from 1
    std::map<int32_t, Open> streams;
    SessionPtr h2;  // last, so it goes first: nothing it calls back outlives it

    Connection(Http2Peer& o, const Http2Answer& a) : owner(o), answer(a) {}

    static Connection& of(void* userData) { return *static_cast<Connection*>(userData); }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            Connection& c = of(userData);
            Http2Request& r = c.streams[frame->hd.stream_id].request;
            r.alpn = c.alpn;
            r.session = c.number;
        }
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t namelen,
                        const uint8_t* value, std::size_t valuelen, uint8_t, void* userData) {
        Connection& c = of(userData);
        const auto s = c.streams.find(frame->hd.stream_id);
        if (s != c.streams.end())
            s->second.request.headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                                   std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
    }

    static int onData(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, std::size_t len,
                      void* userData) {
        Connection& c = of(userData);
        const auto s = c.streams.find(streamId);
        if (s != c.streams.end()) s->second.request.body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    // A request has ended when a HEADERS or DATA frame carries END_STREAM.
    static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        Connection& c = of(userData);
        const auto s = c.streams.find(frame->hd.stream_id);
        if (s == c.streams.end()) return 0;
        {
            std::lock_guard<std::mutex> hold(c.owner.lock_);
            c.owner.received_.push_back(s->second.request);
        }
        c.owner.changed_.notify_all();
        return c.respond(session, frame->hd.stream_id, s->second) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, std::size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* userData) {
        const std::string& body = of(userData).answer.body;
        Open& open = *static_cast<Open*>(source->ptr);
        const std::size_t n = std::min(length, body.size() - open.sent);
        std::memcpy(buf, body.data() + open.sent, n);
        open.sent += n;
        if (open.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int onClose(nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
        of(userData).streams.erase(streamId);
        return 0;
    }

    int respond(nghttp2_session* session, int32_t streamId, Open& open) const {
        const std::string statusName = ":status", status = std::to_string(answer.status);
        std::vector<std::string> names;
        names.reserve(answer.headers.size());
        std::vector<nghttp2_nv> nva{field(statusName, status)};
        for (const auto& [name, value] : answer.headers) nva.push_back(field(names.emplace_back(lowered(name)), value));
        nghttp2_data_provider body{};
        body.source.ptr = &open;
        body.read_callback = &Connection::readBody;
        return nghttp2_submit_response(session, streamId, nva.data(), nva.size(), &body);
    }

    // The session on the server side, with its first SETTINGS queued.
    bool start() {
        nghttp2_session_callbacks* raw = nullptr;
        if (nghttp2_session_callbacks_new(&raw) != 0) return false;
        const CallbacksPtr callbacks(raw);
        nghttp2_session_callbacks_set_on_begin_headers_callback(raw, &Connection::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(raw, &Connection::onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw, &Connection::onData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(raw, &Connection::onFrame);
        nghttp2_session_callbacks_set_on_stream_close_callback(raw, &Connection::onClose);
        nghttp2_session* session = nullptr;
        if (nghttp2_session_server_new(&session, raw, this) != 0) return false;
        h2.reset(session);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    // Everything nghttp2 has queued to send, in one piece; false on its error.
    bool pending(std::string& out) {
        out.clear();
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(h2.get(), &data);
            if (n < 0) return false;
            if (n == 0) return true;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }
};

struct Http2Peer::Impl {
    Http2Peer& owner;
    const Http2Answer answer;
    asio::io_context loop;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{loop};

    Impl(Http2Peer& o, const ServerCertificate& cert, Http2Answer a) : owner(o), answer(std::move(a)) {
        useCertificate(tls, cert);
        SSL_CTX* ctx = tls.native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);  // HTTP/2 over TLS needs 1.2 at least
        SSL_CTX_set_alpn_select_cb(ctx, &selectH2, nullptr);
        SSL_CTX_set_client_hello_cb(ctx, &refuseWithoutAlpn, nullptr);
        listenOnLoopback(acceptor);
    }

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
            s.set_option(tcp::no_delay(true));
            asio::co_spawn(loop, serve(std::make_shared<Stream>(std::move(s), tls)), asio::detached);
        }
    }

    // Handshake, then: send what nghttp2 has queued, read, hand it to nghttp2,
    // until either side is done with the session.
    asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
        Connection c(owner, answer);
        try {
            co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        } catch (...) {  // no h2 offered, or the client gave up on us
            co_return;
        }
        const unsigned char* alpn = nullptr;
        unsigned int alpnLen = 0;
        SSL_get0_alpn_selected(stream->native_handle(), &alpn, &alpnLen);
        c.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
        c.number = ++owner.sessions_;
        if (!c.start()) co_return;
        try {
            std::string out;
            std::array<char, 16384> in;
            for (;;) {
                if (!c.pending(out)) break;
                if (!out.empty()) co_await asio::async_write(*stream, asio::buffer(out), asio::use_awaitable);
                if (!nghttp2_session_want_read(c.h2.get()) && !nghttp2_session_want_write(c.h2.get())) break;
                const std::size_t n = co_await stream->async_read_some(asio::buffer(in), asio::use_awaitable);
                if (nghttp2_session_mem_recv(c.h2.get(), reinterpret_cast<const uint8_t*>(in.data()), n) < 0) break;
            }
        } catch (...) {  // the client went away
        }
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
    }
};

Http2Peer::Http2Peer(const ServerCertificate& cert, Http2Answer answer)
    : impl_(std::make_unique<Impl>(*this, cert, std::move(answer))) {
    port_ = impl_->acceptor.local_endpoint().port();
    startPeer(impl_->loop, impl_->accept(), thread_);
}

Http2Peer::~Http2Peer() { stopPeer(impl_->loop, thread_); }

std::string Http2Peer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Http2Request> Http2Peer::received() const {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

bool Http2Peer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return received_.size() >= n; });
}

}  // namespace support
