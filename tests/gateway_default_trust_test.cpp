// With no extra CA file the transport trusts the system store only: a peer
// whose CA is not in it is refused, and an unreadable CA file is reported on
// the exchange, not ignored. Programs of their own: the transport reads its
// configuration once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/environment.h"
#include "support/fixtures.h"
#include "support/gateway_calls.h"
#include "support/https_peer.h"

namespace {

TEST(DefaultTrust, APeerOutsideTheSystemStoreIsRefused) {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) support::unsetEnv(v);
    // The fixture's stranger CA is in no system store.
    support::HttpsPeer peer(support::fixtureTls().strangerPeer, [](const support::ReceivedRequest&) {
        return support::ScriptedAnswer{200, {}, "should not arrive"};
    });
    const utils::GatewayReply reply = support::exchangeNow(support::postTo(peer.url("/x"), {}, "b"));
    ASSERT_TRUE(reply.err);
    EXPECT_NE(reply.err->find("SSL certificate problem"), std::string::npos) << *reply.err;
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(peer.received().empty());
}

}  // namespace
