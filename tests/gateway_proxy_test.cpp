// The proxy comes from the environment, read once at the first exchange:
// HTTPS_PROXY before https_proxy, NO_PROXY before no_proxy. A program of its
// own, so the variables set here reach no other test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gomod/setup_check.h"
#include "support/environment.h"
#include "support/connect_proxy.h"
#include "support/fixtures.h"
#include "support/gateway_calls.h"
#include "support/https_peer.h"
#include "utils/gateway_transport.h"

namespace {

using support::ReceivedRequest;
using support::ScriptedAnswer;

std::string closedPortUrl() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

struct Setting {
    const support::ServerCertificate& cert = support::fixtureTls().gatewayPeer;  // for localhost and 127.0.0.1
    support::ConnectProxy proxy;
    Setting() {
        utils::ConfigureGatewayTransport(support::fixtureTls().gatewayCa);
        // Were the lower-case names to win, exchanges would go to a dead
        // proxy, or skip the live one.
        support::setEnv("HTTPS_PROXY", proxy.url());
        support::setEnv("NO_PROXY", "localhost");
        support::unsetEnv("ALL_PROXY");
#ifndef _WIN32  // on Windows a name in any letter case is the same variable
        support::setEnv("https_proxy", closedPortUrl());
        support::setEnv("no_proxy", "127.0.0.1");
        support::unsetEnv("all_proxy");
#endif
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
    gomod::CheckReachability("https://127.0.0.1:" + std::to_string(peer.port()),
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
    const utils::GatewayReply reply = support::exchangeNow(support::postTo(peer.url("/p"), {}, "b"));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.body, "via");
    const auto targets = setting().proxy.targets();
    ASSERT_EQ(targets.size(), before + 1);
    EXPECT_EQ(targets.back(), "127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0].requestLine, "POST /p HTTP/1.1") << "the gateway sees the request, not the proxy's form";
}

TEST_F(Proxy, NoProxyExceptsItsHosts) {
    support::HttpsPeer peer(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "direct"}; });
    const std::size_t before = setting().proxy.targets().size();
    const utils::GatewayReply reply = support::exchangeNow(support::postTo(peer.url("/d", "localhost"), {}, "b"));
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.body, "direct");
    EXPECT_EQ(setting().proxy.targets().size(), before);
}

TEST_F(Proxy, TheVariablesAreReadOnce) {
    support::HttpsPeer peer(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "ok"}; });
    ASSERT_FALSE(support::exchangeNow(support::postTo(peer.url("/1"), {}, "b")).err);
    const std::size_t before = setting().proxy.targets().size();
    support::setEnv("HTTPS_PROXY", closedPortUrl());  // too late to matter
    support::setEnv("NO_PROXY", "*");
    // A new host: the pooled tunnel can't serve it, so a fresh CONNECT shows
    // which proxy is in use.
    support::HttpsPeer other(setting().cert, [](const ReceivedRequest&) { return ScriptedAnswer{200, {}, "still"}; });
    const utils::GatewayReply reply = support::exchangeNow(support::postTo(other.url("/2"), {}, "b"));
    support::setEnv("HTTPS_PROXY", setting().proxy.url());
    support::setEnv("NO_PROXY", "localhost");
    ASSERT_FALSE(reply.err) << *reply.err;
    EXPECT_EQ(reply.body, "still");
    EXPECT_EQ(setting().proxy.targets().size(), before + 1);
}

}  // namespace
