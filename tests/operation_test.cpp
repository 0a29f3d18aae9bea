// The three operations end to end: a form posted to the real server, signed
// and sealed with a real key store, exchanged over HTTPS with a scripted
// gateway on loopback, and the answer opened, checked and shown.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "gomod/App.h"
#include "gomod/Operation.h"
#include "journal/journal.h"
#include "models/record_json.h"
#include "support/capture_fd.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/https_peer.h"
#include "support/journal_rows.h"
#include "support/json_object.h"
#include "support/process_counts.h"
#include "support/silent_gateway.h"
#include "support/test_server.h"
#include "support/wine.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/gateway/transport.h"
#include "utils/json/json_tree.h"

using namespace std::chrono_literals;
using support::CaptureFd;
using support::ParsedResponse;

namespace {

const char* const kPassword = support::kFixturePassword;  // the merchant's and the gateway's stores alike

// The console's working directory: the fixture's merchant store and the
// gateway's certificate under package/. The scripted gateway holds its own
// store and the merchant's certificate, and a TLS identity from the fixture.
struct Material {
    support::TempDir dir;
    const support::KeyMaterial& m = support::fixtureKeys();
    const std::string& gatewayStore = m.gatewayKeyStore;
    const std::string& merchantCert = m.merchantCertificate;
    const support::ServerCertificate& tls = support::fixtureTls().gatewayPeer;

    Material() {
        std::filesystem::create_directories(dir.path() / "site/package");
        std::filesystem::copy_file(m.keyStore, dir.path() / "site/package/client.pfx");
        std::filesystem::copy_file(m.certificate, dir.path() / "site/package/quorvel.cer");
    }
    std::string site() const { return dir.file("site"); }
    // The merchant's store that the tests start from.
    std::string original_store() const { return m.keyStore; }
};

Material* material = nullptr;
// The suite's transport, trusting the fixture's gateway CA beside the system store.
utils::GatewayTransport* transport = nullptr;

// An answer JSON text from members; "hmac" added as the gateway signs it.
enum class Signing { signed_, unsigned_, bad };

std::string answer_json(const std::vector<std::pair<std::string, std::string>>& members, Signing signing) {
    if (signing == Signing::unsigned_) return support::jsonObject(members);
    std::string sign_string = utils::GetMapSortJson(support::jsonObject(members));
    if (signing == Signing::bad) sign_string += "tampered#";
    base::TextResult sig = utils::Sign(utils::Sha1(sign_string), utils::ReadKeyFile(material->gatewayStore), kPassword);
    auto with = members;
    with.emplace_back("hmac", sig.value);
    return support::jsonObject(with);
}

// The gateway's sealed answer to a JSON text.
support::ScriptedAnswer sealed(const std::string& json) {
    const std::string key = utils::GetRandomString(16);
    support::ScriptedAnswer a;
    a.headers = {{"Content-Type", "application/json"},
                 {"encryptKey", utils::PublicEncrypt(key, utils::ReadKeyFile(material->merchantCert)).value}};
    a.body = "{\"data\":\"" + utils::AesECBEncrypt(json, key).value + "\"}";
    return a;
}

// What the console sent: the request JSON opened with the gateway's key.
std::string opened_request(const support::ReceivedRequest& r) {
    base::TextResult key =
        utils::PrivateDecrypt(r.header("Encryptkey"), utils::ReadKeyFile(material->gatewayStore), kPassword);
    return utils::AesECBDecrypt(r.body, key.value).value;
}

// The remark of the order the console sent, which the table tests use to
// pick the gateway's answer.
std::string sent_remark(const support::ReceivedRequest& r) {
    const std::string sent = opened_request(r);
    const size_t at = sent.find("\"remark\":\"");
    return at == std::string::npos ? "" : sent.substr(at + 10, sent.find('"', at + 10) - (at + 10));
}

// A table's column of scripted answers: the answer for the case whose remark
// the order carries (none for an order of no case, which fails the test).
template <class Case>
support::Script answer_by_remark(const std::vector<Case>& cases) {
    return [cases](const support::ReceivedRequest& r) {
        const std::string remark = sent_remark(r);
        for (const Case& c : cases)
            if (c.remark == remark) return c.answer(r);
        ADD_FAILURE() << "no case for the remark \"" << remark << "\"";
        return support::ScriptedAnswer{};
    };
}

support::Script always(support::ScriptedAnswer a) {
    return [a](const support::ReceivedRequest&) { return a; };
}

support::ScriptedAnswer html_error(std::string body) {
    support::ScriptedAnswer a;
    a.status = 500;
    a.headers = {{"Content-Type", "text/html"}};
    a.body = std::move(body);
    return a;
}

support::ScriptedAnswer empty_key(std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    support::ScriptedAnswer a;
    a.headers = std::move(headers);
    a.body = std::move(body);
    return a;
}

const std::vector<std::pair<std::string, std::string>> kSuccess = {
    {"merchantId", "M1"}, {"requestId", "R1"}, {"partnerId", "P1"},  {"status", "SUCCESS"}, {"code", "0"},
    {"cause", "none"},    {"error", "none"},   {"errorMsg", "none"}, {"orderId", "G1"}};

std::string form_post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kOrderForm =
    "merchantId=M1&requestId=R1&partnerId=P1&receiverId=RC&amount=100.00&currency=CNY&notifyUrl=N&remark=&"
    "deputeMark=0";

class OperationTest : public ::testing::Test {
protected:
    // (A failure here fails every test of the suite: see tests/main/test_main.cpp.)
    static void SetUpTestSuite() {
        material = new Material();
        transport = new utils::GatewayTransport({support::fixtureTls().gatewayCa, "", {}});
    }
    static void TearDownTestSuite() {
        delete transport;
        transport = nullptr;
        delete material;
        material = nullptr;
    }

    void start(support::Script script) {
        peer = std::make_unique<support::HttpsPeer>(material->tls, std::move(script));
        gomod::Settings s;
        s.gateway_url = peer->url("");
        while (!s.gateway_url.empty() && s.gateway_url.back() == '/') s.gateway_url.pop_back();
        s.keystore_password = kPassword;
        app = std::make_unique<gomod::App>(gomod::App{s, {transport, journal.get()}});
        router = gomod::MakeRoutes(*app);
        cd = std::make_unique<support::ScopedChdir>(material->site());
        server = std::make_unique<support::TestServer>(router);
    }
    void TearDown() override {
        // The gateway first: a test that failed while operations still wait
        // on it would otherwise leave the server waiting for them for good.
        peer.reset();
        server.reset();
        cd.reset();
        journal.reset();
    }
    ParsedResponse fetch_get(const std::string& target) {
        return support::fetch(server->port(),
                              "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false,
                              20000);
    }
    ParsedResponse post(const std::string& path, const std::string& body) {
        // Fifty operations at once took 14 s under Wine alone, more beside other tests.
        return support::fetch(server->port(), form_post(path, body), false,
                              support::runningUnderWine() ? 90000 : 20000);
    }

    std::unique_ptr<journal::Journal> journal;  // none: the bare flow
    std::unique_ptr<support::HttpsPeer> peer;
    std::unique_ptr<gomod::App> app;
    web::Router router;
    std::unique_ptr<support::ScopedChdir> cd;
    std::unique_ptr<support::TestServer> server;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

TEST_F(OperationTest, ASuccessfulOrderIsSignedSealedAndShownWithThreeConsoleLines) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    start([&](const support::ReceivedRequest&) { return sealed(answer); });
    CaptureFd out(1);
    ParsedResponse a = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "订单状态成功\n" + answer);

    const auto got = peer->received();
    ASSERT_EQ(got.size(), 1u);
    const support::ReceivedRequest& r = got[0];
    EXPECT_EQ(r.requestLine, "POST /transferAccount/order HTTP/1.1");
    EXPECT_EQ(r.header("Merchantid"), "M1");
    EXPECT_EQ(r.header("Requestid"), "R1");
    EXPECT_EQ(r.header("Partnerid"), "P1");
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.zelqa-v3.0+json");
    const std::string sent = opened_request(r);
    const std::string sign_string = "100.00#CNY#0#M1#N#P1#RC#R1#";
    EXPECT_EQ(utils::GetDelJson(sent, "hmac"), sign_string);
    models::OrderResponse sent_record = models::ReadOrderResponse(sent);
    EXPECT_FALSE(
        utils::VerifySign(utils::Sha1(sign_string), utils::ReadKeyFile(material->merchantCert), sent_record.Hmac)
            .has_value());

    EXPECT_EQ(lines(out.text()),
              (std::vector<std::string>{"排序： " + sign_string, "提交订单信息： " + sent, "订单成功: " + answer}));
}

// A form value cannot forge a console line: a remark that holds a line feed,
// a success line and the terminal's erase-line sequence shows them as escapes
// in the sign string line, while what is signed and sent keeps them as typed.
TEST_F(OperationTest, AFormValueCannotForgeAConsoleLine) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    start([&](const support::ReceivedRequest&) { return sealed(answer); });
    CaptureFd out(1);
    std::string form = kOrderForm;
    form.replace(form.find("remark="), 7, "remark=x%0A%E8%AE%A2%E5%8D%95%E6%88%90%E5%8A%9F:%20%7B%7D%1B%5B2K%C2%85");
    ParsedResponse a = post("/transferAccountOrder", form);
    EXPECT_EQ(a.body, "订单状态成功\n" + answer);

    const auto got = peer->received();
    ASSERT_EQ(got.size(), 1u);
    const std::string remark = "x\n订单成功: {}\x1b[2K\u0085";
    const std::string sign_string = "100.00#CNY#0#M1#N#P1#RC#" + remark + "#R1#";
    EXPECT_EQ(utils::GetDelJson(opened_request(got[0]), "hmac"), sign_string) << "what is signed is as typed";

    const auto ls = lines(out.text());
    ASSERT_EQ(ls.size(), 3u) << out.text();
    EXPECT_EQ(ls[0], "排序： 100.00#CNY#0#M1#N#P1#RC#x\\n订单成功: {}\\x1b[2K\\u0085#R1#");
    EXPECT_EQ(ls[1].rfind("提交订单信息： ", 0), 0u);
    EXPECT_EQ(ls[2], "订单成功: " + answer);
    EXPECT_EQ(out.text().find('\x1b'), std::string::npos) << "no raw escape character reaches the console";
}

// The error log shows a header value as it came, but never raw: a refused
// operation's Origin with the one-character CSI (U+009B, which a terminal
// may take as an escape sequence) and bytes that are not UTF-8. (The reader
// refuses C0 controls in a field value with 400 before any handler runs.)
TEST_F(OperationTest, AHeaderValueReachesTheErrorLogEscaped) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    CaptureFd err(2);
    std::string req = form_post("/transferAccountOrder", kOrderForm);
    req.insert(req.find("\r\n") + 2,
               "Origin: http://evil.example\xc2\x9b"
               "2K\xff\xfe\r\n");
    ParsedResponse a = support::fetch(server->port(), req);
    EXPECT_EQ(a.status, 403);
    const std::string log = err.finish();
    EXPECT_NE(log.find("another origin: http://evil.example\\u009b2K\\xff\\xfe (POST /transferAccountOrder)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find('\xff'), std::string::npos) << log;
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
    EXPECT_EQ(peer->received().size(), 0u);
}

TEST_F(OperationTest, QueryAndVoucherSendTheirRecordToTheirPath) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    start([&](const support::ReceivedRequest&) { return sealed(answer); });
    CaptureFd out(1);
    EXPECT_EQ(post("/transferAccountQuery", "merchantId=M1&requestId=R1&partnerId=P1&orderId=G1").body,
              "订单状态成功\n" + answer);
    EXPECT_EQ(post("/generateTransferVoucher", "merchantId=M1&requestId=R2&partnerId=P1&orderId=G1").body,
              "订单状态成功\n" + answer);
    auto got = peer->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].target(), "/transferAccount/query");
    EXPECT_EQ(got[1].target(), "/transferAccount/generateTransferVoucher");
    // The query never carries the order id; the voucher request does.
    EXPECT_NE(opened_request(got[0]).find("\"orderId\":\"\""), std::string::npos) << opened_request(got[0]);
    EXPECT_NE(opened_request(got[1]).find("\"orderId\":\"G1\""), std::string::npos) << opened_request(got[1]);
}

// Each answer shape of the gateway and what the browser and console show.
TEST_F(OperationTest, EveryAnswerShapeGivesItsVerdict) {
    auto anomaly = kSuccess;
    anomaly[3].second = "success";  // only the exact "SUCCESS" is a success
    const std::string anomaly_json = answer_json(anomaly, Signing::signed_);
    const std::string unsigned_json = answer_json(kSuccess, Signing::unsigned_);
    const std::string bad_json = answer_json(kSuccess, Signing::bad);
    const std::string good_json = answer_json(kSuccess, Signing::signed_);
    support::ScriptedAnswer gzipped = sealed(good_json);
    gzipped.gzip = true;
    // The first request is sent on to the same path again; the second is answered.
    auto redirected = [good = sealed(good_json)](const support::ReceivedRequest& r) {
        if (r.target().find("again") != std::string::npos) return good;
        support::ScriptedAnswer a;
        a.status = 307;
        a.headers = {{"Location", r.target() + "?again=1"}};
        return a;
    };
    struct Shape {
        std::string remark;
        support::Script answer;    // the gateway's
        std::string body;          // expected browser text
        std::string console_tail;  // expected last console line's start
    };
    const std::vector<Shape> shapes = {
        {"anomaly", always(sealed(anomaly_json)), "订单状态异常\n" + anomaly_json, "订单异常: " + anomaly_json},
        {"unsigned", always(sealed(unsigned_json)), "错误信息\n" + unsigned_json, "返回数据: " + unsigned_json},
        {"badsig", always(sealed(bad_json)), "", "verr: crypto/rsa: verification error"},
        {"nodata", always(empty_key({{"Encryptkey", ""}}, "ignored")), "错误信息\nNO Data", "返回数据: NO Data"},
        {"html500", always(html_error("<html><body>internal error</body></html>")), "错误信息\n", "返回数据: "},
        {"gzip", always(gzipped), "订单状态成功\n" + good_json, "订单成功: " + good_json},
        {"redirect", redirected, "订单状态成功\n" + good_json, "订单成功: " + good_json},
    };
    start(answer_by_remark(shapes));
    for (const auto& shape : shapes) {
        CaptureFd out(1);
        std::string form = kOrderForm;
        form.replace(form.find("remark="), 7, "remark=" + shape.remark);
        ParsedResponse a = post("/transferAccountOrder", form);
        EXPECT_EQ(a.status, 200) << shape.remark;
        EXPECT_EQ(a.body, shape.body) << shape.remark;
        auto ls = lines(out.text());
        ASSERT_FALSE(ls.empty()) << shape.remark;
        EXPECT_EQ(ls.back().rfind(shape.console_tail, 0), 0u) << shape.remark << ": " << ls.back();
        if (shape.remark == "html500") {
            // The exchange failed to open: "rperr:" with the RSA layer's failure, then an empty answer.
            ASSERT_GE(ls.size(), 2u);
            EXPECT_EQ(ls[ls.size() - 2], "rperr: crypto/rsa: decryption error");
            EXPECT_EQ(ls.back(), "返回数据: ");
        }
    }
}

TEST_F(OperationTest, AnUnreachableGatewayLeavesTheErrorText) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    app->settings.gateway_url = "https://127.0.0.1:1";  // nothing listens there
    CaptureFd out(1);
    ParsedResponse a = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(a.body, "错误信息\n");
    auto ls = lines(out.text());
    ASSERT_EQ(ls.size(), 4u) << out.text();
    EXPECT_EQ(ls[0].rfind("排序： ", 0), 0u);
    EXPECT_EQ(ls[1].rfind("提交订单信息： ", 0), 0u);
    EXPECT_EQ(ls[2].rfind("rperr: ", 0), 0u);
    EXPECT_EQ(ls[3], "返回数据: ");
}

TEST_F(OperationTest, AControlCharacterInAHeaderFieldIsRefusedBeforeAnythingIsSent) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    CaptureFd out(1);
    std::string form = kOrderForm;
    form.replace(0, std::string("merchantId=M1").size(), "merchantId=M1%0d%0aX-Injected:%20yes");
    ParsedResponse a = post("/transferAccountOrder", form);
    EXPECT_EQ(a.body, "错误信息\n");
    EXPECT_NE(out.text().find("rperr: "), std::string::npos) << out.text();
    // The answer comes only after the flow's exchange, and the peer keeps a
    // request before it answers: anything sent would be on record by now.
    EXPECT_EQ(peer->received().size(), 0u);
    EXPECT_EQ(peer->connectionsAccepted(), 0) << "the gateway was not even dialled";
}

TEST_F(OperationTest, AWrongPasswordAbandonsTheRequestAfterTheSignString) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    app->settings.keystore_password = "Zq9-not-it";
    CaptureFd out(1);
    CaptureFd err(2);
    // The answer had not started: a 500 that names the kind of failure and
    // closes the connection, so no browser resends the order on its own.
    ParsedResponse a = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "500 Internal Server Error: request abandoned: the key store could not be used\n");
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
    EXPECT_NE(out.text().find("排序： "), std::string::npos);
    EXPECT_EQ(out.text().find("提交订单信息："), std::string::npos);
    EXPECT_NE(err.text().find("request abandoned serving 127.0.0.1:"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("Zq9-not-it"), std::string::npos) << err.text();
    EXPECT_EQ(out.text().find("Zq9-not-it"), std::string::npos) << out.text();
    EXPECT_EQ(peer->received().size(), 0u);
}

// Abandoned after the gateway acted (its answer's data decrypts to nothing),
// on a connection a browser had reused: the 500 and the close reach it, the
// detail stays on the error log, and the gateway saw the order once.
TEST_F(OperationTest, AnAbandonedOrderOnAReusedConnectionGetsA500AndTheConnectionCloses) {
    start([](const support::ReceivedRequest&) {
        support::ScriptedAnswer a = sealed("{}");
        a.body = "{\"data\":\"\"}";
        return a;
    });
    CaptureFd out(1);
    CaptureFd err(2);
    support::Connection c(server->port());
    c.send("GET /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(c.read_response().status, 200);
    c.send(
        "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(kOrderForm.size()) + "\r\n\r\n" + kOrderForm);
    ParsedResponse a = c.read_response(false, 20000);
    EXPECT_EQ(a.status, 500) << a;
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.body, "500 Internal Server Error: request abandoned: the gateway's answer could not be opened\n");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_NE(err.text().find("request abandoned serving 127.0.0.1:"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("PKCS7UnPadding"), std::string::npos) << err.text();
    EXPECT_EQ(a.body.find("PKCS7UnPadding"), std::string::npos);
    EXPECT_EQ(peer->received().size(), 1u);
}

// Both key files gone while the order is with the gateway: the answer is
// still opened and verified with the bytes read before anything was sent.
TEST_F(OperationTest, KeyFilesGoneOnceTheOrderLeftStillOpenAndVerifyTheAnswer) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    const std::string pfx = material->site() + "/package/client.pfx";
    const std::string cer = material->site() + "/package/quorvel.cer";
    start([&](const support::ReceivedRequest&) {
        std::filesystem::rename(pfx, pfx + ".away");
        std::filesystem::rename(cer, cer + ".away");
        return sealed(answer);
    });
    CaptureFd out(1);
    ParsedResponse a = post("/transferAccountOrder", kOrderForm);
    std::filesystem::rename(pfx + ".away", pfx);
    std::filesystem::rename(cer + ".away", cer);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "订单状态成功\n" + answer);
    EXPECT_EQ(out.text().find("verr:"), std::string::npos) << out.text();
}

TEST_F(OperationTest, AReplacedKeyStoreTakesEffectAtTheNextOrder) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    start([&](const support::ReceivedRequest&) { return sealed(answer); });
    CaptureFd out(1);
    EXPECT_EQ(post("/transferAccountOrder", kOrderForm).body, "订单状态成功\n" + answer);
    // A store of other keys: the gateway no longer accepts the signature, and
    // the console can no longer open the gateway's answer.
    const support::KeyMaterial& other = support::fixtureKeys(support::Pkcs12Flavour::Default, support::KeySet::Second);
    std::filesystem::copy_file(other.keyStore, material->site() + "/package/client.pfx",
                               std::filesystem::copy_options::overwrite_existing);
    ParsedResponse after = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(after.body, "错误信息\n");
    EXPECT_NE(out.text().find("rperr: crypto/rsa: decryption error"), std::string::npos) << out.text();
    auto got = peer->received();
    ASSERT_EQ(got.size(), 2u);
    models::OrderResponse second = models::ReadOrderResponse(opened_request(got[1]));
    EXPECT_TRUE(utils::VerifySign(utils::Sha1(utils::GetDelJson(opened_request(got[1]), "hmac")),
                                  utils::ReadKeyFile(material->merchantCert), second.Hmac)
                    .has_value());
    std::filesystem::copy_file(material->original_store(), material->site() + "/package/client.pfx",
                               std::filesystem::copy_options::overwrite_existing);
}

TEST_F(OperationTest, AHungGatewayHoldsNoThreadAndOtherRoutesKeepAnswering) {
    start([](const support::ReceivedRequest&) {
        support::ScriptedAnswer a;
        a.hang = true;
        return a;
    });
    std::vector<std::unique_ptr<support::Connection>> held;  // open until the end of the test
    auto hold = [&](int n) {
        for (int i = 0; i < n; ++i) {
            held.push_back(std::make_unique<support::Connection>(server->port()));
            held.back()->send(form_post("/transferAccountOrder", kOrderForm));
        }
    };
    // The first operations start the fixed pools (CPU work, the gateway client);
    // after that, more waiting operations must not add a single thread.
    // Under Wine each new exchange takes a few hundred milliseconds.
    const auto arrival = support::runningUnderWine() ? 120s : 30s;
    hold(10);
    ASSERT_TRUE(peer->waitForRequests(10, arrival));
    const auto threads_before = support::threadCount();
    hold(90);
    ASSERT_TRUE(peer->waitForRequests(100, arrival)) << peer->received().size() << " arrived";
    EXPECT_EQ(support::threadCount(), threads_before);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(support::fetch(server->port(),
                                 "GET /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                      .status,
                  200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Once the gateway gives up, every held operation ends with the failed exchange.
    peer->closeAll();
    for (auto& c : held) EXPECT_EQ(c->read_response(false, 20000).body, "错误信息\n");
}

// The same flow with the journal: every operation leaves one row, durable
// before anything leaves, that says how it ended.
class JournalTest : public OperationTest {
protected:
    void SetUp() override {
        std::string why;
        journal = journal::Journal::Open(dir.file("journal.db"), why);
        ASSERT_TRUE(journal) << why;
    }
    std::string path() const { return dir.file("journal.db"); }
    std::vector<support::JournalRow> rows() const { return support::journalRows(path()); }
    support::TempDir dir;
};

// The row's values of the columns `like` names (a column it lacks reads "<absent>").
support::JournalRow columns_of(const support::JournalRow& row, const support::JournalRow& like) {
    support::JournalRow out;
    for (const auto& [name, value] : like) {
        (void)value;
        auto it = row.find(name);
        out[name] = it == row.end() ? "<absent>" : it->second;
    }
    return out;
}

std::string with_remark(const std::string& remark) {
    std::string form = kOrderForm;
    form.replace(form.find("remark="), 7, "remark=" + remark);
    return form;
}

TEST_F(JournalTest, EachWayAnOrderEndsLeavesItsStateVerdictAndReason) {
    auto anomaly = kSuccess;
    anomaly[3].second = "FAILED";
    const std::string good_json = answer_json(kSuccess, Signing::signed_);
    const std::string anomaly_json = answer_json(anomaly, Signing::signed_);
    const std::string unsigned_json = answer_json(kSuccess, Signing::unsigned_);
    const std::string bad_json = answer_json(kSuccess, Signing::bad);
    support::ScriptedAnswer reset;
    reset.reset = true;
    struct Case {
        std::string remark;
        support::Script answer;  // the gateway's
        std::string state, verdict, reason, verified, http_status;
    };
    const std::vector<Case> cases = {
        {"success", always(sealed(good_json)), "answered", "success", "verified", "1", "200"},
        {"anomaly", always(sealed(anomaly_json)), "answered", "anomaly", "verified", "1", "200"},
        {"unsigned", always(sealed(unsigned_json)), "unknown", "error", "no signed answer", "<null>", "200"},
        {"badsig", always(sealed(bad_json)), "unknown", "empty", "bad signature", "0", "200"},
        {"html500", always(html_error("<html>internal error</html>")), "unknown", "error", "http error", "<null>",
         "500"},
        {"reset", always(reset), "unknown", "error", "transport lost", "<null>", "<null>"},
        {"nodata",
         always(empty_key({{"Content-Type", "application/json"}, {"encryptKey", ""}}, "{\"data\":\"in the clear\"}")),
         "unknown", "error", "no signed answer", "<null>", "200"},
    };
    start(answer_by_remark(cases));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        CaptureFd out(1);
        ParsedResponse a = post("/transferAccountOrder", with_remark(c.remark));
        EXPECT_EQ(a.status, 200) << c.remark;
        const auto all = rows();
        ASSERT_EQ(all.size(), i + 1) << c.remark;
        const support::JournalRow& row = all.back();
        EXPECT_EQ(a.header("X-Journal-Row"), row.at("id")) << c.remark;
        EXPECT_EQ(a.header("X-Journal-Reason"), c.reason) << c.remark;
        const support::JournalRow want = {
            {"state", c.state},
            {"verdict", c.verdict},
            {"reason", c.reason},
            {"verified", c.verified},
            {"http_status", c.http_status},
            {"kind", "order"},
            {"request_id", "R1"},
            {"amount", "100.00"},
            {"currency", "CNY"},
            {"receiver_id", "RC"},
            {"sign_string", "100.00#CNY#0#M1#N#P1#RC#" + c.remark + "#R1#"},
        };
        EXPECT_EQ(columns_of(row, want), want) << c.remark;
        EXPECT_NE(row.at("request_record").find("\"hmac\":\""), std::string::npos);
        EXPECT_NE(row.at("ended_at"), "<null>");
        if (c.state == "answered") {
            EXPECT_EQ(row.at("gateway_order_id"), "G1");
            EXPECT_EQ(row.at("answer"), c.remark == "anomaly" ? anomaly_json : good_json);
        }
        if (c.remark == "html500") {
            EXPECT_EQ(row.at("raw_answer"), "<html>internal error</html>");
        }
        if (c.remark == "nodata") {
            EXPECT_EQ(row.at("raw_answer"), "{\"data\":\"in the clear\"}");
        }
    }
    // The gateway saw each order once.
    EXPECT_EQ(peer->received().size(), cases.size());
}

// An answer that fails hard once the gateway has acted abandons the request,
// and its row still ends: unknown, never left "sending", with the failure
// after the console's lines; the 500 names the row and closes the connection.
// Its sign string cannot be made (an array of numbers), it is an HTML page
// that came with HTTP 200, or its data decrypts to nothing.
TEST_F(JournalTest, AnAnswerThatFailsHardAfterTheGatewayActedEndsItsRowUnknown) {
    const std::string odd = R"({"merchantId":"M1","requestId":"R1","status":"SUCCESS","orderId":"G1","fees":[1.5],)"
                            R"("hmac":"c2lnbmF0dXJl"})";
    auto with_body = [](std::string content_type, std::string body) {
        support::ScriptedAnswer a = sealed("{}");
        a.headers[0].second = std::move(content_type);
        a.body = std::move(body);
        return a;
    };
    struct Case {
        std::string remark;
        support::ScriptedAnswer answer;
    };
    const std::vector<Case> cases = {
        {"array", sealed(odd)},
        {"html200", with_body("text/html", "<html>maintenance</html>")},
        {"emptydata", with_body("application/json", "{\"data\":\"\"}")},
    };
    start([&](const support::ReceivedRequest& r) {
        const std::string remark = sent_remark(r);
        for (const Case& c : cases)
            if (c.remark == remark) return c.answer;
        ADD_FAILURE() << "no case for the remark \"" << remark << "\"";
        return support::ScriptedAnswer{};
    });
    CaptureFd out(1);
    CaptureFd err(2);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ParsedResponse a = post("/transferAccountOrder", with_remark(c.remark));
        EXPECT_EQ(a.status, 500) << c.remark << ": " << a;
        EXPECT_EQ(a.header("Connection"), "close") << c.remark;
        const auto all = rows();
        ASSERT_EQ(all.size(), i + 1) << c.remark;
        const support::JournalRow& row = all.back();
        EXPECT_EQ(a.header("X-Journal-Row"), row.at("id")) << c.remark;
        EXPECT_EQ(a.header("X-Journal-Reason"), "abandoned") << c.remark;
        EXPECT_EQ(row.at("state"), "unknown") << c.remark;
        EXPECT_EQ(row.at("reason"), "abandoned") << c.remark;
        EXPECT_NE(row.at("errors"), "<null>") << c.remark;
        EXPECT_NE(row.at("ended_at"), "<null>") << c.remark;
        if (c.remark == "array") {
            EXPECT_EQ(row.at("answer"), odd);
            EXPECT_EQ(row.at("gateway_order_id"), "G1");
        }
        if (c.remark == "html200") {
            EXPECT_EQ(row.at("raw_answer"), "<html>maintenance</html>");
        }
    }
    EXPECT_NE(err.text().find("request abandoned"), std::string::npos) << err.text();
    EXPECT_EQ(peer->received().size(), cases.size());
}

// An answer whose data decrypts to nothing abandons the request while it is
// opened: its row ends once, unknown, with the bytes that came back and the
// failure after the console's lines.
TEST_F(JournalTest, AnAnswerThatCannotBeOpenedEndsItsRowUnknownWithWhatCameBack) {
    start([](const support::ReceivedRequest&) {
        support::ScriptedAnswer a = sealed("{}");
        a.body = "{\"data\":\"\"}";
        return a;
    });
    CaptureFd out(1);
    CaptureFd err(2);
    ParsedResponse a = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(a.status, 500);
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("state"), "unknown");
    EXPECT_EQ(all[0].at("reason"), "abandoned");
    EXPECT_EQ(all[0].at("raw_answer"), "{\"data\":\"\"}");
    EXPECT_EQ(all[0].at("http_status"), "200");
    EXPECT_NE(all[0].at("errors").find("PKCS7UnPadding"), std::string::npos) << all[0].at("errors");
    EXPECT_NE(all[0].at("ended_at"), "<null>");
    EXPECT_EQ(peer->received().size(), 1u);
}

TEST_F(JournalTest, AnOrderThatNeverLeftIsNotSent) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    CaptureFd out(1);
    // Refused before sending: a line break in a header field.
    std::string form = kOrderForm;
    form.replace(0, std::string("merchantId=M1").size(), "merchantId=M1%0d%0aX-Injected:%20yes");
    EXPECT_EQ(post("/transferAccountOrder", form).body, "错误信息\n");
    // No connection: nothing listens at the gateway's address.
    app->settings.gateway_url = "https://127.0.0.1:1";
    EXPECT_EQ(post("/transferAccountOrder", kOrderForm).body, "错误信息\n");
    // A gateway whose certificate nobody here trusts: the handshake fails
    // before the order leaves, and the answer names why.
    support::HttpsPeer stranger(support::fixtureTls().strangerPeer,
                                [](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    app->settings.gateway_url = "https://127.0.0.1:" + std::to_string(stranger.port());
    ParsedResponse untrusted = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(untrusted.body, "错误信息\n");
    EXPECT_EQ(untrusted.header("X-Journal-Reason"), "tls trust failed");
    EXPECT_EQ(stranger.received().size(), 0u);
    const auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].at("state"), "not sent");
    EXPECT_EQ(all[0].at("reason"), "not sendable");
    EXPECT_NE(all[0].at("errors").find("rperr: invalid header field value"), std::string::npos) << all[0].at("errors");
    EXPECT_EQ(all[1].at("state"), "not sent");
    EXPECT_EQ(all[1].at("reason"), "could not connect");
    EXPECT_EQ(all[2].at("state"), "not sent");
    EXPECT_EQ(all[2].at("reason"), "tls trust failed");
    EXPECT_NE(all[2].at("errors").find("rperr:"), std::string::npos) << all[2].at("errors");
    EXPECT_EQ(peer->received().size(), 0u);
}

// Orders at once to a gateway that takes the TCP connection and never
// finishes a TLS handshake: each order makes its own connection and ends at
// the handshake limit (short here; 10 s by default), none after another's,
// and each row says nothing was sent.
TEST_F(JournalTest, OrdersAtOnceToAStuckGatewayEachEndAtOneHandshakeLimit) {
    constexpr auto kHandshake = 700ms;
    constexpr int kOrders = 10;
    utils::TransportSettings settings{support::fixtureTls().gatewayCa, "", {}};
    settings.tls_handshake_timeout_ms = kHandshake.count();
    utils::GatewayTransport stuck_transport(settings);
    support::SilentGateway stuck(support::SilentGateway::Kind::no_tls);
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    app->services.gateway = &stuck_transport;
    app->settings.gateway_url = "https://127.0.0.1:" + std::to_string(stuck.port());
    CaptureFd out(1);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<ParsedResponse>> calls;
    for (int i = 0; i < kOrders; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            // Each its own order: one request id is never in flight twice.
            std::string form = kOrderForm;
            form.replace(form.find("requestId=R1"), 12, "requestId=R1-" + std::to_string(i));
            return post("/transferAccountOrder", form);
        }));
    for (auto& c : calls) {
        const ParsedResponse a = c.get();
        EXPECT_EQ(a.body, "错误信息\n");
        EXPECT_EQ(a.header("X-Journal-Reason"), "could not connect");
    }
    // One after another they would take ten limits.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2 * kHandshake + 1s);
    const auto all = rows();
    ASSERT_EQ(all.size(), size_t{kOrders});
    for (const auto& row : all) {
        EXPECT_EQ(row.at("state"), "not sent");
        EXPECT_NE(row.at("errors").find("did not finish within 700 ms"), std::string::npos) << row.at("errors");
    }
}

// An order whose body did not arrive whole is not an order: nothing reaches
// the gateway, the answer is a 400, and the row says it was not sent.
TEST_F(JournalTest, AnOrderWhoseBodyDidNotArriveWholeIsNotSent) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    const std::string head =
        "POST /transferAccountOrder?requestId=Q9 HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    const struct {
        const char* name;
        std::string bytes;  // then the client shuts its sending side
    } cases[] = {
        {"length 100, 20 bytes", head + "Content-Length: 100\r\n\r\n" + kOrderForm.substr(0, 20)},
        {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + kOrderForm + "\r\n0\r\n\r\n"},
        {"chunk cut short", head + "Transfer-Encoding: chunked\r\n\r\n200\r\n" + kOrderForm},
    };
    CaptureFd err(2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string raw = support::exchange_half_closed(server->port(), c.bytes, 20000);
        const ParsedResponse a = support::parse_response(raw);
        ASSERT_TRUE(a.ok()) << c.name << ": " << a.error;
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(a.body, "400 Bad Request: the form did not arrive whole, so nothing was sent to the gateway\n")
            << c.name;
        EXPECT_EQ(a.header("X-Journal-Reason"), "body cut short") << c.name;
        const auto all = rows();
        ASSERT_EQ(all.size(), i + 1) << c.name;
        EXPECT_EQ(a.header("X-Journal-Row"), all.back().at("id")) << c.name;
        const support::JournalRow want = {{"state", "not sent"}, {"reason", "body cut short"}, {"verdict", "refused"},
                                          {"kind", "order"},     {"request_id", "Q9"},         {"request_record", ""}};
        EXPECT_EQ(columns_of(all.back(), want), want) << c.name;
    }
    EXPECT_EQ(peer->received().size(), 0u) << "nothing reaches the gateway";
    EXPECT_NE(err.text().find("order refused for 127.0.0.1:"), std::string::npos) << err.text();
    // The same order whole still runs.
    EXPECT_EQ(post("/transferAccountOrder", kOrderForm).status, 200);
    EXPECT_EQ(peer->received().size(), 1u);
}

// The order form's own rules hold for a plain POST too: a remark longer than
// the form takes is refused with its count before anything is signed, sent
// or journaled, and a grouped amount is signed as the page would send it.
TEST_F(JournalTest, TheOrderFormsRulesHoldWithoutThePage) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    start([&](const support::ReceivedRequest&) { return sealed(answer); });
    CaptureFd out(1);
    const ParsedResponse refused = post("/transferAccountOrder", with_remark(std::string(210, 'x')));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body,
              "400 Bad Request: 备注太长：210 / 200 个字符 · the remark is too long: 210 / 200 characters; nothing was "
              "sent to the gateway\n");
    EXPECT_EQ(out.text(), "") << "no sign string: nothing was signed";
    EXPECT_EQ(peer->received().size(), 0u);
    EXPECT_EQ(rows().size(), 0u);

    std::string grouped = with_remark(std::string(200, 'x'));
    grouped.replace(grouped.find("amount=100.00"), 13, "amount=1%2C000.00");
    ASSERT_EQ(post("/transferAccountOrder", grouped).status, 200);
    ASSERT_EQ(peer->received().size(), 1u);
    EXPECT_NE(opened_request(peer->received()[0]).find(R"("amount":"1000.00")"), std::string::npos);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].at("amount"), "1000.00");
}

// The lines a step prints itself reach the row's errors as the console shows
// them, with the failure that abandoned the request: a gateway certificate
// that cannot be read.
TEST_F(JournalTest, ARowKeepsTheLinesTheEncryptionStepPrinted) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    const std::string cer = material->site() + "/package/quorvel.cer";
    std::filesystem::rename(cer, cer + ".away");
    std::string console;
    ParsedResponse a;
    {
        CaptureFd out(1);
        CaptureFd err(2);
        a = post("/transferAccountOrder", kOrderForm);
        console = out.text();
    }
    std::filesystem::rename(cer + ".away", cer);
    EXPECT_EQ(a.status, 500);
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("state"), "not sent");
    EXPECT_EQ(all[0].at("reason"), "abandoned");
    const std::string& errors = all[0].at("errors");
    const size_t at = errors.find("perr: ");
    ASSERT_NE(at, std::string::npos) << errors;
    const std::string line = errors.substr(at, errors.find('\n', at) - at);
    EXPECT_NE(console.find(line), std::string::npos) << line << "\n" << console;
    // And the failure that abandoned the request, as the error log has it.
    EXPECT_NE(errors.find("quorvel.cer: file is empty"), std::string::npos) << errors;
    EXPECT_EQ(peer->received().size(), 0u);
}

TEST_F(JournalTest, TheSendingRowIsCommittedBeforeTheGatewaySeesTheFirstByte) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    std::vector<support::JournalRow> seen;
    start([&](const support::ReceivedRequest&) {
        seen = support::journalRows(path());  // another connection, while the order is with the gateway
        return sealed(answer);
    });
    CaptureFd out(1);
    EXPECT_EQ(post("/transferAccountOrder", kOrderForm).body, "订单状态成功\n" + answer);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("state"), "sending");
    EXPECT_EQ(seen[0].at("request_id"), "R1");
    EXPECT_NE(seen[0].at("request_record").find("\"hmac\":\""), std::string::npos);
    EXPECT_EQ(rows().at(0).at("state"), "answered");
}

TEST_F(JournalTest, FiftyOperationsAtOnceGiveFiftyRows) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    start([&](const support::ReceivedRequest&) {
        support::ScriptedAnswer a = sealed(answer);
        a.delay = 20ms;
        return a;
    });
    CaptureFd out(1);
    std::vector<std::future<ParsedResponse>> calls;
    for (int i = 0; i < 50; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            std::string form = kOrderForm;
            form.replace(form.find("requestId=R1"), 12, "requestId=C" + std::to_string(i));
            return post("/transferAccountOrder", form);
        }));
    std::set<std::string> named;
    for (auto& c : calls) {
        ParsedResponse a = c.get();
        EXPECT_EQ(a.body, "订单状态成功\n" + answer);
        named.insert(a.header("X-Journal-Row"));
    }
    const auto all = rows();
    ASSERT_EQ(all.size(), 50u);
    std::set<std::string> requests;
    for (const auto& r : all) {
        EXPECT_EQ(r.at("state"), "answered");
        requests.insert(r.at("request_id"));
        EXPECT_EQ(named.count(r.at("id")), 1u) << r.at("id");
    }
    EXPECT_EQ(requests.size(), 50u);
    EXPECT_EQ(peer->received().size(), 50u);
    // Every console line came out whole.
    for (const auto& l : lines(out.text()))
        EXPECT_TRUE(l.rfind("排序： ", 0) == 0 || l.rfind("提交订单信息： ", 0) == 0 || l.rfind("订单成功: ", 0) == 0)
            << l;
}

TEST_F(JournalTest, TheJournalNeverHoldsThePasswordOrAKey) {
    std::string answer_key;
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    std::string request_key;
    start([&](const support::ReceivedRequest& r) {
        request_key =
            utils::PrivateDecrypt(r.header("Encryptkey"), utils::ReadKeyFile(material->gatewayStore), kPassword).value;
        support::ScriptedAnswer a = sealed(answer);
        answer_key =
            utils::PrivateDecrypt(a.headers[1].second, utils::ReadKeyFile(material->original_store()), kPassword).value;
        return a;
    });
    CaptureFd out(1);
    EXPECT_EQ(post("/transferAccountOrder", kOrderForm).body, "订单状态成功\n" + answer);
    journal.reset();  // everything written, the log folded into the file or beside it
    ASSERT_EQ(request_key.size(), 16u);
    ASSERT_EQ(answer_key.size(), 16u);
    const std::string bytes = support::journalBytes(path());
    ASSERT_NE(bytes.find("100.00#CNY#0#M1#N#P1#RC#R1#"), std::string::npos);  // the search does find what is there
    EXPECT_EQ(bytes.find(kPassword), std::string::npos);
    EXPECT_EQ(bytes.find(request_key), std::string::npos);
    EXPECT_EQ(bytes.find(answer_key), std::string::npos);
}

TEST_F(JournalTest, ARestartTurnsRowsLeftSendingIntoUnknown) {
    const journal::Begun row =
        journal->BeginNow(journal::Entry{"order", "M1", "P1", "R9", "RC", "1.00", "CNY", "s#", "{}", 0});
    ASSERT_FALSE(row.err) << *row.err;
    journal.reset();  // the console stops with the order in flight
    EXPECT_EQ(rows().at(0).at("state"), "sending");
    std::string why;
    journal = journal::Journal::Open(path(), why);
    ASSERT_TRUE(journal) << why;
    EXPECT_EQ(rows().at(0).at("state"), "sending");  // opening alone changes nothing
    ASSERT_FALSE(journal->MarkInterrupted());
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("state"), "unknown");
    EXPECT_EQ(all[0].at("reason"), "console stopped");
}

TEST_F(JournalTest, AFileThatIsNotAJournalOrIsNewerIsRefused) {
    journal.reset();
    support::TempDir other;
    const std::string garbage = other.file("garbage.db");
    support::writeFile(garbage, std::string(4096, 'x'));
    std::string why;
    EXPECT_FALSE(journal::Journal::Open(garbage, why));
    EXPECT_NE(why, "");
    // A file from a later console: its version is left alone.
    ASSERT_TRUE(journal::Journal::Open(path(), why)) << why;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    why.clear();
    EXPECT_FALSE(journal::Journal::Open(path(), why));
    EXPECT_EQ(why, "schema version 99 is newer than this console's (5)");
}

// An order lost on the way back (the gateway acted, the connection reset):
// unknown; "query it now" runs the query for its ids, journaled as a query
// linked to it, and the verified answer settles the order.
TEST_F(JournalTest, QueryItNowSettlesAnUnknownOrder) {
    auto placed = kSuccess;
    const std::string answer = answer_json(placed, Signing::signed_);
    start([&](const support::ReceivedRequest& r) {
        support::ScriptedAnswer a;
        if (r.target() == "/transferAccount/order") {
            a.reset = true;
            return a;
        }
        return sealed(answer);
    });
    CaptureFd out(1);
    ParsedResponse lost = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(lost.header("X-Journal-Reason"), "transport lost");
    const std::string order_row = lost.header("X-Journal-Row");
    ASSERT_NE(order_row, "");
    EXPECT_EQ(rows().at(0).at("state"), "unknown");

    ParsedResponse settled = post("/history/api/operations/" + order_row + "/query", "");
    EXPECT_EQ(settled.status, 200) << settled;
    EXPECT_EQ(settled.body, "订单状态成功\n" + answer);
    const auto got = peer->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].target(), "/transferAccount/query");
    EXPECT_EQ(got[1].header("Requestid"), "R1");
    EXPECT_NE(opened_request(got[1]).find("\"orderId\":\"\""), std::string::npos);

    const auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].at("kind"), "query");
    EXPECT_EQ(all[1].at("settles"), order_row);
    EXPECT_EQ(all[1].at("state"), "answered");
    EXPECT_EQ(all[0].at("state"), "unknown");  // what the order itself did stays as it was seen
    EXPECT_EQ(all[0].at("settled_status"), "SUCCESS");
    EXPECT_EQ(all[0].at("settled_by"), all[1].at("id"));

    // Only an order can be settled, and only with POST.
    EXPECT_EQ(post("/history/api/operations/" + all[1].at("id") + "/query", "").status, 404);
    EXPECT_EQ(fetch_get("/history/api/operations/" + order_row + "/query").status, 405);
}

// A query made from the query page settles the unknown order it asked
// about, once its verified answer names that order's ids; an answer naming
// another merchant settles nothing, and the error log says why.
TEST_F(JournalTest, AQueryFromTheQueryPageSettlesAnUnknownOrder) {
    auto foreign = kSuccess;
    foreign[0].second = "M9";
    const std::string foreign_json = answer_json(foreign, Signing::signed_);
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    int queries = 0;
    start([&](const support::ReceivedRequest& r) {
        support::ScriptedAnswer a;
        if (r.target() == "/transferAccount/order") {
            a.reset = true;
            return a;
        }
        return sealed(++queries == 1 ? foreign_json : answer);
    });
    CaptureFd out(1);
    CaptureFd err(2);
    const std::string order_row = post("/transferAccountOrder", kOrderForm).header("X-Journal-Row");
    ASSERT_NE(order_row, "");
    const std::string query_form = "merchantId=M1&requestId=R1&partnerId=P1";

    ParsedResponse other = post("/transferAccountQuery", query_form);
    EXPECT_EQ(other.body, "订单状态成功\n" + foreign_json);
    EXPECT_EQ(rows().at(0).at("settled_status"), "<null>");
    EXPECT_NE(err.text().find("journal: query row " + other.header("X-Journal-Row") +
                              " settled no order: the "
                              "query's answer names merchant M9"),
              std::string::npos)
        << err.text();

    ParsedResponse found = post("/transferAccountQuery", query_form);
    EXPECT_EQ(found.status, 200) << found;
    EXPECT_EQ(found.body, "订单状态成功\n" + answer);
    const auto all = rows();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].at("kind"), "query");
    EXPECT_EQ(all[2].at("settles"), "<null>");
    EXPECT_EQ(all[0].at("state"), "unknown");
    EXPECT_EQ(all[0].at("settled_status"), "SUCCESS");
    EXPECT_EQ(all[0].at("settled_by"), found.header("X-Journal-Row"));
    EXPECT_EQ(all[0].at("settled_by"), all[2].at("id"));
}

TEST_F(JournalTest, TheHistoryInterfaceFiltersPagesTotalsAndExports) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    start([&](const support::ReceivedRequest& r) {
        if (opened_request(r).find("\"remark\":\"reset\"") != std::string::npos) {
            support::ScriptedAnswer a;
            a.reset = true;
            return a;
        }
        return sealed(answer);
    });
    CaptureFd out(1);
    const char* amounts[] = {"0.10", "0.20", "1000000000000.05", "3", "0.5"};
    for (int i = 0; i < 5; ++i) {
        std::string form = "merchantId=M1&requestId=H" + std::to_string(i) +
                           "&partnerId=P1&receiverId=RC&amount=" + amounts[i] +
                           "&currency=CNY&notifyUrl=N&deputeMark=0&remark=" + (i == 3 ? "reset" : "=x");
        post("/transferAccountOrder", form);
    }
    post("/transferAccountQuery", "merchantId=M1&requestId=H0&partnerId=P1");

    ParsedResponse page = fetch_get("/history/api/operations?kind=order&limit=2");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    std::optional<utils::JsonNode> list = utils::read_json(page.body);
    ASSERT_TRUE(list) << page.body;
    const auto& rows_of = [](const utils::JsonNode& l) -> const utils::JsonArray& {
        return *l.object->at("rows").array;
    };
    ASSERT_EQ(rows_of(*list).size(), 2u);
    EXPECT_EQ(rows_of(*list)[0].object->at("request_id").string, "H4");  // newest first
    EXPECT_EQ(list->object->at("total").number, 5);
    const double next = list->object->at("next").number;
    ParsedResponse second =
        fetch_get("/history/api/operations?kind=order&limit=2&before=" + std::to_string(static_cast<long long>(next)));
    std::optional<utils::JsonNode> list2 = utils::read_json(second.body);
    ASSERT_TRUE(list2);
    EXPECT_EQ(rows_of(*list2)[0].object->at("request_id").string, "H2");

    std::optional<utils::JsonNode> unknown =
        utils::read_json(fetch_get("/history/api/operations?outcome=unknown").body);
    ASSERT_TRUE(unknown);
    ASSERT_EQ(rows_of(*unknown).size(), 1u);
    EXPECT_EQ(rows_of(*unknown)[0].object->at("request_id").string, "H3");
    std::optional<utils::JsonNode> by_id = utils::read_json(fetch_get("/history/api/operations?request=H0").body);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(rows_of(*by_id).size(), 2u);  // the order and its query
    EXPECT_EQ(fetch_get("/history/api/operations?outcome=maybe").status, 400);

    // Totals per currency and outcome, summed as decimals.
    ParsedResponse totals = fetch_get("/history/api/totals?day=" + journal::local_day_now());
    EXPECT_NE(totals.body.find("{\"currency\":\"CNY\",\"outcome\":\"success\",\"count\":4,"
                               "\"amount\":\"1000000000000.85\",\"not_summed\":0}"),
              std::string::npos)
        << totals.body;
    EXPECT_NE(totals.body.find("\"outcome\":\"unknown\",\"count\":1,\"amount\":\"3.00\""), std::string::npos)
        << totals.body;

    // The export: a byte-order mark, a header line, then every filtered row.
    ParsedResponse csv = fetch_get("/history/api/export.csv?kind=order");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    ASSERT_EQ(csv.body.rfind("\xEF\xBB\xBF"
                             "编号 id,时间 time (UTC",
                             0),
              0u)
        << csv.body.substr(0, 40);
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 6);
    EXPECT_NE(csv.body.find(",M1,H4,P1,RC,0.5,CNY,"), std::string::npos) << csv.body;

    // One row in full; an unknown path under /history/ is no index page.
    ParsedResponse one = fetch_get("/history/api/operations/1");
    EXPECT_NE(one.body.find("\"sign_string\":\"0.10#CNY#0#M1#N#P1#RC#=x#H0#\""), std::string::npos) << one.body;
    EXPECT_EQ(fetch_get("/history/api/operations/999").status, 404);
    EXPECT_EQ(fetch_get("/history/elsewhere").status, 404);
}

// The page takes the outcomes it offers from the server: each is one the
// filter accepts, and the states and reasons are the texts rows are given.
TEST_F(JournalTest, TheHistoryNamesTheOutcomesStatesAndReasonsItsRowsCanHave) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    ParsedResponse v = fetch_get("/history/api/vocabulary");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(
        v.body,
        R"({"outcomes":["unknown","sending","not sent","success","anomaly","not placed"],)"
        R"("states":["sending","not sent","answered","unknown"],)"
        R"("reasons":["could not connect","tls trust failed","not sendable","http error","bad signature",)"
        R"("no signed answer","answer not opened","transport lost","console stopped","abandoned","body cut short","verified"]})");
    for (const char* outcome : {"unknown", "sending", "not%20sent", "success", "anomaly"})
        EXPECT_EQ(fetch_get(std::string("/history/api/operations?outcome=") + outcome).status, 200) << outcome;
    EXPECT_EQ(fetch_get("/history/api/operations?outcome=answered").status, 400);
    // Each state and reason reads back as the value it names, and no other.
    for (journal::State s : journal::kStates) EXPECT_EQ(journal::from_string<journal::State>(journal::to_string(s)), s);
    for (journal::Reason r : journal::kReasons)
        EXPECT_EQ(journal::from_string<journal::Reason>(journal::to_string(r)), r);
    EXPECT_EQ(journal::from_string<journal::Reason>(""), journal::Reason::none);
    EXPECT_FALSE(journal::from_string<journal::State>("Sending"));
}

TEST_F(JournalTest, TheHistoryIsGuardedLikeTheOperations) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    CaptureFd err(2);
    const struct {
        const char* headers;
        int status;
    } cases[] = {
        {"Host: localhost\r\n", 200},
        {"Host: attacker.example\r\n", 403},
        {"Host: localhost\r\nSec-Fetch-Site: cross-site\r\n", 403},
        {"Host: localhost\r\nOrigin: http://attacker.example\r\n", 403},
    };
    for (const auto& c : cases) {
        for (const char* path :
             {"/history/api/operations", "/history/api/export.csv", "/history/api/totals", "/history/api/vocabulary"}) {
            ParsedResponse a = support::fetch(
                server->port(), std::string("GET ") + path + " HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
            EXPECT_EQ(a.status, c.status) << path << " " << c.headers;
            EXPECT_EQ(a.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
        }
    }
}

#ifndef _WIN32
// A journal that cannot grow (no file of the process may grow past the
// journal's log as it stands): the row cannot be made durable, so the order
// is not sent.
TEST_F(JournalTest, ARowThatCannotBeMadeDurableMeansTheOrderIsNotSent) {
    start([](const support::ReceivedRequest&) { return support::ScriptedAnswer{}; });
    CaptureFd err(2);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    const auto log_size = std::filesystem::file_size(path() + "-wal");
    ASSERT_GT(log_size, 4096u);  // the error capture's few lines fit below it
    rlimit none = before;
    none.rlim_cur = log_size;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    ParsedResponse a = post("/transferAccountOrder", kOrderForm);
    // An order refused before sending whose row cannot be kept names no row:
    // the one it was given is rolled back, and its id may be given again.
    std::string unsendable = kOrderForm;
    unsendable.replace(0, std::string("merchantId=M1").size(), "merchantId=M1%0d%0aX-Injected:%20yes");
    ParsedResponse refused = post("/transferAccountOrder", unsendable);
    ::setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(refused.body, "错误信息\n");
    EXPECT_EQ(refused.header("X-Journal-Row"), "");
    EXPECT_NE(err.text().find("journal: an unsent operation could not be recorded"), std::string::npos) << err.text();
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(a.body.find("not sent"), std::string::npos) << a.body;
    EXPECT_NE(err.text().find("journal: the order was not sent"), std::string::npos) << err.text();
    // Both answers came after their flows had ended (see the control
    // character test): nothing reached the gateway.
    EXPECT_EQ(peer->received().size(), 0u);
    EXPECT_EQ(peer->connectionsAccepted(), 0);
}
#endif

// An order whose merchant and request ids a row still "sending" holds is
// refused by the writer itself, inside the begin's transaction; other ids,
// other kinds, and the same ids once that row has ended are not.
TEST_F(JournalTest, BeginRefusesAnOrderWhoseIdsAreStillBeingSent) {
    const journal::Entry order{"order", "M1", "P1", "R7", "RC", "1.00", "CNY", "s#", "{}", 0};
    const journal::Begun first = journal->BeginNow(order);
    ASSERT_FALSE(first.err) << *first.err;
    const journal::Begun again = journal->BeginNow(order);
    ASSERT_TRUE(again.err);
    EXPECT_EQ(again.in_flight, first.id);
    EXPECT_EQ(again.id, 0);
    EXPECT_NE(again.err->find("row " + std::to_string(first.id)), std::string::npos) << *again.err;
    EXPECT_EQ(rows().size(), 1u);  // nothing written for the refused one

    journal::Entry other_merchant = order;
    other_merchant.merchant_id = "M2";
    journal::Entry query = order;
    query.kind = "query";
    for (const journal::Entry& e : {other_merchant, query}) {
        const journal::Begun b = journal->BeginNow(e);
        EXPECT_FALSE(b.err) << e.kind << " " << e.merchant_id << ": " << *b.err;
        EXPECT_EQ(b.in_flight, 0);
    }
    journal::Ending ended;
    ended.state = journal::State::unknown;
    ended.reason = journal::Reason::transport_lost;
    ASSERT_FALSE(journal->EndNow(first.id, ended));
    const journal::Begun after = journal->BeginNow(order);
    EXPECT_FALSE(after.err) << *after.err;
}

// Two posts of one order at once: the first is with the gateway when the
// second arrives, which is refused before anything is sent, naming the row.
TEST_F(JournalTest, TwoPostsOfOneOrderAtOnceReachTheGatewayOnce) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    std::promise<void> second_answered;
    std::shared_future<void> released = second_answered.get_future().share();
    start([&](const support::ReceivedRequest&) {
        released.wait_for(10s);  // the first order stays "sending" until the second has its answer
        return sealed(answer);
    });
    CaptureFd out(1);
    CaptureFd err(2);
    auto first = std::async(std::launch::async, [&] { return post("/transferAccountOrder", kOrderForm); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rows().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rows().size(), 1u);
    const std::string held_by = rows().at(0).at("id");
    ParsedResponse second = post("/transferAccountOrder", kOrderForm);
    second_answered.set_value();
    ParsedResponse placed = first.get();
    EXPECT_EQ(placed.body, "订单状态成功\n" + answer);
    EXPECT_EQ(second.status, 409) << second;
    EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(second.header("X-Journal-Row"), held_by);
    EXPECT_EQ(second.header("X-Journal-Reason"), "");
    EXPECT_EQ(second.body, "409 Conflict: 未发送：商户 M1 的订单 R1 仍在发送中（记录 #" + held_by +
                               "），请等它的答复或先查询。 not sent: order M1/R1 is still being sent in journal row " +
                               held_by + "; wait for its answer or query it\n");
    EXPECT_NE(err.text().find("journal: the order was not sent: order M1/R1 is still being sent in row " + held_by),
              std::string::npos)
        << err.text();
    EXPECT_EQ(peer->received().size(), 1u);
    // The refused post leaves no row: the journal keeps one row per order sent, and the 409 names it.
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows().at(0).at("state"), "answered");
}

// The journal locked by another program when the verified answer arrives:
// the browser has its verdict, the ending waits (the status and the error log
// say so), and is written once the lock goes.
TEST_F(JournalTest, AnEndingThatCannotBeCommittedIsKeptAndWrittenLater) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    start([&](const support::ReceivedRequest&) {
        // Another writer takes the file while the order is with the gateway.
        EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        return sealed(answer);
    });
    CaptureFd out(1);
    CaptureFd err(2);
    ParsedResponse a = post("/transferAccountOrder", kOrderForm);
    EXPECT_EQ(a.body, "订单状态成功\n" + answer);
    EXPECT_EQ(journal->waiting_endings(), 1u);
    EXPECT_EQ(rows().at(0).at("state"), "sending");
    EXPECT_NE(err.text().find("the ending is kept and retried until it is written"), std::string::npos) << err.text();
    EXPECT_NE(fetch_get("/status/state").body.find("\"endings_waiting\":1"), std::string::npos);

    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (journal->waiting_endings() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal->waiting_endings(), 0u);
    const auto row = rows().at(0);
    EXPECT_EQ(row.at("state"), "answered");
    EXPECT_EQ(row.at("verdict"), "success");
    EXPECT_EQ(row.at("answer"), answer);
    EXPECT_NE(err.text().find("is ended at last"), std::string::npos) << err.text();
}

#ifndef _WIN32
// The journal's files removed, cut short or replaced under the running
// console: the next order is refused before it leaves (as for a journal that
// cannot be written), and so is every one after it.
TEST_F(JournalTest, FilesChangedUnderTheConsoleStopEveryLaterOrder) {
    namespace fs = std::filesystem;
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        const char* said;
    } cases[] = {
        {"log removed", [](const std::string& db) { fs::remove(db + "-wal"); }, "journal.db-wal was removed"},
        {"log cut short", [](const std::string& db) { fs::resize_file(db + "-wal", 0); },
         "journal.db-wal was cut short"},
        {"file replaced",
         [](const std::string& db) {
             fs::copy_file(db, db + ".new");
             fs::rename(db + ".new", db);
         },
         "journal.db was replaced by another file"},
    };
    for (const auto& c : cases) {
        journal.reset();
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        std::string why;
        journal = journal::Journal::Open(path(), why);
        ASSERT_TRUE(journal) << why;
        start([&](const support::ReceivedRequest&) { return sealed(answer); });
        CaptureFd out(1);
        CaptureFd err(2);
        ASSERT_EQ(post("/transferAccountOrder", kOrderForm).status, 200) << c.name;
        ASSERT_GT(fs::file_size(path() + "-wal"), 0u);
        c.change(path());
        for (const char* request : {"R2", "R3"}) {
            std::string form = kOrderForm;
            form.replace(form.find("requestId=R1"), 12, std::string("requestId=") + request);
            ParsedResponse refused = post("/transferAccountOrder", form);
            EXPECT_EQ(refused.status, 503) << c.name;
            EXPECT_NE(refused.body.find("not sent"), std::string::npos) << c.name << ": " << refused.body;
        }
        EXPECT_NE(err.text().find(c.said), std::string::npos) << c.name << ": " << err.text();
        EXPECT_EQ(peer->received().size(), 1u) << c.name;
        peer.reset();
        server.reset();
        cd.reset();
    }
}
#endif

// Settling through the history: an order answered, still sending or already
// settled is refused (409) before any query leaves; a verified answer that
// names another merchant settles nothing.
TEST_F(JournalTest, OnlyAnUnknownOrderIsSettledAndOnlyOnce) {
    // The gateway's verified answer about the request, for the merchant.
    auto about = [](const std::string& merchant, const std::string& request) {
        auto members = kSuccess;
        members[0].second = merchant;
        members[1].second = request;
        return answer_json(members, Signing::signed_);
    };
    const std::string good = about("M1", "L1");
    const std::string foreign = about("M9", "L2");
    start([&](const support::ReceivedRequest& r) {
        const std::string sent = opened_request(r);
        support::ScriptedAnswer a;
        if (r.target() == "/transferAccount/order" && sent.find("\"remark\":\"lost\"") != std::string::npos) {
            a.reset = true;
            return a;
        }
        // A query for request L2 is answered for another merchant.
        return sealed(sent.find("\"requestId\":\"L2\"") != std::string::npos ? foreign : good);
    });
    CaptureFd out(1);
    CaptureFd err(2);
    auto order = [&](const std::string& request, const std::string& remark) {
        std::string form = with_remark(remark);
        form.replace(form.find("requestId=R1"), 12, "requestId=" + request);
        return post("/transferAccountOrder", form).header("X-Journal-Row");
    };
    auto settle = [&](const std::string& row) { return post("/history/api/operations/" + row + "/query", ""); };
    const std::string answered = order("A1", "fine");
    const std::string lost = order("L1", "lost");
    const std::string foreign_lost = order("L2", "lost");
    const journal::Begun sending =
        journal->BeginNow(journal::Entry{"order", "M1", "P1", "S1", "RC", "1.00", "CNY", "s#", "{}", 0});
    ASSERT_FALSE(sending.err);
    ASSERT_EQ(settle(lost).status, 200);  // the first settlement
    const size_t sent_before = peer->received().size();

    const struct {
        std::string row, said;
    } refused[] = {
        {answered, "row " + answered + " is answered: only an order whose outcome is unknown can be settled"},
        {std::to_string(sending.id), "is sending: only an order whose outcome is unknown"},
        {lost, "row " + lost + " was settled already, by query #"},
    };
    for (const auto& c : refused) {
        ParsedResponse a = settle(c.row);
        EXPECT_EQ(a.status, 409) << c.row;
        EXPECT_NE(a.body.find(c.said), std::string::npos) << a.body;
    }
    EXPECT_EQ(peer->received().size(), sent_before);  // no query left for a refusal

    EXPECT_EQ(settle(foreign_lost).status, 200);  // the query ran and was answered
    const auto all = rows();
    auto row_of = [&](const std::string& id) {
        for (const auto& r : all)
            if (r.at("id") == id) return r;
        return support::JournalRow{};
    };
    EXPECT_EQ(row_of(lost).at("settled_status"), "SUCCESS");
    // The answer for another merchant settles nothing, and the error log says why.
    EXPECT_EQ(row_of(foreign_lost).at("settled_status"), "<null>");
    EXPECT_EQ(row_of(foreign_lost).at("settled_by"), "<null>");
    EXPECT_NE(err.text().find("journal: order row " + foreign_lost +
                              " was not settled: the answer names merchant M9 and request L2, not M1 and L2"),
              std::string::npos)
        << err.text();
}

// The journal's own rules for a settlement, whoever asks: from a query row
// with a verified answer naming the order's ids, of an order still unknown
// and not settled; and a query made from the query page settles the unknown
// orders it names.
TEST_F(JournalTest, TheJournalSettlesOnlyFromAVerifiedAnswerForThatOrder) {
    auto row_with = [&](const char* kind, const char* merchant, const char* request, const char* state,
                        const std::string& answer, bool verified) {
        const journal::Begun b =
            journal->BeginNow(journal::Entry{kind, merchant, "P1", request, "", "", "", "s#", "{}", 0});
        EXPECT_FALSE(b.err);
        journal::Ending e;
        e.state = *journal::from_string<journal::State>(state);
        e.reason = verified ? journal::Reason::verified : journal::Reason::transport_lost;
        e.answer = answer;
        if (verified) e.verified = true;
        EXPECT_FALSE(journal->EndNow(b.id, e));
        return b.id;
    };
    const std::string about_r1 = R"({"merchantId":"M1","requestId":"R1","status":"SUCCESS","hmac":"x"})";
    const std::string about_r2 = R"({"merchantId":"M1","requestId":"R2","status":"FAILED","hmac":"x"})";
    const std::string about_m9 = R"({"merchantId":"M9","requestId":"R1","status":"SUCCESS","hmac":"x"})";
    const std::int64_t order = row_with("order", "M1", "R1", "unknown", "", false);
    const std::int64_t answered = row_with("order", "M1", "R1", "answered", about_r1, true);
    const std::int64_t query = row_with("query", "M1", "R1", "answered", about_r1, true);
    const std::int64_t unverified = row_with("query", "M1", "R1", "unknown", about_r1, false);
    const std::int64_t other = row_with("query", "M1", "R2", "answered", about_r2, true);
    const std::int64_t foreign = row_with("query", "M1", "R1", "answered", about_m9, true);
    const struct {
        std::int64_t order, query;
        const char* said;
    } refused[] = {
        {order, unverified, "is no query with a verified answer"},
        {order, other, "names merchant M1 and request R2"},
        {order, foreign, "names merchant M9 and request R1, not row"},
        {answered, query, "is answered: only an order whose outcome is unknown"},
        {query, query, "no order in row"},
    };
    for (const auto& c : refused) {
        const journal::SettleRefusal r = journal->SettleNow(c.order, c.query);
        EXPECT_NE(r.why.find(c.said), std::string::npos) << c.order << "/" << c.query << ": " << r.why;
    }
    EXPECT_EQ(rows().at(static_cast<size_t>(order - 1)).at("settled_status"), "<null>");

    journal::SettleRefusal none;
    EXPECT_EQ(journal->SettleFromQueryNow(other, none), 0);  // no unknown order for R2
    // A query that asked about M1/R1 and was answered about M9/R1 settles neither.
    const std::int64_t m9_order = row_with("order", "M9", "R1", "unknown", "", false);
    journal::SettleRefusal asked_other;
    EXPECT_EQ(journal->SettleFromQueryNow(foreign, asked_other), 0);
    EXPECT_NE(asked_other.why.find("not the ones it asked about (M1, R1)"), std::string::npos) << asked_other.why;
    EXPECT_EQ(rows().at(static_cast<size_t>(m9_order - 1)).at("settled_status"), "<null>");
    journal::SettleRefusal refusal;
    EXPECT_EQ(journal->SettleFromQueryNow(query, refusal), 1) << refusal.why;
    const auto settled = rows().at(static_cast<size_t>(order - 1));
    EXPECT_EQ(settled.at("settled_status"), "SUCCESS");
    EXPECT_EQ(settled.at("settled_by"), std::to_string(query));
    EXPECT_NE(journal->SettleNow(order, query).why.find("was settled already, by query #" + std::to_string(query)),
              std::string::npos);
}

// Stopping: no new begin, and the wait lasts until the operations in flight
// have ended, or the bound.
TEST_F(JournalTest, StoppingRefusesNewBeginsAndWaitsForThoseInFlight) {
    const journal::Entry order{"order", "M1", "P1", "R1", "RC", "1.00", "CNY", "s#", "{}", 0};
    const journal::Begun first = journal->BeginNow(order);
    ASSERT_FALSE(first.err);
    EXPECT_EQ(journal->in_flight(), 1u);
    EXPECT_FALSE(journal->StopBeginning(50ms));  // still in flight at the bound
    journal::Entry other = order;
    other.request_id = "R2";
    const journal::Begun late = journal->BeginNow(other);
    ASSERT_TRUE(late.err);
    EXPECT_EQ(*late.err, "the console is stopping");
    auto waited = std::async(std::launch::async, [&] { return journal->StopBeginning(10s); });
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    journal::Ending ended;
    ended.state = journal::State::answered;
    ended.reason = journal::Reason::verified;
    ASSERT_FALSE(journal->EndNow(first.id, ended));
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(journal->in_flight(), 0u);
    EXPECT_EQ(rows().size(), 1u);
}

// A log past its bound is folded into the file after the write that passed
// it, so one large row leaves no large log behind.
TEST_F(JournalTest, ALogPastItsBoundIsFoldedIntoTheFile) {
    namespace fs = std::filesystem;
    journal::Entry big{"order", "M1", "P1", "R1", "RC", "1.00", "CNY", std::string(6u << 20, 's'), "{}", 0};
    const journal::Begun row = journal->BeginNow(big);
    ASSERT_FALSE(row.err) << *row.err;
    EXPECT_LT(fs::file_size(path() + "-wal"), journal::kLogBound);
    EXPECT_GT(fs::file_size(path()), 6u << 20);  // the row is in the file itself
    support::TempDir copy;
    fs::copy_file(path(), copy.file("alone.db"));
    EXPECT_EQ(support::journalRows(copy.file("alone.db")).size(), 1u);
}

#ifndef _WIN32
// The disk full when the answer arrives (no file of the process may grow
// past the log as it stands once the row is begun): the ending is kept, and
// written once the file may grow again.
TEST_F(JournalTest, AnEndingThatHitsAFullDiskIsWrittenOnceThereIsRoom) {
    const std::string answer = answer_json(kSuccess, Signing::signed_);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    start([&](const support::ReceivedRequest&) {
        rlimit full = before;
        full.rlim_cur = std::filesystem::file_size(path() + "-wal");
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        return sealed(answer);
    });
    ParsedResponse a;
    std::size_t waiting = 0;
    std::string state;
    {
        CaptureFd out(1);
        a = post("/transferAccountOrder", kOrderForm);
        waiting = journal->waiting_endings();
        state = rows().at(0).at("state");
        ::setrlimit(RLIMIT_FSIZE, &before);
    }
    EXPECT_EQ(a.body, "订单状态成功\n" + answer);
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(state, "sending");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (journal->waiting_endings() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal->waiting_endings(), 0u);
    EXPECT_EQ(rows().at(0).at("state"), "answered");
}
#endif

}  // namespace
