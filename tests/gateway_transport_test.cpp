// The gateway transport against real HTTPS peers on loopback: what goes on
// the wire, what comes back, redirects, trust, proxies, pooling and waiting.
// Each suite makes the transports its trust and proxy settings call for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "gomod/setup_check.h"
#include "support/connect_proxy.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/gateway_calls.h"
#include "support/h2_peer.h"
#include "support/https_peer.h"
#include "support/process_counts.h"
#include "support/silent_gateway.h"
#include "utils/gateway/transport.h"

namespace {

using namespace std::chrono_literals;
using support::HttpsPeer;
using support::postTo;
using support::ReceivedRequest;
using support::ScriptedAnswer;
using utils::HeaderList;

const HeaderList kHeaders = {{"Content-Type", "application/vnd.zelqa-v3.0+json"},
                             {"Encryptkey", "c2Vzc2lvbg=="},
                             {"Merchantid", "M100"},
                             {"Partnerid", "P200"},
                             {"Requestid", "R300"}};

ScriptedAnswer ok(std::string body = "ok") { return ScriptedAnswer{200, {}, std::move(body)}; }

std::string userAgent() { return std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version; }

// A loopback port nobody listens on.
unsigned short closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The suites' transport: trust is the "system" store (a hashed directory
// with a CA of its own here) plus the extra CA file, both from the fixture;
// no proxy.
struct Material {
    support::TempDir dir;  // this process's own files
    const support::TlsMaterial& tls = support::fixtureTls();
    support::ServerCertificate systemCert = tls.systemPeer, cert = tls.gatewayPeer, strangerCert = tls.strangerPeer,
                               otherNameCert = tls.gatewayOtherName;
    utils::GatewayTransport transport{{tls.gatewayCa, tls.systemStore, {}}};
};

Material& material() {
    static Material m;
    return m;
}

utils::GatewayTransport& gateway() { return material().transport; }

utils::GatewayReply exchangeNow(utils::GatewayRequest req, std::chrono::milliseconds timeout = 20s) {
    return support::exchangeNow(gateway(), std::move(req), timeout);
}

class Transport : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)material(); }
    const support::ServerCertificate& cert() const { return material().cert; }
};

TEST_F(Transport, SendsThePostExactlyAsGivenOverHttp11) {
    HttpsPeer peer(cert(), [](const ReceivedRequest&) { return ok(); });
    const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/api/order?v=1"), kHeaders, "Qm9keQ=="));
    ASSERT_FALSE(reply.err) << *reply.err;
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].requestLine, "POST /api/order?v=1 HTTP/1.1");
    const std::vector<std::string> expected = {
        "Host: 127.0.0.1:" + std::to_string(peer.port()),
        "User-Agent: " + userAgent(),
        "Content-Length: 8",
        "Content-Type: application/vnd.zelqa-v3.0+json",
        "Encryptkey: c2Vzc2lvbg==",
        "Merchantid: M100",
        "Partnerid: P200",
        "Requestid: R300",
        "Accept-Encoding: gzip",
    };
    EXPECT_EQ(got[0].headerLines, expected);
    EXPECT_EQ(got[0].body, "Qm9keQ==");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
}

TEST_F(Transport, AnEmptyHeaderValueIsSentNotDropped) {
    HttpsPeer peer(cert(), [](const ReceivedRequest&) { return ok(); });
    HeaderList h = kHeaders;
    h[3].second = "";  // Partnerid
    ASSERT_FALSE(exchangeNow(postTo(peer.url("/e"), h, "b")).err);
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headerLines.at(6), "Partnerid:");
    EXPECT_EQ(got[0].headerLines.at(7), "Requestid: R300");
}

TEST_F(Transport, ALargeBodyGoesOutWholeWithoutWaitingForContinue) {
    HttpsPeer peer(cert(), [](const ReceivedRequest& r) { return ok(std::to_string(r.body.size())); });
    std::string body(1536 * 1024, 'A');
    for (std::size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
    const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/big"), kHeaders, body));
    ASSERT_FALSE(reply.err) << *reply.err;
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].hasHeader("Expect"));
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_TRUE(got[0].body == body);
}

TEST_F(Transport, ReportsTheFinalAnswerAsItCame) {
    HttpsPeer peer(cert(), [](const ReceivedRequest&) {
        return ScriptedAnswer{500,
                              {{"X-First", "1"}, {"encryptKey", "a b"}, {"ENCRYPTKEY", "second"}},
                              "<html><body>Internal error</body></html>"};
    });
    const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/"), kHeaders, "x"));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.status, 500);
    const HeaderList expected = {
        {"X-First", "1"}, {"encryptKey", "a b"}, {"ENCRYPTKEY", "second"}, {"Content-Length", "40"}};
    EXPECT_EQ(reply.headers, expected);
    EXPECT_EQ(reply.body, "<html><body>Internal error</body></html>");
}

TEST_F(Transport, DecodesAGzipAnswer) {
    const std::string text = R"({"data":")" + std::string(3000, 'Z') + R"("})";
    HttpsPeer peer(cert(), [&](const ReceivedRequest&) {
        ScriptedAnswer a = ok(text);
        a.gzip = true;
        return a;
    });
    const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/gz"), kHeaders, "x"));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(support::replyHeader(reply, "Content-Encoding"), "gzip");
    EXPECT_EQ(reply.body, text);
}

struct RedirectCase {
    int status;
    bool repeatsPost;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
    *os << c.status << (c.repeatsPost ? " (the POST is repeated)" : " (followed with GET)");
}

class Redirects : public Transport, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, FollowTheStatusRuleAndCarryOurHeaders) {
    const RedirectCase c = GetParam();
    HttpsPeer peer(cert(), [&](const ReceivedRequest& r) {
        if (r.target() == "/start") return ScriptedAnswer{c.status, {{"Location", "/end"}, {"X-Hop", "1"}}, "moved"};
        return ScriptedAnswer{200, {{"X-Final", "yes"}}, "arrived"};
    });
    const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/start"), kHeaders, "sealed-body"));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "arrived");
    EXPECT_EQ(support::replyHeader(reply, "X-Final"), "yes");
    EXPECT_EQ(support::replyHeader(reply, "X-Hop"), "") << "headers of the redirect itself must not remain";

    const auto got = peer.received();
    ASSERT_EQ(got.size(), 2u);
    const ReceivedRequest& second = got[1];
    EXPECT_EQ(second.target(), "/end");
    for (const auto& [name, value] : kHeaders) EXPECT_EQ(second.header(name), value) << name;
    if (c.repeatsPost) {
        EXPECT_EQ(second.method(), "POST");
        EXPECT_EQ(second.body, "sealed-body");
        EXPECT_EQ(second.header("Content-Length"), "11");
    } else {
        EXPECT_EQ(second.method(), "GET");
        EXPECT_EQ(second.body, "");
        EXPECT_FALSE(second.hasHeader("Content-Length"));
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, Redirects,
                         ::testing::Values(RedirectCase{301, false}, RedirectCase{302, false}, RedirectCase{303, false},
                                           RedirectCase{307, true}, RedirectCase{308, true}),
                         [](const auto& p) { return std::to_string(p.param.status); });

// A redirect away from https is not followed, whatever its status: the
// exchange fails there, as one whose request may have been acted on.
TEST_P(Redirects, AwayFromHttpsAreNotFollowed) {
    const RedirectCase c = GetParam();
    const std::string plain = "http://127.0.0.1:" + std::to_string(closedPort()) + "/end";
    HttpsPeer peer(cert(), [&](const ReceivedRequest&) { return ScriptedAnswer{c.status, {{"Location", plain}}, ""}; });
    const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/start"), kHeaders, "sealed-body"));
    ASSERT_TRUE(reply.err);
    EXPECT_EQ(*reply.err, "the gateway redirected to " + plain + ", which is not https: not followed");
    EXPECT_TRUE(reply.sent);
    EXPECT_EQ(peer.received().size(), 1u);
}

TEST_F(Transport, FollowsTenRedirectsAndFailsOnTheEleventh) {
    // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
    HttpsPeer peer(cert(), [](const ReceivedRequest& r) {
        const int n = std::stoi(r.target().substr(5));
        if (n == 0) return ok("landed");
        return ScriptedAnswer{307, {{"Location", "/hop/" + std::to_string(n - 1)}}, ""};
    });
    const utils::GatewayReply ten = exchangeNow(postTo(peer.url("/hop/10"), kHeaders, "b"));
    ASSERT_FALSE(ten.err) << *ten.err;
    EXPECT_EQ(ten.body, "landed");
    EXPECT_EQ(peer.received().size(), 11u);

    const utils::GatewayReply eleven = exchangeNow(postTo(peer.url("/hop/11"), kHeaders, "b"));
    ASSERT_TRUE(eleven.err);
    EXPECT_NE(eleven.err->find("redirect"), std::string::npos) << *eleven.err;
    EXPECT_EQ(eleven.body, "");
    EXPECT_EQ(peer.received().size(), 22u) << "the eleventh redirect is not followed";
}

TEST_F(Transport, AnUnreachableGatewayIsAnError) {
    const unsigned short port = closedPort();
    const utils::GatewayReply reply =
        exchangeNow(postTo("https://127.0.0.1:" + std::to_string(port) + "/order", kHeaders, "b"));
    ASSERT_TRUE(reply.err);
    EXPECT_NE(reply.err->find("Couldn't connect to server"), std::string::npos) << *reply.err;
    EXPECT_NE(reply.err->find(std::to_string(port)), std::string::npos) << "the detail names the address";
}

// Exchanges at once to a gateway whose connections are never made: each
// opens its own connection and ends at its own limit, none waits for
// another's. The limits are short here; the transport's defaults are 30 s
// for the TCP connection and 10 s for the TLS handshake.
struct StuckCase {
    const char* name;
    support::SilentGateway::Kind kind;
    const char* error;  // what each failed exchange says
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class StuckConnections : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StuckConnections, EachExchangeEndsAtItsOwnLimit) {
    const StuckCase c = GetParam();
#ifdef _WIN32
    if (c.kind == support::SilentGateway::Kind::drops_syns) GTEST_SKIP() << "Windows resets instead of dropping";
#endif
    constexpr auto kConnect = 900ms, kHandshake = 600ms;
    constexpr int kExchanges = 10;
    const support::TlsMaterial& tls = support::fixtureTls();
    utils::TransportSettings settings{tls.gatewayCa, "", {}};
    settings.connect_timeout_ms = kConnect.count();
    settings.tls_handshake_timeout_ms = kHandshake.count();
    utils::GatewayTransport transport(settings);
    support::SilentGateway gateway(c.kind);
    const auto limit = c.kind == support::SilentGateway::Kind::no_tls ? kHandshake : kConnect;

    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    std::vector<utils::GatewayReply> replies;
    std::vector<Clock::duration> took;
    const auto t0 = Clock::now();
    for (int i = 0; i < kExchanges; ++i)
        transport.send(postTo(gateway.url("/order"), kHeaders, "b"), [&](utils::GatewayReply r) {
            std::lock_guard<std::mutex> hold(lock);
            took.push_back(Clock::now() - t0);
            replies.push_back(std::move(r));
        });
    // One exchange after another would end at one limit, two, ... ten.
    const auto deadline = t0 + 2 * limit + 500ms;
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (replies.size() == kExchanges) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(replies.size(), size_t{kExchanges}) << "exchanges waited on each other";
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_TRUE(replies[i].err) << i;
        EXPECT_NE(replies[i].err->find(c.error), std::string::npos) << *replies[i].err;
        EXPECT_NE(replies[i].err->find(std::to_string(limit.count()) + " ms"), std::string::npos) << *replies[i].err;
        EXPECT_FALSE(replies[i].sent) << "nothing left: " << *replies[i].err;
        EXPECT_GE(took[i], limit - 50ms) << "ended before its limit: " << *replies[i].err;
    }
}

INSTANTIATE_TEST_SUITE_P(Gateways, StuckConnections,
                         ::testing::Values(StuckCase{"accepts TCP and never speaks TLS",
                                                     support::SilentGateway::Kind::no_tls,
                                                     "the TLS handshake with https://127.0.0.1:"},
                                           StuckCase{"drops SYNs", support::SilentGateway::Kind::drops_syns,
                                                     "no connection to https://127.0.0.1:"}),
                         [](const ::testing::TestParamInfo<StuckCase>& p) {
                             return p.param.kind == support::SilentGateway::Kind::no_tls ? "NoTls" : "DropsSyns";
                         });

// The limits do not touch an exchange once its connection is made: a
// gateway that answers after both limits have passed is still heard.
TEST_F(Transport, ASlowAnswerOutlastsTheConnectionLimits) {
    utils::TransportSettings settings{support::fixtureTls().gatewayCa, "", {}};
    static constexpr auto kConnect = 300ms, kHandshake = 200ms;
    settings.connect_timeout_ms = kConnect.count();
    settings.tls_handshake_timeout_ms = kHandshake.count();
    utils::GatewayTransport transport(settings);
    HttpsPeer peer(cert(), [](const ReceivedRequest&) {
        ScriptedAnswer a = ok("late");
        a.delay = kConnect + kHandshake + 300ms;  // after both limits
        return a;
    });
    for (int i = 0; i < 2; ++i) {  // a new connection, then the pooled one
        const utils::GatewayReply reply = support::exchangeNow(transport, postTo(peer.url("/slow"), kHeaders, "b"));
        ASSERT_FALSE(reply.err) << *reply.err;
        EXPECT_EQ(reply.body, "late");
    }
    EXPECT_EQ(peer.connectionsAccepted(), 1);
}

TEST(TransportDefaults, ConnectThirtySecondsAndTlsHandshakeTen) {
    const utils::TransportSettings settings;
    EXPECT_EQ(settings.connect_timeout_ms, 30'000);
    EXPECT_EQ(settings.tls_handshake_timeout_ms, 10'000);
}

struct TrustCase {
    const char* name;
    support::ServerCertificate Material::*cert;
    bool trusted;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name << (c.trusted ? ": trusted" : ": refused"); }

class Trust : public Transport, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(Trust, SystemStoreAndExtraFileBothCountAndNothingElse) {
    const TrustCase c = GetParam();
    HttpsPeer peer(material().*c.cert, [](const ReceivedRequest&) { return ok(); });
    const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/t"), kHeaders, "b"));
    if (c.trusted) {
        ASSERT_FALSE(reply.err) << *reply.err;
        EXPECT_EQ(reply.body, "ok");
    } else {
        ASSERT_TRUE(reply.err);
        EXPECT_NE(reply.err->find("SSL"), std::string::npos) << *reply.err;
        EXPECT_TRUE(peer.received().empty()) << "nothing may be sent to an unverified peer";
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, Trust,
                         ::testing::Values(TrustCase{"SystemCa", &Material::systemCert, true},
                                           TrustCase{"ExtraCaFile", &Material::cert, true},
                                           TrustCase{"UnknownCa", &Material::strangerCert, false},
                                           TrustCase{"OtherHostName", &Material::otherNameCert, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Transport, SequentialExchangesReuseOneConnection) {
    HttpsPeer peer(cert(), [](const ReceivedRequest& r) { return ok(r.header("Requestid")); });
    std::vector<double> ms;
    for (int i = 0; i < 6; ++i) {
        HeaderList h = kHeaders;
        h.back().second = "R" + std::to_string(i);
        const auto t0 = std::chrono::steady_clock::now();
        const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/seq"), h, "b"));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_FALSE(reply.err) << *reply.err;
        EXPECT_EQ(reply.body, "R" + std::to_string(i));
    }
    EXPECT_EQ(peer.connectionsAccepted(), 1);
    EXPECT_EQ(peer.handshakesCompleted(), 1);
    for (const auto& r : peer.received()) EXPECT_EQ(r.connection, 1);
    double reused = 0;
    for (std::size_t i = 1; i < ms.size(); ++i) reused += ms[i];
    std::cout << "[ figures  ] loopback exchange: new connection " << ms[0] << " ms, reused connection "
              << reused / static_cast<double>(ms.size() - 1) << " ms (mean of " << ms.size() - 1 << ")\n";
}

// A peer that closes each connection after its answer: every exchange needs
// a new connection, and each after the first resumes a TLS session instead
// of a full handshake.
TEST_F(Transport, ANewConnectionResumesAnEarlierTlsSession) {
    HttpsPeer peer(cert(), [](const ReceivedRequest& r) {
        ScriptedAnswer a = ok(r.header("Requestid"));
        a.headers.emplace_back("Connection", "close");
        return a;
    });
    for (int i = 0; i < 3; ++i) {
        HeaderList h = kHeaders;
        h.back().second = "R" + std::to_string(i);
        const utils::GatewayReply reply = exchangeNow(postTo(peer.url("/resume"), h, "b"));
        ASSERT_FALSE(reply.err) << *reply.err;
        EXPECT_EQ(reply.body, "R" + std::to_string(i));
    }
    const std::vector<ReceivedRequest> got = peer.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(peer.connectionsAccepted(), 3);
    EXPECT_FALSE(got[0].resumedSession) << "the first connection had no session to resume";
    EXPECT_TRUE(got[1].resumedSession) << "the second connection made a full handshake";
    EXPECT_TRUE(got[2].resumedSession) << "the third connection made a full handshake";
}

TEST_F(Transport, ManyConcurrentExchangesCompleteAndLeaveAtMostTwoIdle) {
    constexpr int kExchanges = 50;
    HttpsPeer peer(cert(), [](const ReceivedRequest& r) {
        ScriptedAnswer a = ok("echo " + r.header("Requestid"));
        a.delay = 50ms;  // keeps them in flight together
        return a;
    });
    std::mutex lock;
    std::vector<utils::GatewayReply> replies(kExchanges);
    std::atomic<int> done{0};
    for (int i = 0; i < kExchanges; ++i) {
        HeaderList h = kHeaders;
        h.back().second = std::to_string(i);
        gateway().send(postTo(peer.url("/c"), h, "b"), [&, i](utils::GatewayReply r) {
            std::lock_guard<std::mutex> hold(lock);
            replies[i] = std::move(r);
            ++done;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.load() < kExchanges && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done.load(), kExchanges);
    std::lock_guard<std::mutex> hold(lock);
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_FALSE(replies[i].err) << i << ": " << *replies[i].err;
        EXPECT_EQ(replies[i].body, "echo " + std::to_string(i));
    }
    EXPECT_GT(peer.connectionsAccepted(), 2) << "the exchanges ran side by side";
    EXPECT_TRUE(peer.waitForOpenAtMost(2)) << peer.connectionsOpen() << " connections still open";
}

// Exchanges sent all at once to the peer; their replies in order of sending.
std::vector<utils::GatewayReply> exchangeAtOnce(utils::GatewayTransport& transport, const std::string& url, int n,
                                                std::chrono::milliseconds timeout = 30s) {
    std::mutex lock;
    std::vector<utils::GatewayReply> replies(static_cast<std::size_t>(n));
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i) {
        HeaderList h = kHeaders;
        h.back().second = std::to_string(i);
        transport.send(postTo(url, h, "b"), [&, i](utils::GatewayReply r) {
            std::lock_guard<std::mutex> hold(lock);
            replies[static_cast<std::size_t>(i)] = std::move(r);
            ++done;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(done.load(), n) << "exchanges still in flight";
    std::lock_guard<std::mutex> hold(lock);
    return replies;
}

// A transport that keeps as many idle connections as it sends exchanges at
// once: a second wave goes out on the first wave's connections, none of them
// closed in between. (With the default of two, six of the first wave close
// theirs and the second wave opens six again.)
TEST_F(Transport, AsManyIdleConnectionsAsExchangesAtOnceAreKeptForTheNextWave) {
    constexpr int kAtOnce = 8;
    utils::TransportSettings settings{material().tls.gatewayCa, material().tls.systemStore, {}};
    settings.idle_connections = kAtOnce;
    utils::GatewayTransport transport(settings);
    HttpsPeer peer(cert(), [](const ReceivedRequest& r) {
        ScriptedAnswer a = ok("echo " + r.header("Requestid"));
        a.delay = 100ms;  // keeps a wave in flight together
        return a;
    });
    for (int wave = 0; wave < 2; ++wave) {
        const std::vector<utils::GatewayReply> replies = exchangeAtOnce(transport, peer.url("/wave"), kAtOnce);
        for (int i = 0; i < kAtOnce; ++i) {
            ASSERT_FALSE(replies[i].err) << wave << "/" << i << ": " << *replies[i].err;
            EXPECT_EQ(replies[i].body, "echo " + std::to_string(i));
        }
        EXPECT_EQ(peer.connectionsAccepted(), kAtOnce) << "after wave " << wave;
    }
    EXPECT_EQ(peer.connectionsOpen(), kAtOnce) << "all of them kept idle";
    EXPECT_EQ(utils::TransportSettings{}.idle_connections, 2u);
}

TEST_F(Transport, AHungPeerHoldsNoThread) {
    constexpr int kWaiting = 200;
    HttpsPeer hung(cert(), [](const ReceivedRequest&) {
        ScriptedAnswer a;
        a.hang = true;
        return a;
    });
    HttpsPeer fast(cert(), [](const ReceivedRequest&) { return ok("fast"); });
    ASSERT_FALSE(exchangeNow(postTo(fast.url("/warm"), kHeaders, "b")).err);  // the transport is running

    std::atomic<int> completed{0}, failed{0};
    auto wait = [&](int n) {
        for (int i = 0; i < n; ++i)
            gateway().send(postTo(hung.url("/hang"), kHeaders, "b"), [&](utils::GatewayReply r) {
                if (r.err) ++failed;
                ++completed;
            });
    };
    // The first waiting exchanges may start what runs once per loop (on
    // Windows, Asio's timer thread); after them, more must not add a thread.
    wait(10);
    ASSERT_TRUE(hung.waitForRequests(10, 30s)) << hung.received().size() << " arrived";
    const int before = support::threadCount();
    wait(kWaiting - 10);
    ASSERT_TRUE(hung.waitForRequests(kWaiting, 30s)) << hung.received().size() << " arrived";
    EXPECT_EQ(support::threadCount(), before);

    const auto t0 = std::chrono::steady_clock::now();
    const utils::GatewayReply meanwhile = exchangeNow(postTo(fast.url("/meanwhile"), kHeaders, "b"), 10s);
    ASSERT_FALSE(meanwhile.err) << *meanwhile.err;
    EXPECT_EQ(meanwhile.body, "fast");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(completed.load(), 0);
    EXPECT_EQ(support::threadCount(), before);

    hung.closeAll();  // every waiting exchange now ends, with an error
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (completed.load() < kWaiting && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(completed.load(), kWaiting);
    EXPECT_EQ(failed.load(), kWaiting);
}

// An HTTP/2-only gateway: a client that does not negotiate h2 gets nothing.
class Http2Peer : public Transport {
protected:
    Http2Peer() : peer_(cert(), {200, {{"encryptkey", "sealed"}, {"x-h2", "yes"}}, "over h2"}) {}
    std::string url(const char* path) const { return peer_.url(path); }
    // The requests in the order they ended, one at a time.
    support::Http2Request nextRequest() {
        const std::size_t n = ++taken_;
        if (!peer_.waitForRequests(n)) throw std::runtime_error("request " + std::to_string(n) + " never came");
        return peer_.received()[n - 1];
    }

    support::Http2Peer peer_;
    std::size_t taken_ = 0;
};

TEST_F(Http2Peer, AnswersOverH2AndKeepsOurHeaderOrder) {
    const utils::GatewayReply reply = exchangeNow(postTo(url("/h2"), kHeaders, "Qm9keQ=="));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "over h2");
    EXPECT_EQ(support::replyHeader(reply, "Encryptkey"), "sealed");

    const support::Http2Request req = nextRequest();
    EXPECT_EQ(req.alpn, "h2");
    EXPECT_EQ(req.body, "Qm9keQ==");
    std::vector<std::string> names, pseudo;
    std::string method;
    for (const auto& [name, value] : req.headers) {
        if (name == ":method") method = value;
        (name[0] == ':' ? pseudo : names).push_back(name);
    }
    EXPECT_EQ(method, "POST");
    const std::vector<std::string> expected = {"user-agent", "content-length", "content-type", "encryptkey",
                                               "merchantid", "partnerid",      "requestid",    "accept-encoding"};
    EXPECT_EQ(names, expected);
}

// The peer itself: no HTTP/1.1 fallback, so a client that cannot take h2 gets
// no handshake at all (and "alpn h2" above means something).
TEST_F(Http2Peer, RefusesAHandshakeWithoutH2) {
    struct Case {
        const char* name;
        std::string offer;  // ALPN in wire form: a length byte before each name
        bool accepted;
    };
    const Case cases[] = {{"HTTP/1.1 only", "\x08http/1.1", false},
                          {"no ALPN", "", false},
                          {"HTTP/1.1 or h2", "\x08http/1.1\x02h2", true}};
    for (const Case& c : cases) {
        boost::asio::io_context io;
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(io, tls);
        if (!c.offer.empty()) {
            ASSERT_EQ(
                SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(c.offer.data()),
                                    static_cast<unsigned int>(c.offer.size())),
                0);
        }
        client.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), peer_.port()});
        boost::system::error_code ec;
        client.handshake(boost::asio::ssl::stream_base::client, ec);
        EXPECT_EQ(!ec, c.accepted) << c.name << ": " << ec.message();
    }
}

// Once a connection is known to carry HTTP/2, exchanges at once share it. (A
// connection still being made is waited for by nobody: each exchange that
// finds no connection ready makes its own.)
TEST_F(Http2Peer, ConcurrentExchangesShareOneConnection) {
    constexpr int kExchanges = 10;
    ASSERT_FALSE(exchangeNow(postTo(url("/first"), kHeaders, "b")).err);
    EXPECT_EQ(nextRequest().session, 1);
    std::atomic<int> ok{0}, done{0};
    for (int i = 0; i < kExchanges; ++i)
        gateway().send(postTo(url("/mux"), kHeaders, "b"), [&](utils::GatewayReply r) {
            if (!r.err && r.body == "over h2") ++ok;
            ++done;
        });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (done.load() < kExchanges && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ok.load(), kExchanges);
    for (int i = 0; i < kExchanges; ++i) EXPECT_EQ(nextRequest().session, 1) << "request " << i;
}

}  // namespace

namespace {

// An order that reached the gateway on a pooled connection which then died
// unanswered is never sent again: the gateway may have acted on it.
TEST_F(Transport, AnOrderThatLeftIsNeverResent) {
    std::atomic<int> n{0};
    HttpsPeer peer(cert(), [&](const ReceivedRequest&) {
        const int k = ++n;
        ScriptedAnswer a = ok("answer " + std::to_string(k));
        if (k == 2) a.hang = true;  // reads the order, then the connection dies unanswered
        return a;
    });
    ASSERT_FALSE(exchangeNow(postTo(peer.url("/order"), kHeaders, "first")).err);
    utils::GatewayReply second;
    std::thread t([&] { second = exchangeNow(postTo(peer.url("/order"), kHeaders, "second"), 20s); });
    ASSERT_TRUE(peer.waitForRequests(2));
    peer.closeAll();
    t.join();
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 2u) << "the second order reached the gateway more than once";
    EXPECT_EQ(got[1].body, "second");
    // Reported, not retried, in words the operator can act on.
    ASSERT_TRUE(second.err.has_value()) << second.body;
    EXPECT_EQ(*second.err,
              "the gateway closed the connection after receiving the request, without an answer; the request was not "
              "sent again, so its outcome is unknown: settle it with a query");
}

// A CA file that can't be read fails every exchange with a text naming it,
// before anything is sent.
TEST(BadCaFile, EveryExchangeReportsIt) {
    support::TempDir dir;
    const std::string missing = dir.file("missing-ca.pem");
    utils::GatewayTransport transport({missing, "", {}});
    support::HttpsPeer peer(support::fixtureTls().gatewayPeer, [](const support::ReceivedRequest&) {
        return support::ScriptedAnswer{200, {}, "no"};
    });
    for (int i = 0; i < 2; ++i) {
        const utils::GatewayReply reply = support::exchangeNow(transport, postTo(peer.url("/x"), {}, "b"));
        ASSERT_TRUE(reply.err);
        EXPECT_EQ(reply.err->rfind("trusted CA file: open " + missing + ": ", 0), 0u) << *reply.err;
    }
    EXPECT_EQ(peer.connectionsAccepted(), 0);
}

// With no extra CA file the transport trusts the system store only: a peer
// whose CA is not in it is refused.
TEST(DefaultTrust, APeerOutsideTheSystemStoreIsRefused) {
    utils::GatewayTransport transport({});
    // The fixture's stranger CA is in no system store.
    support::HttpsPeer peer(support::fixtureTls().strangerPeer, [](const support::ReceivedRequest&) {
        return support::ScriptedAnswer{200, {}, "should not arrive"};
    });
    const utils::GatewayReply reply = support::exchangeNow(transport, postTo(peer.url("/x"), {}, "b"));
    ASSERT_TRUE(reply.err);
    EXPECT_NE(reply.err->find("SSL certificate problem"), std::string::npos) << *reply.err;
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(peer.received().empty());
}

// The trust store is made when the transport is: the extra CA file is read
// then, never again for a new connection, and the system's own store is
// opened then too (on Windows its root store, walked once). A peer that
// closes every connection makes each exchange pay a new one; the figures say
// what that costs, one at a time and four at once.
TEST(TrustStore, IsBuiltWhenTheTransportIsMadeAndServesEveryNewConnection) {
    support::TempDir dir;
    const std::string ca = dir.file("gateway-ca.pem");
    support::writeFile(ca, support::readFile(support::fixtureTls().gatewayCa));
    utils::GatewayTransport transport({ca, "", {}});  // as the program makes it
    std::filesystem::remove(ca);
    HttpsPeer peer(support::fixtureTls().gatewayPeer, [](const ReceivedRequest& r) {
        ScriptedAnswer a = ok(r.header("Requestid"));
        a.headers.emplace_back("Connection", "close");
        return a;
    });
    constexpr int kOneByOne = 6, kAtOnce = 4;
    double one_by_one = 0;
    for (int i = 0; i < kOneByOne; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const utils::GatewayReply reply = support::exchangeNow(transport, postTo(peer.url("/new"), kHeaders, "b"));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_FALSE(reply.err) << i << ": " << *reply.err;
        if (i > 0) one_by_one += ms;  // the first also pays the first handshake with no session to resume
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<utils::GatewayReply> replies = exchangeAtOnce(transport, peer.url("/new"), kAtOnce);
    const double at_once = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (const utils::GatewayReply& r : replies) ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(peer.connectionsAccepted(), kOneByOne + kAtOnce) << "each exchange on a new connection";
    std::cout << "[ figures  ] exchange on a new connection (system store plus extra file): "
              << one_by_one / (kOneByOne - 1) << " ms one at a time (mean of " << kOneByOne - 1 << "), " << at_once
              << " ms for " << kAtOnce << " at once\n";
}

// A loopback address nobody listens on, as a proxy.
std::string closedProxyUrl() { return "http://127.0.0.1:" + std::to_string(closedPort()); }

// The proxy comes from the environment, read when the transport is made:
// HTTPS_PROXY before https_proxy, NO_PROXY before no_proxy.
struct Setting {
    const support::ServerCertificate& cert = support::fixtureTls().gatewayPeer;  // for localhost and 127.0.0.1
    support::ConnectProxy proxy;
    std::unique_ptr<utils::GatewayTransport> transport;
    Setting() {
        // Were the lower-case names to win, exchanges would go to a dead
        // proxy, or skip the live one.
        support::setEnv("HTTPS_PROXY", proxy.url());
        support::setEnv("NO_PROXY", "localhost");
        support::unsetEnv("ALL_PROXY");
#ifndef _WIN32  // on Windows a name in any letter case is the same variable
        support::setEnv("https_proxy", closedProxyUrl());
        support::setEnv("no_proxy", "127.0.0.1");
        support::unsetEnv("all_proxy");
#endif
        transport = std::make_unique<utils::GatewayTransport>(
            utils::TransportSettings{support::fixtureTls().gatewayCa, "", utils::readProxyEnvironment()});
    }
};

Setting& setting() {
    static Setting s;
    return s;
}

class Proxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)setting(); }
};

// The set-up check's gateway step goes the operations' way, through the proxy.
TEST_F(Proxy, SetUpCheckReachesTheGatewayThroughTheProxy) {
    support::HttpsPeer peer(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "ok"}; });
    const std::size_t before = setting().proxy.targets().size();
    std::promise<gomod::Finding> reached;
    auto finding = reached.get_future();
    gomod::CheckReachability(*setting().transport, "https://127.0.0.1:" + std::to_string(peer.port()),
                             [&reached](gomod::Finding f) { reached.set_value(std::move(f)); });
    ASSERT_EQ(finding.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const gomod::Finding f = finding.get();
    EXPECT_EQ(f.level, gomod::Level::ok) << f.text;
    const auto targets = setting().proxy.targets();
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_TRUE(peer.received().empty()) << "the check sends the gateway no request";
}

TEST_F(Proxy, HttpsProxyCarriesTheExchangeThroughATunnel) {
    support::HttpsPeer peer(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "via"}; });
    const std::size_t before = setting().proxy.targets().size();
    const utils::GatewayReply reply = support::exchangeNow(*setting().transport, postTo(peer.url("/p"), {}, "b"));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.body, "via");
    const auto targets = setting().proxy.targets();
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].requestLine, "POST /p HTTP/1.1")
        << "the gateway sees the request, not the proxy's form";
}

TEST_F(Proxy, NoProxyExceptsItsHosts) {
    support::HttpsPeer peer(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "direct"}; });
    const std::size_t before = setting().proxy.targets().size();
    const utils::GatewayReply reply =
        support::exchangeNow(*setting().transport, postTo(peer.url("/d", "localhost"), {}, "b"));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.body, "direct");
    EXPECT_EQ(setting().proxy.targets().size(), before);
}

TEST_F(Proxy, TheVariablesAreReadWhenTheTransportIsMade) {
    support::HttpsPeer peer(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "ok"}; });
    ASSERT_FALSE(support::exchangeNow(*setting().transport, postTo(peer.url("/1"), {}, "b")).err);
    const std::size_t before = setting().proxy.targets().size();
    support::setEnv("HTTPS_PROXY", closedProxyUrl());  // too late to matter
    support::setEnv("NO_PROXY", "*");
    // A new host: the pooled tunnel can't serve it, so a fresh CONNECT shows
    // which proxy is in use.
    support::HttpsPeer other(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "still"}; });
    const utils::GatewayReply reply = support::exchangeNow(*setting().transport, postTo(other.url("/2"), {}, "b"));
    support::setEnv("HTTPS_PROXY", setting().proxy.url());
    support::setEnv("NO_PROXY", "localhost");
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.body, "still");
    EXPECT_EQ(setting().proxy.targets().size(), before + 1);
}

}  // namespace
