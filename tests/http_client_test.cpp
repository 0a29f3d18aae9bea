// The gateway client as the operations see it: the sealed POST it builds, the
// opening of the gateway's answer, and Post end to end against a scripted
// HTTPS gateway on loopback that seals its answers with the toolkit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/abandon.h"
#include "base/waits.h"
#include "support/environment.h"
#include "support/gateway_calls.h"
#include "support/https_peer.h"
#include "support/keys.h"
#include "support/run_on_loop.h"
#include "support/wine.h"
#include "utils/HttpClient.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/crypto_errors.h"

namespace {

using base::TextResult;
using support::HttpsPeer;
using support::ReceivedRequest;
using support::ScriptedAnswer;
using utils::GatewayReply;
using utils::HeaderList;

constexpr const char* kPassword = support::kFixturePassword;

// One sealed request out and its answer opened, through the calls the
// operation makes: the request built, exchanged, then opened on the CPU pool
// with the key store's bytes as read before it left. A request that cannot
// be built or an exchange that fails gives ("", its error).
boost::asio::awaitable<base::TextResult> post_and_open(utils::GatewayTransport& transport, std::string url,
                                                       std::string merchantId, std::string keyStorePath) {
    const utils::KeyFile keyStore = utils::ReadKeyFile(keyStorePath);
    base::Error err;
    utils::GatewayRequest req =
        utils::BuildPostRequest(url, "ZW5jcnlwdGVk", merchantId, "R300", "P200", "Ym9keQ==", err);
    if (err) co_return base::TextResult{"", err};
    const GatewayReply reply = co_await utils::Exchange(transport, std::move(req));
    if (reply.err) co_return base::TextResult{"", reply.err};
    co_return co_await base::on_cpu_pool([&] { return utils::OpenAnswer(reply, keyStore, kPassword); });
}

const std::string kAnswerJson = R"({"merchantId":"M100","status":"SUCCESS","hmac":"c2ln"})";
const std::string kSessionKey = "q7W2e9R4t1Y6u3I8";
const base::Error kDecryptionFailed = std::string(utils::kRsaDecryptionError);

// The gateway's TLS identity is the fixture's; the suite's transport trusts
// its CA beside the system store.
class GatewayClient : public support::KeySuite {
protected:
    static void SetUpTestSuite() {
        KeySuite::SetUpTestSuite();
        for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
            support::unsetEnv(v);
        transport_ = new utils::GatewayTransport({support::fixtureTls().gatewayCa, "", {}});
        peerCert_ = &support::fixtureTls().gatewayPeer;
    }
    static void TearDownTestSuite() {
        delete transport_;
        transport_ = nullptr;
        KeySuite::TearDownTestSuite();
    }

    // The session key sealed for the merchant, as the answer's key header.
    static std::string sealedKey(const std::string& key = kSessionKey) {
        // The gateway seals its answers for the merchant's certificate.
        base::TextResult sealed = utils::PublicEncrypt(key, utils::ReadKeyFile(m_->merchantCertificate));
        EXPECT_FALSE(sealed.err);
        return sealed.value;
    }
    // A ResponseBack body holding the JSON encrypted under the session key.
    static std::string sealedBody(const std::string& json = kAnswerJson, const std::string& key = kSessionKey) {
        base::TextResult data = utils::AesECBEncrypt(json, key);
        EXPECT_FALSE(data.err);
        return R"({"data":")" + data.value + R"(","code":"0000"})";
    }
    static ScriptedAnswer sealedAnswer(const std::string& headerName = "encryptKey") {
        return ScriptedAnswer{200, {{headerName, sealedKey()}, {"Content-Type", "application/json"}}, sealedBody()};
    }

    base::TextResult open(const HeaderList& headers, const std::string& body) {
        return utils::OpenAnswer(GatewayReply{std::nullopt, 200, headers, body}, utils::ReadKeyFile(m_->keyStore),
                                 kPassword);
    }

    base::TextResult post(const std::string& url, std::string merchantId = "M100") {
        return support::runOnLoop<base::TextResult>(
            post_and_open(*transport_, url, std::move(merchantId), m_->keyStore));
    }

    static const support::ServerCertificate* peerCert_;
    static inline utils::GatewayTransport* transport_ = nullptr;
};

const support::ServerCertificate* GatewayClient::peerCert_ = nullptr;

// --- the request ---

TEST(BuildPostRequest, CarriesTheFiveHeadersInOrderAndTheBodyAsIs) {
    base::Error err = std::string("stale");
    const utils::GatewayRequest req =
        utils::BuildPostRequest("https://127.0.0.1:9/api/transfer", "a+b/c==", "M100", "R300", "P200", "Ym9keQ==", err);
    EXPECT_FALSE(err);
    EXPECT_EQ(req.url, "https://127.0.0.1:9/api/transfer");
    EXPECT_EQ(req.body, "Ym9keQ==");
    const HeaderList expected = {{"Content-Type", "application/vnd.zelqa-v3.0+json"},
                                 {"Encryptkey", "a+b/c=="},
                                 {"Merchantid", "M100"},
                                 {"Partnerid", "P200"},
                                 {"Requestid", "R300"}};
    EXPECT_EQ(req.headers, expected);
}

TEST(BuildPostRequest, AllowsTabAndNonAsciiInValues) {
    base::Error err;
    const auto req = utils::BuildPostRequest("http://h/x", "k", "M\t1", "请求", "P", "", err);
    EXPECT_FALSE(err);
    EXPECT_EQ(req.headers[2].second, "M\t1");
    EXPECT_EQ(req.headers[4].second, "请求");
}

TEST(BuildPostRequest, RefusesControlCharactersInAnyValue) {
    const std::vector<std::string> bad = {"a\r\nX-Evil: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x1f", "a\x7f"};
    const char* names[] = {"Encryptkey", "Merchantid", "Requestid", "Partnerid"};
    for (const std::string& value : bad) {
        for (int field = 0; field < 4; ++field) {
            std::string v[4] = {"k", "m", "r", "p"};
            v[field] = value;
            base::Error err;
            const auto req = utils::BuildPostRequest("https://h/x", v[0], v[1], v[2], v[3], "b", err);
            ASSERT_TRUE(err) << names[field];
            EXPECT_EQ(*err, std::string("invalid header field value for \"") + names[field] + "\"");
            EXPECT_TRUE(req.url.empty() && req.headers.empty());
        }
    }
}

TEST(BuildPostRequest, RefusesUnusableAddresses) {
    struct Case {
        const char* url;
        const char* errorStart;
    };
    const Case cases[] = {
        {"", "parse"},
        {"ftp://gateway.test/x", "unsupported protocol scheme \"ftp\""},
        {"gateway.test/api", "parse"},
        {"https://", "parse"},
        {"https://[::1/x", "parse"},
    };
    for (const Case& c : cases) {
        base::Error err;
        utils::BuildPostRequest(c.url, "k", "m", "r", "p", "b", err);
        ASSERT_TRUE(err) << c.url;
        EXPECT_EQ(err->rfind(c.errorStart, 0), 0u) << c.url << " -> " << *err;
    }
    for (const char* good : {"https://gateway.test/api", "HTTPS://127.0.0.1:8443/x?y=1", "http://localhost/x"}) {
        base::Error err;
        utils::BuildPostRequest(good, "k", "m", "r", "p", "b", err);
        EXPECT_FALSE(err) << good << " -> " << *err;
    }
}

// --- opening the answer ---

TEST_F(GatewayClient, OpensASealedAnswer) {
    const base::TextResult r = open({{"Encryptkey", sealedKey()}}, sealedBody());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, kAnswerJson);
}

TEST_F(GatewayClient, FindsTheKeyHeaderInAnyLetterCase) {
    for (const char* name : {"encryptKey", "ENCRYPTKEY", "encryptkey", "EncryptKey"}) {
        const base::TextResult r = open({{"X-Other", "1"}, {name, sealedKey()}}, sealedBody());
        EXPECT_FALSE(r.err) << name;
        EXPECT_EQ(r.value, kAnswerJson) << name;
    }
}

TEST_F(GatewayClient, TheFirstKeyHeaderCounts) {
    const base::TextResult first = open({{"Encryptkey", sealedKey()}, {"ENCRYPTKEY", "bm90IGEga2V5"}}, sealedBody());
    EXPECT_FALSE(first.err);
    EXPECT_EQ(first.value, kAnswerJson);
    const base::TextResult second = open({{"Encryptkey", "bm90IGEga2V5"}, {"ENCRYPTKEY", sealedKey()}}, sealedBody());
    EXPECT_EQ(second.value, "");
    EXPECT_EQ(second.err, kDecryptionFailed);
}

TEST_F(GatewayClient, AnEmptyKeyHeaderIsNoDataWhateverTheBody) {
    const base::TextResult r = open({{"Encryptkey", ""}}, "<html>not even JSON</html>");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, "NO Data");
}

TEST_F(GatewayClient, AnAbsentKeyHeaderIsTheRsaDecryptionFailure) {
    const base::TextResult r = open({{"Content-Type", "text/html"}}, "<html><body>500</body></html>");
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.err, kDecryptionFailed);
}

TEST_F(GatewayClient, FailuresAfterTheKeyAreReturned) {
    // A key of 15 characters: AES refuses it.
    const base::TextResult shortKey = open({{"Encryptkey", sealedKey("q7W2e9R4t1Y6u3I")}}, sealedBody());
    EXPECT_EQ(shortKey.value, "");
    EXPECT_EQ(shortKey.err, utils::aesInvalidKeySize(15));
    // "data" that is not Base64.
    const base::TextResult badData = open({{"Encryptkey", sealedKey()}}, R"({"data":"ab$d"})");
    EXPECT_EQ(badData.value, "");
    ASSERT_TRUE(badData.err);
    EXPECT_EQ(badData.err->rfind("illegal base64 data at input byte ", 0), 0u) << *badData.err;
}

TEST_F(GatewayClient, ABodyThatIsNotAResponseBackAbandonsTheRequest) {
    for (const char* body : {"<html>oops</html>", "[1,2,3]", R"({"code":"0000"})"}) {
        EXPECT_THROW(open({{"Encryptkey", sealedKey()}}, body), base::RequestAbandoned) << body;
    }
}

// --- Post end to end ---

TEST_F(GatewayClient, PostSendsTheSealedRequestAndOpensTheAnswer) {
    HttpsPeer peer(*peerCert_, [](const ReceivedRequest&) { return sealedAnswer(); });
    const base::TextResult r = post(peer.url("/transferAccountOrder"));
    EXPECT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.value, kAnswerJson);

    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].requestLine, "POST /transferAccountOrder HTTP/1.1");
    EXPECT_EQ(got[0].header("Content-Type"), "application/vnd.zelqa-v3.0+json");
    EXPECT_EQ(got[0].header("Encryptkey"), "ZW5jcnlwdGVk");
    EXPECT_EQ(got[0].header("Merchantid"), "M100");
    EXPECT_EQ(got[0].header("Requestid"), "R300");
    EXPECT_EQ(got[0].header("Partnerid"), "P200");
    EXPECT_EQ(got[0].body, "Ym9keQ==");
}

TEST_F(GatewayClient, PostOpensAGzipAnswerWithItsKeyInCapitals) {
    HttpsPeer peer(*peerCert_, [](const ReceivedRequest&) {
        ScriptedAnswer a = sealedAnswer("ENCRYPTKEY");
        a.gzip = true;
        return a;
    });
    const base::TextResult r = post(peer.url("/q"));
    EXPECT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.value, kAnswerJson);
}

TEST_F(GatewayClient, PostOfAnErrorPageGivesTheDecryptionFailure) {
    HttpsPeer peer(*peerCert_, [](const ReceivedRequest&) {
        return ScriptedAnswer{500, {{"Content-Type", "text/html"}}, "<html><body>Internal Server Error</body></html>"};
    });
    const base::TextResult r = post(peer.url("/q"));
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.err, kDecryptionFailed);
}

TEST_F(GatewayClient, PostOfNoDataAnswer) {
    HttpsPeer peer(*peerCert_, [](const ReceivedRequest&) {
        return ScriptedAnswer{200, {{"encryptKey", ""}}, "whatever"};
    });
    const base::TextResult r = post(peer.url("/q"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, "NO Data");
}

TEST_F(GatewayClient, AbandonmentInsideTheOpeningLeavesPost) {
    HttpsPeer peer(*peerCert_, [](const ReceivedRequest&) {
        return ScriptedAnswer{200, {{"encryptKey", sealedKey()}}, "this is not JSON"};
    });
    EXPECT_THROW(post(peer.url("/q")), base::RequestAbandoned);
}

TEST_F(GatewayClient, HeaderInjectionIsRefusedWithNothingSent) {
    HttpsPeer peer(*peerCert_, [](const ReceivedRequest&) { return sealedAnswer(); });
    const base::TextResult refused = post(peer.url("/q"), "M100\r\nX-Evil: 1");
    EXPECT_EQ(refused.value, "");
    EXPECT_EQ(refused.err, std::string("invalid header field value for \"Merchantid\""));
    // A good call afterwards is the only thing the gateway ever saw.
    ASSERT_FALSE(post(peer.url("/q")).err);
    const auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Merchantid"), "M100");
    EXPECT_FALSE(got[0].hasHeader("X-Evil"));
}

TEST_F(GatewayClient, AnUnreachableGatewayIsAnError) {
    unsigned short port;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    const base::TextResult r = post("https://127.0.0.1:" + std::to_string(port) + "/q");
    EXPECT_EQ(r.value, "");
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->find("Couldn't connect to server"), std::string::npos) << *r.err;
}

TEST_F(GatewayClient, AnUntrustedGatewayIsRefused) {
    HttpsPeer peer(support::fixtureTls().strangerPeer, [](const ReceivedRequest&) { return sealedAnswer(); });
    const base::TextResult r = post(peer.url("/q"));
    EXPECT_EQ(r.value, "");
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->find("SSL certificate problem"), std::string::npos) << *r.err;
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(GatewayClient, AWaitingPostLeavesItsLoopFreeForOthers) {
    // Under Wine the fast exchange alone can take longer than 400 ms.
    const auto delay = std::chrono::milliseconds(support::runningUnderWine() ? 3000 : 400);
    HttpsPeer slow(*peerCert_, [delay](const ReceivedRequest&) {
        ScriptedAnswer a = sealedAnswer();
        a.delay = delay;
        return a;
    });
    HttpsPeer fast(*peerCert_, [](const ReceivedRequest&) { return sealedAnswer(); });
    // One loop, one thread: the fast call can only finish first if the slow
    // one waits without holding the loop.
    boost::asio::io_context loop;
    std::vector<std::string> finished;
    auto call = [&](std::string name, std::string url) {
        boost::asio::co_spawn(
            loop,
            [&, name, url]() -> boost::asio::awaitable<void> {
                const base::TextResult r = co_await post_and_open(*transport_, url, "M100", m_->keyStore);
                finished.push_back(name + (r.value == kAnswerJson ? " opened" : " failed"));
            },
            boost::asio::detached);
    };
    call("slow", slow.url("/slow"));  // starts first
    call("fast", fast.url("/fast"));
    loop.run();
    base::wait_for_hand_backs();  // before the loop goes
    EXPECT_EQ(finished, (std::vector<std::string>{"fast opened", "slow opened"}));
}

TEST_F(GatewayClient, PostLatencyOnLoopback) {
    HttpsPeer peer(*peerCert_, [](const ReceivedRequest&) { return sealedAnswer(); });
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(post(peer.url("/first")).err);
    const auto t1 = std::chrono::steady_clock::now();
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) ASSERT_FALSE(post(peer.url("/again")).err);
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.handshakesCompleted(), 1);
    std::cout << "[ figures  ] Post on loopback (exchange + opening): first "
              << std::chrono::duration<double, std::milli>(t1 - t0).count() << " ms, then "
              << std::chrono::duration<double, std::milli>(t2 - t1).count() / kRounds << " ms each\n";
}

}  // namespace
