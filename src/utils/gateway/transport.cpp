#include "utils/gateway/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <openssl/ssl.h>

#include "text/ascii.h"
#include "utils/gateway/curl_handles.h"
#include "utils/gateway/host_tally.h"
#include "utils/gateway/trust_store.h"

namespace utils {

namespace {

using Clock = std::chrono::steady_clock;

bool is_https(std::string_view url) { return ascii::iequals(url.substr(0, 8), "https://"); }

constexpr long kKeepAliveSeconds = 30;
constexpr int kMaxRedirects = 10;
constexpr long kIdleAgeSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr int kPollMs = 1000;
constexpr const char* kNotSentAgain =
    "the gateway closed the connection after receiving the request, without an answer; the request was not sent "
    "again, so its outcome is unknown: settle it with a query";

// One exchange, from the caller's hand-off to its reply, across the
// redirects it follows; everything libcurl points into lives here.
struct Transfer {
    GatewayRequest req;
    std::function<void(GatewayReply)> done;
    int redirects = 0;  // followed so far
    bool get = false;   // a 301, 302 or 303 turned the POST into a bodiless GET
    curl::Easy easy;
    curl::Slist headers;
    std::string host;             // HostTally key
    X509_STORE* trust = nullptr;  // the transport's, which outlives every exchange
    size_t body_sent = 0;         // bytes of the body handed to libcurl for this request
    GatewayReply reply;
    char errors[CURL_ERROR_SIZE] = {};
    // The connection's set-up, watched by the client thread: since when
    // libcurl has it, since when its TLS handshake runs (a new connection's),
    // and whether its connection is ready to carry the request.
    Clock::time_point connecting_since;
    Clock::time_point handshake_since;
    bool connected = false;
};

// libcurl calls this as a new connection's TLS handshake is about to begin:
// its TCP connection (and a proxy's tunnel) is up. The connection verifies
// the gateway against the transport's one trust store (libcurl itself loads
// none: its CA file and directory are unset).
CURLcode onHandshakeStart(CURL*, void* ssl_ctx, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->handshake_since = Clock::now();
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), t->trust);
    return CURLE_OK;
}

// The trust store reaches a connection only through OpenSSL's context, so
// libcurl must be built with OpenSSL; with any other TLS library nothing is
// trusted and the transport says why.
base::Error tls_library_takes_the_store() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    const std::string_view tls = v != nullptr && v->ssl_version != nullptr ? v->ssl_version : "";
    if (tls.substr(0, 7) == "OpenSSL") return std::nullopt;
    return "libcurl's TLS library (" + std::string(tls) + ") cannot take the trust store: nothing is trusted";
}

// A connection, new or reused, is ready and the request is about to leave.
int onConnectionReady(void* p, char*, char*, int, int) {
    static_cast<Transfer*>(p)->connected = true;
    return CURL_PREREQFUNC_OK;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The body goes to libcurl through a read callback so that a resend is in our
// hands: libcurl rewinds to send a request again on another connection, and
// that is allowed only while no byte of the body has left. Once any has, the
// gateway may have acted on it, and the exchange fails instead of repeating
// a transfer order.
size_t onBodyRead(char* buffer, size_t size, size_t count, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const size_t n = std::min(size * count, t->req.body.size() - t->body_sent);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes of a body, not a string
    std::memcpy(buffer, t->req.body.data() + t->body_sent, n);
    t->body_sent += n;
    return n;
}

int onBodySeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    if (origin != SEEK_SET || offset != 0 || t->body_sent != 0) return CURL_SEEKFUNC_FAIL;
    return CURL_SEEKFUNC_OK;
}

// Each answer in a redirect chain (and a proxy's or a 1xx answer) starts
// with its status line, so only the last answer's fields remain.
size_t onHeader(char* data, size_t size, size_t count, void* p) {
    auto* t = static_cast<Transfer*>(p);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t->reply.headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!t->reply.headers.empty()) {  // folded continuation of the previous field
            std::string& value = t->reply.headers.back().second;
            value.push_back(' ');
            value.append(trimmed(line));
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* p) {
    auto* t = static_cast<Transfer*>(p);
    t->reply.body.append(data, size * count);
    return size * count;
}

// One TLS session cache for every exchange: a new connection to the gateway
// resumes the session of an earlier one (an abbreviated handshake, with no
// certificate chain sent and checked again) instead of paying a full one.
// Only sessions are shared, never connections: libcurl does not support a
// connection cache shared between handles, and the multi handle keeps the
// pool. The locks are there for whichever thread libcurl calls from.
class SessionCache {
public:
    SessionCache() : share_(curl_share_init()) {
        if (!share_) return;
        CURLSH* s = share_.get();
        const bool ok = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock) == CURLSHE_OK &&
                        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock) == CURLSHE_OK &&
                        curl_share_setopt(s, CURLSHOPT_USERDATA, static_cast<void*>(this)) == CURLSHE_OK &&
                        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ok) share_.reset();
    }
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // nullptr when it could not be made: exchanges then do full handshakes.
    CURLSH* handle() const { return share_.get(); }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
        static_cast<SessionCache*>(p)->locks_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* p) { static_cast<SessionCache*>(p)->locks_[data].unlock(); }

    std::mutex locks_[CURL_LOCK_DATA_LAST];
    curl::Share share_;  // released only after every handle that used it, and before the locks it calls
};

std::string errorText(CURLcode rc, const char* detail) {
    std::string text = curl_easy_strerror(rc);
    std::string_view d = trimmed(detail);
    if (!d.empty() && d != text) text.append(": ").append(d);
    return text;
}

}  // namespace

class GatewayTransport::Client {
public:
    explicit Client(TransportSettings settings)
        : connectLimit_(settings.connect_timeout_ms), handshakeLimit_(settings.tls_handshake_timeout_ms),
          hosts_(settings.idle_connections) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        proxies_ = std::move(settings.proxies);
        trust_ = build_trust_store(settings.ca_file, settings.system_ca_dir);
        if (!trust_.err) trust_.err = tls_library_takes_the_store();
        userAgent_ = libcurlUserAgent();
        sessions_ = std::make_unique<SessionCache>();
        multi_.reset(curl_multi_init());
        // The pool's own bound, over all hosts, never below what one host may keep.
        const long idle = static_cast<long>(std::min<std::size_t>(settings.idle_connections, 10'000));
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, std::max(kMaxIdleConnections, idle));
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        thread_ = std::thread([this] { run(); });
    }

    ~Client() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        curl_multi_wakeup(multi_.get());
        thread_.join();
        multi_.reset();
        sessions_.reset();
        curl_global_cleanup();
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            queue_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_.get());
    }

private:
    void run() {
        while (true) {
            std::deque<std::unique_ptr<Transfer>> batch;
            bool stopping;
            {
                std::lock_guard<std::mutex> hold(lock_);
                batch.swap(queue_);
                stopping = stop_;
            }
            for (std::unique_ptr<Transfer>& t : batch) start(std::move(t));
            if (stopping) break;
            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            collectCompletions();
            const int wait = endOverdueConnections();
            curl_multi_poll(multi_.get(), nullptr, 0, wait, nullptr);
        }
        // Only when the transport goes: whatever is still in flight ends with an error.
        while (!active_.empty()) finish(active_.begin()->first, CURLE_ABORTED_BY_CALLBACK, "gateway transport stopped");
    }

    void start(std::unique_ptr<Transfer> t) {
        if (trust_.err) return deliver(*t, *trust_.err);
        t->trust = trust_.store.get();
        t->easy.reset(curl_easy_init());
        if (!t->easy || !configure(*t)) return deliver(*t, "gateway request could not be set up");

        // A probe holds no place in the pool's tally.
        if (t->req.connect_only_ms == 0) t->host = hosts_.key(t->req.url);
        if (!t->host.empty() && hosts_.begin(t->host)) curl_easy_setopt(t->easy.get(), CURLOPT_FORBID_REUSE, 1L);
        CURL* e = t->easy.get();
        if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
            if (!t->host.empty()) hosts_.end(t->host, 0);
            return deliver(*t, "gateway request could not be started");
        }
        t->connecting_since = Clock::now();
        active_.emplace(e, std::move(t));
    }

    // An exchange whose new connection has not been made within the connect
    // limit, or whose TLS handshake has not finished within its own, ends
    // here (nothing of it left). Returns how long the loop may wait before
    // the next limit is reached.
    int endOverdueConnections() {
        const Clock::time_point now = Clock::now();
        Clock::duration next = std::chrono::milliseconds(kPollMs);
        std::vector<std::pair<CURL*, std::string>> overdue;
        for (const auto& [e, t] : active_) {
            if (t->connected) continue;
            const bool handshaking = t->handshake_since != Clock::time_point{};
            const Clock::time_point due =
                handshaking ? t->handshake_since + handshakeLimit_ : t->connecting_since + connectLimit_;
            if (now < due) {
                next = std::min(next, due - now);
                continue;
            }
            const std::string where = t->host.empty() ? HostTally::key(t->req.url) : t->host;
            overdue.emplace_back(e, handshaking ? "the TLS handshake with " + where + " did not finish within " +
                                                      std::to_string(handshakeLimit_.count()) + " ms"
                                                : "no connection to " + where + " was made within " +
                                                      std::to_string(connectLimit_.count()) + " ms");
        }
        for (auto& [e, why] : overdue)
            finish(e, CURLE_OPERATION_TIMEDOUT, errorText(CURLE_OPERATION_TIMEDOUT, why.c_str()).c_str());
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next).count());
    }

    bool configure(Transfer& t) {
        CURL* e = t.easy.get();
        curl_slist* list = nullptr;
        auto add = [&](const std::string& line) {
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (grown == nullptr) return false;
            list = grown;
            return true;
        };
        bool ok = t.get || add("Content-Length: " + std::to_string(t.req.body.size()));
        // libcurl drops "Name: " with nothing after it; "Name;" sends it empty.
        for (const auto& [name, value] : t.req.headers) {
            std::string line = name;
            if (value.empty()) line += ';';
            else line.append(": ").append(value);
            ok = ok && add(line);
        }
        // "Name:" removes a header libcurl would add; "Accept-Encoding" of our
        // own puts it last, and CURLOPT_ACCEPT_ENCODING still decodes gzip.
        ok = ok && add("Accept-Encoding: gzip") && add("Accept:") && add("Expect:");
        t.headers.reset(list);
        if (!ok) return false;

        const std::string scheme = ascii::to_lower(t.req.url.substr(0, t.req.url.find(':')));
        bool set = true;
        auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(e, o, v) == CURLE_OK; };
        opt(CURLOPT_PRIVATE, static_cast<void*>(&t));
        opt(CURLOPT_URL, t.req.url.c_str());
        opt(CURLOPT_PROTOCOLS_STR, "http,https");
        if (t.get) {
            opt(CURLOPT_HTTPGET, 1L);
        } else {
            t.body_sent = 0;
            opt(CURLOPT_POST, 1L);
            opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.req.body.size()));
            opt(CURLOPT_READFUNCTION, onBodyRead);
            opt(CURLOPT_READDATA, static_cast<void*>(&t));
            opt(CURLOPT_SEEKFUNCTION, onBodySeek);
            opt(CURLOPT_SEEKDATA, static_cast<void*>(&t));
        }
        opt(CURLOPT_HTTPHEADER, t.headers.get());
        opt(CURLOPT_USERAGENT, userAgent_.c_str());
        opt(CURLOPT_ACCEPT_ENCODING, "gzip");
        opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        opt(CURLOPT_SSL_VERIFYPEER, 1L);
        opt(CURLOPT_SSL_VERIFYHOST, 2L);
        if (sessions_->handle() != nullptr) opt(CURLOPT_SHARE, sessions_->handle());
        // Trust is the store onHandshakeStart gives the connection, nothing libcurl would load.
        opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        // The set-up's two limits are watched here (endOverdueConnections);
        // libcurl's own covers both together, as a backstop.
        opt(CURLOPT_CONNECTTIMEOUT_MS, connectLimit_.count() + handshakeLimit_.count());
        opt(CURLOPT_SSL_CTX_FUNCTION, onHandshakeStart);
        opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
        opt(CURLOPT_PREREQFUNCTION, onConnectionReady);
        opt(CURLOPT_PREREQDATA, static_cast<void*>(&t));
        opt(CURLOPT_TCP_KEEPALIVE, 1L);
        opt(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
        opt(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
        opt(CURLOPT_PROXY, proxyFor(proxies_, scheme).c_str());
        opt(CURLOPT_NOPROXY, proxies_.noProxy.c_str());
        opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        opt(CURLOPT_FOLLOWLOCATION, 0L);  // followed here, see redirect()
        opt(CURLOPT_MAXAGE_CONN, kIdleAgeSeconds);
        if (t.req.connect_only_ms > 0) {
            opt(CURLOPT_CONNECT_ONLY, 1L);
            opt(CURLOPT_FRESH_CONNECT, 1L);
            opt(CURLOPT_FORBID_REUSE, 1L);
            opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            opt(CURLOPT_CONNECTTIMEOUT_MS, t.req.connect_only_ms);
            opt(CURLOPT_TIMEOUT_MS, t.req.connect_only_ms);
        }
        opt(CURLOPT_NOSIGNAL, 1L);
        opt(CURLOPT_ERRORBUFFER, t.errors);
        opt(CURLOPT_HEADERFUNCTION, onHeader);
        opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
        opt(CURLOPT_WRITEFUNCTION, onBody);
        opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
        return set;
    }

    void collectCompletions() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            CURL* e = m->easy_handle;
            const CURLcode rc = m->data.result;  // m is invalid once the handle is removed
            finish(e, rc, nullptr);
        }
    }

    void finish(CURL* e, CURLcode rc, const char* why) {
        auto it = active_.find(e);
        if (it == active_.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        long version = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->reply.status);
        curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
        // Past the pre-transfer point the request may be on its way.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        t->reply.sent = pretransfer > 0 || t->body_sent > 0;
        t->reply.trust_failed = rc == CURLE_PEER_FAILED_VERIFICATION;
        if (!t->host.empty()) hosts_.end(t->host, rc == CURLE_OK ? version : 0);
        // The connection went back to the pool (or was closed) when the
        // transfer finished; removing the handle lets go of it for good.
        curl_multi_remove_handle(multi_.get(), e);
        // libcurl would send a request again when a reused connection dies
        // unanswered; our seek callback refuses once the body has left.
        if (rc == CURLE_SEND_FAIL_REWIND && t->body_sent != 0 && why == nullptr) why = kNotSentAgain;
        if (rc != CURLE_OK) {
            t->reply.failure = static_cast<int>(rc);
            return deliver(*t, why != nullptr ? std::string(why) : errorText(rc, t->errors));
        }
        if (t->req.connect_only_ms == 0 && redirect(t)) return;
        deliver(*t, std::nullopt);
    }

    // Redirects are followed here rather than by libcurl, which would keep
    // our Content-Length on a POST turned GET: 301, 302 and 303 continue as a
    // GET without body, 307 and 308 repeat the request as it was; our headers
    // go along. The eleventh redirect fails the exchange.
    bool redirect(std::unique_ptr<Transfer>& t) {
        const long s = t->reply.status;
        if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return false;
        char* location = nullptr;
        if (curl_easy_getinfo(t->easy.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr ||
            *location == '\0')
            return false;  // no Location: the redirect is the answer
        if (t->redirects >= kMaxRedirects) {
            deliver(*t, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
            return true;
        }
        // An exchange that began over https never goes on in the clear: the
        // ids, the wrapped key and the sealed order would travel to a peer
        // nobody checked.
        if (is_https(t->req.url) && !is_https(location)) {
            deliver(*t, "the gateway redirected to " + std::string(location) + ", which is not https: not followed");
            return true;
        }
        // The same exchange goes on with a fresh handle; the location is the
        // old handle's, so it is copied before that goes.
        t->req.url = location;
        t->easy.reset();
        t->headers.reset();
        t->host.clear();
        t->body_sent = 0;
        t->reply = GatewayReply{};
        t->errors[0] = '\0';
        t->handshake_since = {};
        t->connected = false;
        ++t->redirects;
        t->get = t->get || s <= 303;
        if (t->get) t->req.body.clear();
        start(std::move(t));
        return true;
    }

    static void deliver(Transfer& t, base::Error err) {
        GatewayReply reply = std::move(t.reply);
        if (t.redirects > 0) reply.sent = true;  // an earlier request of this exchange left
        if (err)
            reply = GatewayReply{std::move(err), reply.status, {}, {}, reply.failure, reply.sent, reply.trust_failed};
        auto done = std::move(t.done);
        try {
            done(std::move(reply));
        } catch (...) {
            // A callback must not take the transport thread down with it.
        }
    }

    const std::chrono::milliseconds connectLimit_, handshakeLimit_;
    ProxySettings proxies_;
    TrustStore trust_;
    std::string userAgent_;
    std::unique_ptr<SessionCache> sessions_;
    curl::Multi multi_;
    HostTally hosts_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;

    std::mutex lock_;
    std::deque<std::unique_ptr<Transfer>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

GatewayTransport::GatewayTransport(TransportSettings settings)
    : client_(std::make_unique<Client>(std::move(settings))) {}

GatewayTransport::~GatewayTransport() = default;

void GatewayTransport::send(GatewayRequest req, std::function<void(GatewayReply)> done) {
    auto t = std::make_unique<Transfer>();
    t->req = std::move(req);
    t->done = std::move(done);
    client_->send(std::move(t));
}

}  // namespace utils
