// A configured CA file that can't be read fails every exchange with a text
// naming it, before anything is sent. A program of its own: the transport
// reads its configuration once per process.
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/gateway_calls.h"
#include "support/https_peer.h"

namespace {

TEST(BadCaFile, EveryExchangeReportsIt) {
    support::TempDir dir;
    // One name for the whole process: the transport takes its setting once.
    static const std::string missing = dir.file("missing-ca.pem");
    utils::ConfigureGatewayTransport(missing);
    support::HttpsPeer peer(support::fixtureTls().gatewayPeer, [](const support::ReceivedRequest&) {
        return support::ScriptedAnswer{200, {}, "no"};
    });
    for (int i = 0; i < 2; ++i) {
        const utils::GatewayReply reply = support::exchangeNow(support::postTo(peer.url("/x"), {}, "b"));
        ASSERT_TRUE(reply.err);
        EXPECT_EQ(reply.err->rfind("trusted CA file: open " + missing + ": ", 0), 0u) << *reply.err;
    }
    EXPECT_EQ(peer.connectionsAccepted(), 0);
}

}  // namespace
