// The demo gateway binary, started with key material from demo/make-keys.sh
// and driven over real HTTPS by libcurl, with requests sealed and answers
// opened by the toolkit exactly as the merchant side does it.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/record_json.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/shell.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/ResponseBack.h"
#include "utils/json/json_tree.h"

namespace {

using namespace std::chrono_literals;
using support::shellQuote;

constexpr const char* kContentType = "application/vnd.zelqa-v3.0+json";
constexpr const char* kMerchant = "M100";

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::string gatewayBinary() { return envOr("TC_BINARY_DIR", "build") + "/demo-gateway"; }

// --- the HTTPS client side -------------------------------------------------

struct Request {
    std::string method = "POST";
    std::string path;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool followRedirects = false;
    bool acceptGzip = false;  // sent as a header; the body is handed back undecoded
    bool offerHttp2 = false;
};

struct Answer {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, first value
    std::string body;
    long redirects = 0;
    long newConnections = 0;
    long httpVersion = 0;
    std::chrono::milliseconds took{0};

    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

size_t collectBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Keeps the headers of the last answer only (a redirect's are dropped).
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) headers->clear();
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        headers->try_emplace(name, value);
    }
    return size * n;
}

class Client {
public:
    Client(std::string base, std::string ca_file)
        : base_(std::move(base)), ca_(std::move(ca_file)), h_(curl_easy_init()) {
        if (h_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    }
    ~Client() { curl_easy_cleanup(h_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One POST on this handle; its connection is kept for the next one.
    Answer post(const Request& r) {
        curl_easy_reset(h_);
        Answer a;
        curl_slist* list = nullptr;
        for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
        if (r.acceptGzip) list = curl_slist_append(list, "Accept-Encoding: gzip");
        const std::string url = base_ + r.path;
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(h_, CURLOPT_POST, 1L);
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
        if (r.method != "POST") curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
        curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, r.offerHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(h_, CURLOPT_HEADERDATA, &a.headers);
        const auto start = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(h_);
        a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        curl_slist_free_all(list);
        if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
        curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &a.status);
        curl_easy_getinfo(h_, CURLINFO_REDIRECT_COUNT, &a.redirects);
        curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &a.newConnections);
        curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &a.httpVersion);
        return a;
    }

private:
    std::string base_;
    std::string ca_;
    CURL* h_;
};

std::string gunzip(const std::string& packed) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    std::string out(64 * 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
    out.resize(z.total_out);
    return out;
}

// --- the merchant's side of the envelope ------------------------------------

struct Ids {
    std::string merchantId = kMerchant;
    std::string requestId;
    std::string partnerId = "P7";
};

struct OpenedAnswer {
    std::string json;
    std::map<std::string, std::string> members;
    bool onlyStrings = true;  // no null, number or nested member
    bool hasHmac = false;
    base::Error verify;  // the hmac check against the gateway certificate
    std::string get(const std::string& name) const {
        auto it = members.find(name);
        return it == members.end() ? "" : it->second;
    }
};

// How long this suite's gateway holds a "demo:slow" answer (--slow-ms).
constexpr std::chrono::milliseconds kSlowHold{1500};

class DemoGateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // demo/make-keys.sh ran once in the fixture step; each suite works on a copy.
        dir_ = new support::TempDir;
        support::copyDemoKeys(dir_->path());
        merchantPassword_ = new std::string(support::readFile(dir_->file("keystore-password")));
        gatewayPassword_ = new std::string(support::readFile(dir_->file("gateway-keystore-password")));
        gateway_ = new support::ChildProcess(
            gatewayBinary(),
            {"--port", "0", "--keys", dir_->path().string(), "--slow-ms", std::to_string(kSlowHold.count())},
            {"DEMO_GATEWAY_KEYSTORE_PASSWORD=" + *gatewayPassword_});
        const std::string marker = "listening on https://127.0.0.1:";
        if (!gateway_->waitForOutput(marker, 30s))
            throw std::runtime_error("gateway did not start:\n" + gateway_->output());
        const std::string out = gateway_->output();
        const auto at = out.find(marker) + marker.size();
        base_ = new std::string("https://127.0.0.1:" + out.substr(at, out.find('\n', at) - at));
    }

    static void TearDownTestSuite() {
        // A clean exit on SIGTERM; a sanitizer build also fails here on leaks.
        // (Windows has no such request: the program is terminated.)
        if (gateway_ != nullptr) {
#ifdef _WIN32
            gateway_->stop();
#else
            EXPECT_EQ(gateway_->stop(), 0) << gateway_->output();
#endif
        }
        delete gateway_;
        delete dir_;
        delete base_;
        delete merchantPassword_;
        delete gatewayPassword_;
        curl_global_cleanup();
    }

    static std::string file(const char* name) { return dir_->file(name); }

    // A request id no other test uses.
    static std::string freshId(const char* tag) {
        static std::atomic<int> n{0};
        return std::string(tag) + "-" + std::to_string(++n);
    }

    static models::PayOrder order(const std::string& requestId, const std::string& remark = "") {
        return {kMerchant, requestId, "P7", "R55", "100.00", "CNY", "http://127.0.0.1:8082/notify", remark, "0", ""};
    }

    // The record's JSON with its hmac, signed with `keyStore`.
    template <class Record>
    static std::string signedJson(Record record, const std::string& keyStore = "", const std::string& password = "") {
        record.Hmac = "";
        auto sig = utils::Sign(utils::Sha1(utils::GetMapSortJson(models::ToJson(record))),
                               utils::ReadKeyFile(keyStore.empty() ? file("client.pfx") : keyStore),
                               keyStore.empty() ? *merchantPassword_ : password);
        if (sig.err) throw std::runtime_error("signing failed: " + *sig.err);
        record.Hmac = sig.value;
        return models::ToJson(record);
    }

    // The request as the merchant's client sends it.
    static Request sealed(const std::string& path, const std::string& json, const Ids& ids) {
        const std::string key = utils::GetRandomString(16);
        auto sealedKey = utils::PublicEncrypt(key, utils::ReadKeyFile(file("quorvel.cer")));
        auto body = utils::AesECBEncrypt(json, key);
        if (sealedKey.err || body.err) throw std::runtime_error("sealing failed");
        Request r;
        r.path = path;
        r.body = body.value;
        r.headers = {std::string("Content-Type: ") + kContentType, "Encryptkey: " + sealedKey.value,
                     "Merchantid: " + ids.merchantId, "Requestid: " + ids.requestId, "Partnerid: " + ids.partnerId};
        return r;
    }

    static Request orderRequest(const models::PayOrder& o) {
        return sealed("/transferAccount/order", signedJson(o), {o.MerchantId, o.RequestId, o.PartnerId});
    }
    static Request queryRequest(const std::string& requestId, const std::string& merchantId = kMerchant) {
        models::PayQuery q{merchantId, requestId, "P7", "", ""};
        return sealed("/transferAccount/query", signedJson(q), {merchantId, requestId, "P7"});
    }
    static Request voucherRequest(const std::string& requestId, const std::string& orderId,
                                  const std::string& merchantId = kMerchant) {
        models::PayQuery q{merchantId, requestId, "P7", orderId, ""};
        return sealed("/transferAccount/generateTransferVoucher", signedJson(q), {merchantId, requestId, "P7"});
    }

    // Opens the answer with the merchant's key store and checks its hmac.
    static OpenedAnswer open(const Answer& a) {
        if (!a.has("encryptkey")) throw std::runtime_error("answer has no Encryptkey header");
        auto key =
            utils::PrivateDecrypt(a.header("encryptkey"), utils::ReadKeyFile(file("client.pfx")), *merchantPassword_);
        if (key.err) throw std::runtime_error("answer key does not open: " + *key.err);
        const std::string body = a.header("content-encoding") == "gzip" ? gunzip(a.body) : a.body;
        auto plain = utils::AesECBDecrypt(utils::ReadResponseBack(body).Data, key.value);
        if (plain.err) throw std::runtime_error("answer body does not open: " + *plain.err);
        OpenedAnswer o;
        o.json = plain.value;
        auto root = utils::read_json(o.json);
        if (!root || root->kind != utils::JsonKind::Object)
            throw std::runtime_error("answer is not an object: " + o.json);
        for (const auto& [name, node] : *root->object) {
            if (node.kind != utils::JsonKind::String) o.onlyStrings = false;
            o.members[name] = node.string;
        }
        o.hasHmac = o.members.count("hmac") != 0;
        if (o.hasHmac)
            o.verify = utils::VerifySign(utils::Sha1(utils::GetDelJson(o.json, "hmac")),
                                         utils::ReadKeyFile(file("quorvel.cer")), o.members["hmac"]);
        return o;
    }

    // A 200 answer, signed by the gateway, with the given status and code.
    static OpenedAnswer expectSigned(const Answer& a, const std::string& status, const std::string& code) {
        EXPECT_EQ(a.status, 200);
        OpenedAnswer o = open(a);
        EXPECT_TRUE(o.hasHmac) << o.json;
        EXPECT_EQ(o.verify, std::nullopt) << o.json;
        EXPECT_TRUE(o.onlyStrings) << o.json;
        EXPECT_EQ(o.get("status"), status) << o.json;
        EXPECT_EQ(o.get("code"), code) << o.json;
        for (const char* m : {"merchantId", "requestId", "partnerId", "status", "code", "cause", "error", "errorMsg"})
            EXPECT_EQ(o.members.count(m), 1u) << m << " missing in " << o.json;
        return o;
    }

    Client client_{*base_, file("ca.pem")};

    static support::TempDir* dir_;
    static support::ChildProcess* gateway_;
    static std::string* base_;
    static std::string* merchantPassword_;
    static std::string* gatewayPassword_;
};

support::TempDir* DemoGateway::dir_ = nullptr;
support::ChildProcess* DemoGateway::gateway_ = nullptr;
std::string* DemoGateway::base_ = nullptr;
std::string* DemoGateway::merchantPassword_ = nullptr;
std::string* DemoGateway::gatewayPassword_ = nullptr;

TEST_F(DemoGateway, PlacedOrderIsFoundByQueryAndVoucher) {
    const std::string rid = freshId("order");
    OpenedAnswer placed = expectSigned(client_.post(orderRequest(order(rid))), "SUCCESS", "0000");
    const std::string orderId = placed.get("orderId");
    ASSERT_FALSE(orderId.empty()) << placed.json;
    EXPECT_EQ(placed.get("merchantId"), kMerchant);
    EXPECT_EQ(placed.get("requestId"), rid);
    EXPECT_EQ(placed.get("partnerId"), "P7");
    EXPECT_EQ(placed.get("amount"), "100.00");
    EXPECT_EQ(placed.get("currency"), "CNY");
    EXPECT_EQ(placed.get("receiverId"), "R55");

    Answer queried = client_.post(queryRequest(rid));
    EXPECT_EQ(queried.newConnections, 0) << "the connection was not kept";
    OpenedAnswer q = expectSigned(queried, "SUCCESS", "0000");
    EXPECT_EQ(q.get("orderId"), orderId);
    EXPECT_EQ(q.get("amount"), "100.00");

    // By order id under a fresh request id, and by the order's request id alone.
    for (const Request& r : {voucherRequest(freshId("voucher"), orderId), voucherRequest(rid, "")}) {
        OpenedAnswer v = expectSigned(client_.post(r), "SUCCESS", "0000");
        EXPECT_EQ(v.get("orderId"), orderId);
        EXPECT_NE(v.get("voucher").find("orderId: " + orderId + "\n"), std::string::npos) << v.json;
    }

    // One line per request, naming path, identifiers and outcome; no password.
    ASSERT_TRUE(gateway_->waitForOutput("/transferAccount/generateTransferVoucher " + std::string(kMerchant) + "/" +
                                            rid + " SUCCESS voucher " + orderId,
                                        5s))
        << gateway_->output();
    const std::string log = gateway_->output();
    EXPECT_NE(log.find("/transferAccount/order " + std::string(kMerchant) + "/" + rid + " SUCCESS order " + orderId),
              std::string::npos);
    EXPECT_NE(log.find("/transferAccount/query " + std::string(kMerchant) + "/" + rid + " SUCCESS query " + orderId),
              std::string::npos);
    EXPECT_EQ(log.find(*gatewayPassword_), std::string::npos);
    EXPECT_EQ(log.find(*merchantPassword_), std::string::npos);
}

TEST_F(DemoGateway, OffersOfHttp2AreAnsweredOverHttp11) {
    Request r = queryRequest(freshId("h2"));
    r.offerHttp2 = true;
    Answer a = client_.post(r);
    EXPECT_EQ(a.httpVersion, CURL_HTTP_VERSION_1_1);
    expectSigned(a, "FAIL", "ORDER_NOT_FOUND");
}

TEST_F(DemoGateway, UnknownOrdersGetSignedFailures) {
    const std::string rid = freshId("known");
    const std::string orderId = open(client_.post(orderRequest(order(rid)))).get("orderId");
    ASSERT_FALSE(orderId.empty());
    struct Case {
        const char* what;
        Request request;
    };
    const Case cases[] = {
        {"query of an unknown request id", queryRequest(freshId("unknown"))},
        {"voucher of an unknown order id", voucherRequest(freshId("v"), "DG00000000999999")},
        {"voucher of an unknown request id", voucherRequest(freshId("unknown"), "")},
        {"query of another merchant's order", queryRequest(rid, "M999")},
        {"voucher of another merchant's order", voucherRequest(freshId("v"), orderId, "M999")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenedAnswer o = expectSigned(client_.post(c.request), "FAIL", "ORDER_NOT_FOUND");
        EXPECT_NE(o.get("errorMsg").find("no order"), std::string::npos) << o.json;
    }
}

TEST_F(DemoGateway, OrdersTheGatewayCannotTakeGetSignedFailures) {
    const std::string rid = freshId("dup");
    expectSigned(client_.post(orderRequest(order(rid))), "SUCCESS", "0000");
    OpenedAnswer dup = expectSigned(client_.post(orderRequest(order(rid))), "FAIL", "DUPLICATE_REQUEST");
    EXPECT_NE(dup.get("errorMsg").find("already used"), std::string::npos) << dup.json;

    struct Case {
        std::string member, value;
    };
    for (const Case& c : std::vector<Case>{
             {"amount", "error"}, {"amount", "0.00"}, {"amount", "1.234"}, {"currency", "cny"}, {"receiverId", ""}}) {
        SCOPED_TRACE(c.member + "=" + c.value);
        models::PayOrder o = order(freshId("invalid"));
        if (c.member == "amount") o.Amount = c.value;
        if (c.member == "currency") o.Currency = c.value;
        if (c.member == "receiverId") o.ReceiverId = c.value;
        OpenedAnswer a = expectSigned(client_.post(orderRequest(o)), "FAIL", "INVALID_REQUEST");
        EXPECT_NE(a.get("errorMsg").find(c.member), std::string::npos) << a.json;
        // Refused orders are not kept.
        expectSigned(client_.post(queryRequest(o.RequestId)), "FAIL", "ORDER_NOT_FOUND");
    }
}

TEST_F(DemoGateway, UntrustedRequestsGetSignedFailuresNamingTheReason) {
    const support::KeyMaterial& other = support::fixtureKeys();  // another merchant's store

    struct Case {
        const char* what;
        const char* code;
        const char* errorMsgPart;
        std::function<Request(const std::string& rid)> make;
    };
    const Case cases[] = {
        {"signed with another merchant key", "SIGN_ERROR", "does not verify",
         [&](const std::string& rid) {
             return sealed("/transferAccount/order", signedJson(order(rid), other.keyStore, other.password),
                           {kMerchant, rid, "P7"});
         }},
        {"changed after signing", "SIGN_ERROR", "does not verify",
         [](const std::string& rid) {
             std::string json = signedJson(order(rid));
             json.replace(json.find("100.00"), 6, "900.00");
             return sealed("/transferAccount/order", json, {kMerchant, rid, "P7"});
         }},
        {"without hmac", "SIGN_ERROR", "no hmac",
         [](const std::string& rid) {
             return sealed("/transferAccount/order", models::ToJson(order(rid)), {kMerchant, rid, "P7"});
         }},
        {"session key sealed for the wrong certificate", "DECRYPT_ERROR", "Encryptkey",
         [](const std::string& rid) {
             Request r = orderRequest(order(rid));
             r.headers[1] = "Encryptkey: " +
                            utils::PublicEncrypt("a1B2c3D4e5F6g7H8", utils::ReadKeyFile(file("merchant.cer"))).value;
             return r;
         }},
        {"no Encryptkey header", "DECRYPT_ERROR", "no Encryptkey",
         [](const std::string& rid) {
             Request r = orderRequest(order(rid));
             r.headers.erase(r.headers.begin() + 1);
             return r;
         }},
        {"body not whole AES blocks", "DECRYPT_ERROR", "could not be opened",
         [](const std::string& rid) {
             Request r = orderRequest(order(rid));
             r.body = "QUJD";  // 3 bytes
             return r;
         }},
        {"identifier headers differ from the body", "INVALID_REQUEST", "Merchantid",
         [](const std::string& rid) {
             Request r = orderRequest(order(rid));
             r.headers[2] = "Merchantid: M555";
             return r;
         }},
        {"wrong Content-Type", "INVALID_REQUEST", "Content-Type",
         [](const std::string& rid) {
             Request r = orderRequest(order(rid));
             r.headers[0] = "Content-Type: application/json";
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rid = freshId("untrusted");
        OpenedAnswer o = expectSigned(client_.post(c.make(rid)), "FAIL", c.code);
        EXPECT_NE(o.get("errorMsg").find(c.errorMsgPart), std::string::npos) << o.json;
        EXPECT_EQ(o.get("requestId"), rid) << "identifiers come back even when the body does not open";
        expectSigned(client_.post(queryRequest(rid)), "FAIL", "ORDER_NOT_FOUND");
    }
}

TEST_F(DemoGateway, DemoRemarksShapeTheAnswer) {
    {
        SCOPED_TRACE("demo:fail");
        OpenedAnswer o =
            expectSigned(client_.post(orderRequest(order(freshId("d"), "demo:fail"))), "FAIL", "DEMO_FAIL");
        EXPECT_FALSE(o.get("errorMsg").empty());
    }
    {
        SCOPED_TRACE("demo:unsigned");
        Answer a = client_.post(orderRequest(order(freshId("d"), "demo:unsigned")));
        OpenedAnswer o = open(a);
        EXPECT_FALSE(o.hasHmac) << o.json;
        EXPECT_EQ(o.get("status"), "SUCCESS");
    }
    {
        SCOPED_TRACE("demo:badsig");
        OpenedAnswer o = open(client_.post(orderRequest(order(freshId("d"), "demo:badsig"))));
        ASSERT_TRUE(o.hasHmac);
        EXPECT_EQ(o.members["hmac"].size(), 344u) << "a signature of the right length";
        EXPECT_EQ(o.verify, std::string(utils::kRsaVerificationError));
    }
    {
        SCOPED_TRACE("demo:nodata");
        Answer a = client_.post(orderRequest(order(freshId("d"), "demo:nodata")));
        EXPECT_EQ(a.status, 200);
        ASSERT_TRUE(a.has("encryptkey"));
        EXPECT_EQ(a.header("encryptkey"), "");
    }
    {
        SCOPED_TRACE("demo:500");
        Answer a = client_.post(orderRequest(order(freshId("d"), "demo:500")));
        EXPECT_EQ(a.status, 500);
        EXPECT_FALSE(a.has("encryptkey"));
        EXPECT_EQ(a.header("content-type").rfind("text/html", 0), 0u);
        EXPECT_NE(a.body.find("<html>"), std::string::npos);
    }
    {
        SCOPED_TRACE("unknown demo remark");
        OpenedAnswer o =
            expectSigned(client_.post(orderRequest(order(freshId("d"), "demo:nonsense"))), "FAIL", "INVALID_REQUEST");
        EXPECT_NE(o.get("errorMsg").find("demo:nonsense"), std::string::npos);
    }
}

TEST_F(DemoGateway, RedirectRemarkAnswersWith307AndTheRepeatIsServed) {
    const std::string rid = freshId("redirect");
    const Request r = orderRequest(order(rid, "demo:redirect"));
    Answer first = client_.post(r);
    EXPECT_EQ(first.status, 307);
    EXPECT_EQ(first.header("location"), "/transferAccount/order?demo-redirected=1");
    EXPECT_FALSE(first.has("encryptkey"));
    // Not kept until the repeat arrives.
    expectSigned(client_.post(queryRequest(rid)), "FAIL", "ORDER_NOT_FOUND");

    Request follow = r;
    follow.followRedirects = true;  // 307: the POST is repeated with its body and headers
    Answer repeated = client_.post(follow);
    EXPECT_EQ(repeated.redirects, 1);
    OpenedAnswer o = expectSigned(repeated, "SUCCESS", "0000");
    EXPECT_EQ(expectSigned(client_.post(queryRequest(rid)), "SUCCESS", "0000").get("orderId"), o.get("orderId"));
}

TEST_F(DemoGateway, GzipRemarkEncodesTheBodyWhenAccepted) {
    Request r = orderRequest(order(freshId("gzip"), "demo:gzip"));
    r.acceptGzip = true;
    Answer packed = client_.post(r);
    EXPECT_EQ(packed.header("content-encoding"), "gzip");
    ASSERT_GE(packed.body.size(), 2u);
    EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
    expectSigned(packed, "SUCCESS", "0000");  // opened after gunzip

    Answer plain = client_.post(orderRequest(order(freshId("gzip"), "demo:gzip")));
    EXPECT_FALSE(plain.has("content-encoding"));
    expectSigned(plain, "SUCCESS", "0000");
}

TEST_F(DemoGateway, SlowRemarkAnswersLaterWithoutHoldingTheServer) {
    const std::string rid = freshId("slow");
    const Request slowRequest = orderRequest(order(rid, "demo:slow"));
    auto slow = std::async(std::launch::async, [&] {
        Client own(*base_, file("ca.pem"));
        return own.post(slowRequest);
    });
    // The gateway runs on one thread: it answers this while the slow one waits.
    ASSERT_TRUE(gateway_->waitForOutput(rid + " SUCCESS order", 10s)) << gateway_->output();
    Answer quick = client_.post(queryRequest(rid));
    expectSigned(quick, "SUCCESS", "0000");
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow order was answered first";
    ASSERT_EQ(slow.wait_for(15s), std::future_status::ready);
    Answer late = slow.get();
    EXPECT_GE(late.took, kSlowHold);  // held for the time it was told, no less
    expectSigned(late, "SUCCESS", "0000");
}

TEST_F(DemoGateway, OtherPathsAndMethodsAreRefusedPlainly) {
    Request r = queryRequest(freshId("path"));
    r.path = "/transferAccount/refund";
    Answer a = client_.post(r);
    EXPECT_EQ(a.status, 404);
    EXPECT_FALSE(a.has("encryptkey"));

    r = queryRequest(freshId("method"));
    r.method = "PUT";
    a = client_.post(r);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.header("allow"), "POST");
    EXPECT_FALSE(a.has("encryptkey"));
}

// --- start-up and key material ------------------------------------------------

struct StartCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* message;
};

class DemoGatewayStartUp : public DemoGateway {};

TEST_F(DemoGatewayStartUp, RefusesBadSettings) {
    const std::string keys = dir_->path().string();
    const std::string pw = "DEMO_GATEWAY_KEYSTORE_PASSWORD=" + *gatewayPassword_;
    const StartCase cases[] = {
        {"any address", {"--listen", "0.0.0.0", "--keys", keys}, {pw}, 2, "refusing to listen on 0.0.0.0"},
        {"a LAN address", {"--listen", "192.168.1.10", "--keys", keys}, {pw}, 2, "only loopback"},
        {"a bad port", {"--port", "70000", "--keys", keys}, {pw}, 2, "--port"},
        {"a bad slow delay", {"--slow-ms", "soon", "--keys", keys}, {pw}, 2, "--slow-ms wants a number"},
        {"no key files", {"--port", "0"}, {pw}, 2, "--tls-cert"},
        {"a wrong password",
         {"--port", "0", "--keys", keys},
         {"DEMO_GATEWAY_KEYSTORE_PASSWORD=not-it"},
         1,
         "gateway.pfx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::ChildProcess p(gatewayBinary(), c.args, c.env);
        EXPECT_EQ(p.waitExit(20s), c.status) << p.output();
        EXPECT_TRUE(p.waitForOutput(c.message, 5s)) << p.output();
        EXPECT_EQ(p.output().find("listening"), std::string::npos);
        EXPECT_EQ(p.output().find(*gatewayPassword_), std::string::npos);
    }
}

TEST_F(DemoGatewayStartUp, RequiresThePasswordVariable) {
    support::unsetEnv("DEMO_GATEWAY_KEYSTORE_PASSWORD");
    support::ChildProcess p(gatewayBinary(), {"--port", "0", "--keys", dir_->path().string()});
    EXPECT_EQ(p.waitExit(20s), 2);
    EXPECT_TRUE(p.waitForOutput("DEMO_GATEWAY_KEYSTORE_PASSWORD is not set", 5s)) << p.output();
}

// The demo's key script is a shell script for the Linux demo.
#ifndef _WIN32
std::string makeKeysScript() { return envOr("TC_SOURCE_DIR", ".") + "/demo/make-keys.sh"; }

TEST_F(DemoGatewayStartUp, MakeKeysKeepsExistingMaterial) {
    const char* names[] = {
        "client.pfx",  "keystore-password", "merchant.cer", "gateway.pfx", "gateway-keystore-password",
        "gateway.cer", "quorvel.cer",       "ca.pem",       "ca.key",      "tls.pem",
        "tls.key"};
    std::map<std::string, std::string> before;
    for (const char* n : names) before[n] = support::readFile(file(n));
    EXPECT_EQ(before["quorvel.cer"], before["gateway.cer"]);
    for (const char* secret :
         {"keystore-password", "gateway-keystore-password", "client.pfx", "gateway.pfx", "ca.key", "tls.key"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file(secret).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
    }
    EXPECT_EQ(before["keystore-password"].size(), 20u);
    EXPECT_NE(before["keystore-password"], before["gateway-keystore-password"]);

    support::runOk(shellQuote(makeKeysScript()) + " " + shellQuote(dir_->path().string()));
    for (const char* n : names) EXPECT_EQ(support::readFile(file(n)), before[n]) << n << " was replaced";

    // A lost DER certificate comes back out of its key store unchanged.
    support::TempDir copy;
    support::runOk("cp -p " + shellQuote(dir_->path().string()) + "/* " + shellQuote(copy.path().string()));
    std::filesystem::remove(copy.file("merchant.cer"));
    support::runOk(shellQuote(makeKeysScript()) + " " + shellQuote(copy.path().string()));
    EXPECT_EQ(support::readFile(copy.file("merchant.cer")), before["merchant.cer"]);
    EXPECT_EQ(support::readFile(copy.file("client.pfx")), before["client.pfx"]);
}
#endif

}  // namespace
