// The set-up check: a table of key material as the fixtures make it (good,
// broken and out of date), each with the finding it must give and its words,
// and the gateway reachability step against real TLS peers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gomod/setup_check.h"
#include "platform/platform.h"
#include "support/case_names.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/https_peer.h"
#include "support/key_factory.h"
#include "support/peer_setup.h"
#include "utils/crypto/ossl.h"
#include "utils/gateway/transport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gomod::Finding;
using gomod::Level;
using support::KeySet;
using support::Pkcs12Flavour;
namespace ossl = utils::ossl;

constexpr long kDay = 24 * 60 * 60;

// The check judges dates against this moment, and the certificates below are made around it.
const std::time_t kNow = std::time(nullptr);

std::string day(std::time_t t) {
    const std::tm tm = platform::utc_calendar(t);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// A self-signed certificate for the key in `keyPem`, valid from now+from to
// now+until (seconds), as PEM or DER text.
std::string certificateWithDates(const std::string& keyPem, long from, long until, bool der,
                                 const char* commonName = "dated") {
    const std::string pem = support::readFile(keyPem);
    ossl::Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl::PKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ossl::X509Cert cert(X509_new());
    if (!key || !cert) throw std::runtime_error("certificateWithDates: no key");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    std::time_t now = kNow;
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, from, &now);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, until, &now);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("certificateWithDates: sign");
    ossl::Bio out(BIO_new(BIO_s_mem()));
    if (der) i2d_X509_bio(out.get(), cert.get());
    else PEM_write_bio_X509(out.get(), cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

const support::KeyMaterial& mainKeys() { return support::fixtureKeys(); }

// A working directory as the operator's: the pages, js/, and the two files
// of package/, from the fixture's keys with certificates valid for a year
// (the fixture's own end within 30 days, which the check warns of).
struct Site {
    support::TempDir dir;
    Site() {
        for (const char* page : {"index.html", "transferAccountOrder.html", "transferAccountQuery.html",
                                 "generateTransferVoucher.html", "status.html", "history.html", "batch.html"})
            dir.write(std::string("view/") + page, "<!DOCTYPE html><p>page</p>");
        dir.write("js/console.js", "");
        const std::string merchantPem = dir.file("merchant.pem");
        support::writeFile(merchantPem,
                           certificateWithDates(mainKeys().merchantKeyPem, -kDay, 365 * kDay, false, "merchant"));
        dir.write("package/quorvel.cer",
                  certificateWithDates(mainKeys().gatewayKeyPem, -kDay, 365 * kDay, true, "gateway"));
        support::writeKeyStore(Pkcs12Flavour::Default, mainKeys().merchantKeyPem, merchantPem,
                               support::kFixturePassword, keyStore());
    }
    std::string keyStore() const { return dir.file("package/client.pfx"); }
    std::string gatewayCertificate() const { return dir.file("package/quorvel.cer"); }
};

struct KeyCase {
    const char* name;
    std::function<void(Site&, gomod::Settings&)> arrange;
    int step;  // the finding that tells
    Level level;
    std::string words;  // in its text
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

gomod::Settings settings() {
    gomod::Settings s;
    s.gateway_url = "https://gateway.test";
    s.keystore_password = support::kFixturePassword;
    return s;
}

std::vector<KeyCase> keyCases() {
    // The fixture is read when a case runs: the table is made when the
    // tests are listed, before the fixture step.
    return {
        {"GoodPair", [](Site&, gomod::Settings&) {}, 2, Level::ok, "the merchant key matches its certificate"},
        {"WrongPassword", [](Site&, gomod::Settings& s) { s.keystore_password = "000000"; }, 1, Level::problem,
         "the key store does not open with this password"},
        {"StoreWithoutCertificate",
         [](Site& site, gomod::Settings&) {
             support::writeFile(site.keyStore(),
                                support::readFile(support::fixtureKeys(Pkcs12Flavour::NoCertificates).keyStore));
         },
         1, Level::problem, "the key store holds no certificate"},
        {"KeyAndCertificateOfDifferentPairs",
         [](Site& site, gomod::Settings&) {
             const std::string mainKey = mainKeys().merchantKeyPem;
             const std::string otherPem = site.dir.file("other.pem");
             support::writeFile(
                 otherPem,
                 certificateWithDates(support::fixtureKeys(Pkcs12Flavour::Default, KeySet::Second).merchantKeyPem,
                                      -kDay, 365 * kDay, false, "merchant"));
             support::writeKeyStoreOfAnyPair(mainKey, otherPem, support::kFixturePassword, site.keyStore());
         },
         2, Level::problem, "the merchant key does not match its certificate"},
        {"MissingKeyStore", [](Site& site, gomod::Settings&) { fs::remove(site.keyStore()); }, 1, Level::problem,
         "key store package/client.pfx not found"},
        {"GatewayCertificateNotRsa",
         [](Site& site, gomod::Settings&) {
             const std::string key = site.dir.file("ec.key");
             support::makeEcKey(key, site.dir.file("ec.pub"));
             support::makeSelfSigned(key, "ec-gateway", site.gatewayCertificate(), true);
         },
         3, Level::problem, "the gateway certificate's key is not an RSA key (EC 256-bit)"},
        {"GatewayCertificateInPem",
         [](Site& site, gomod::Settings&) {
             support::writeFile(site.gatewayCertificate(), support::readFile(mainKeys().certificatePem));
         },
         3, Level::problem, "holds PEM text; the console reads it in DER form"},
        {"GatewayCertificateTruncated",
         [](Site& site, gomod::Settings&) {
             const std::string der = support::readFile(mainKeys().certificate);
             support::writeFile(site.gatewayCertificate(), der.substr(0, der.size() / 2));
         },
         3, Level::problem, "does not parse as an X.509 certificate in DER form"},
        {"GatewayCertificateMissing", [](Site& site, gomod::Settings&) { fs::remove(site.gatewayCertificate()); }, 3,
         Level::problem, "gateway certificate package/quorvel.cer not found"},
        {"GatewayCertificateExpired",
         [](Site& site, gomod::Settings&) {
             const std::string gatewayKey = mainKeys().gatewayKeyPem;
             support::writeFile(site.gatewayCertificate(),
                                certificateWithDates(gatewayKey, -30 * kDay, -2 * kDay, true));
         },
         4, Level::warning, "the gateway certificate expired on " + day(kNow - 2 * kDay)},
        {"GatewayCertificateNotYetValid",
         [](Site& site, gomod::Settings&) {
             const std::string gatewayKey = mainKeys().gatewayKeyPem;
             support::writeFile(site.gatewayCertificate(),
                                certificateWithDates(gatewayKey, 5 * kDay, 400 * kDay, true));
         },
         4, Level::warning, "the gateway certificate is not valid before " + day(kNow + 5 * kDay)},
        {"GatewayCertificateExpiringIn10Days",
         [](Site& site, gomod::Settings&) {
             const std::string gatewayKey = mainKeys().gatewayKeyPem;
             support::writeFile(site.gatewayCertificate(),
                                certificateWithDates(gatewayKey, -kDay, 10 * kDay + 60, true));
         },
         4, Level::warning, "the gateway certificate expires on " + day(kNow + 10 * kDay + 60) + ", in 10 days"},
        {"MerchantCertificateExpired",
         [](Site& site, gomod::Settings&) {
             const std::string mainKey = mainKeys().merchantKeyPem;
             const std::string pem = site.dir.file("old.pem");
             support::writeFile(pem, certificateWithDates(mainKey, -60 * kDay, -kDay, false));
             support::writeKeyStore(Pkcs12Flavour::Default, mainKey, pem, support::kFixturePassword, site.keyStore());
         },
         4, Level::warning, "the merchant certificate expired on " + day(kNow - kDay)},
        {"PagesMissing", [](Site& site, gomod::Settings&) { fs::remove_all(site.dir.path() / "view"); }, 1,
         Level::problem, "lacks view/"},
    };
}

class KeyMaterialCheck : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyMaterialCheck, GivesItsFindingInWordsToActOn) {
    const KeyCase& c = GetParam();
    Site site;
    gomod::Settings s = settings();
    c.arrange(site, s);
    gomod::LocalCheck check;
    {
        support::ScopedChdir cd(site.dir.path());
        check = gomod::CheckLocal(s, kNow);
    }
    std::string all;
    for (const Finding& f : check.findings) all += gomod::FindingLine(f) + "\n";

    bool found = false;
    for (const Finding& f : check.findings)
        found = found || (f.step == c.step && f.level == c.level && f.text.find(c.words) != std::string::npos);
    EXPECT_TRUE(found) << "step " << c.step << " " << gomod::LevelName(c.level) << " \"" << c.words << "\" in:\n"
                       << all;
    // Only the case's own fault shows: every other finding is ok.
    for (const Finding& f : check.findings) {
        if (f.level != Level::ok) {
            EXPECT_TRUE(f.step == c.step && f.text.find(c.words) != std::string::npos) << all;
        }
    }
    EXPECT_EQ(gomod::HasProblem(check.findings), c.level == Level::problem) << all;
    EXPECT_EQ(all.find(s.keystore_password), std::string::npos) << "the password shows:\n" << all;
    EXPECT_EQ(all.find(support::kFixturePassword), std::string::npos) << "the password shows:\n" << all;
    EXPECT_FALSE(check.demo_gateway) << "the fixture's gateway is not the demo's";
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyMaterialCheck, ::testing::ValuesIn(keyCases()),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(KeyMaterialCheckGood, NamesEachCertificateWithItsDetails) {
    Site site;
    support::ScopedChdir cd(site.dir.path());
    const gomod::LocalCheck check = gomod::CheckLocal(settings(), kNow);
    ASSERT_EQ(check.findings.size(), 6u);
    std::vector<int> steps;
    for (const Finding& f : check.findings) {
        steps.push_back(f.step);
        EXPECT_EQ(f.level, Level::ok) << f.text;
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 1, 2, 3, 4, 4}));
    EXPECT_NE(check.findings[1].text.find("opens with the password setting: RSA 2048-bit private key, certificate "
                                          "subject CN=merchant, serial "),
              std::string::npos)
        << check.findings[1].text;
    EXPECT_NE(check.findings[3].text.find("RSA 2048-bit public key, subject CN=gateway, issuer CN=gateway, serial "),
              std::string::npos)
        << check.findings[3].text;
    EXPECT_NE(check.findings[4].text.find("the merchant certificate is valid until "), std::string::npos);
    EXPECT_EQ(gomod::SummaryLine(check.findings), "check: 6 ok, 0 warnings, 0 problems: ready");
}

TEST(KeyMaterialCheckGood, KnowsTheDemoGatewayByItsCertificate) {
    Site site;
    const fs::path demo = support::demoKeysUnder(support::fixtureDir());
    support::writeFile(site.gatewayCertificate(), support::readFile((demo / "quorvel.cer").string()));
    support::ScopedChdir cd(site.dir.path());
    EXPECT_TRUE(gomod::CheckLocal(settings(), kNow).demo_gateway);
}

TEST(CheckSummary, CountsEachLevel) {
    const std::vector<Finding> findings = {
        {1, Level::ok, "a"}, {3, Level::warning, "b"}, {4, Level::warning, "c"}, {5, Level::problem, "d"}};
    EXPECT_EQ(gomod::SummaryLine(findings), "check: 1 ok, 2 warnings, 1 problem: see the problems above");
    EXPECT_EQ(gomod::SummaryLine({{1, Level::ok, "a"}, {4, Level::warning, "c"}}),
              "check: 1 ok, 1 warning, 0 problems: ready, see the warnings");
    EXPECT_EQ(gomod::FindingLine(findings[1]), "check: warning: b");
    EXPECT_EQ(gomod::GatewayHost("https://user:secret@gw.example:8443/base?x"), "gw.example:8443");
}

TEST(ShownGatewayUrl, MasksTheCredentialsAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@gw.example:8443/base?x", "https://***@gw.example:8443/base?x"},
        {"https://user@gw.example", "https://***@gw.example"},
        {"https://a:b@c@gw.example/p", "https://***@gw.example/p"},
        {"https://gw.example/base?mail=ops@merchant.example", "https://gw.example/base?mail=ops@merchant.example"},
        {"https://gw.example/path@x", "https://gw.example/path@x"},
        {"https://gw.example", "https://gw.example"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(gomod::ShownGatewayUrl(url), shown) << url;
}

// Step 5 against loopback peers, through a transport that trusts the
// fixture's gateway CA beside its stand-in system store.
class Reachability : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const support::TlsMaterial& tls = support::fixtureTls();
        transport_ = new utils::GatewayTransport({tls.gatewayCa, tls.systemStore, {}});
    }
    static void TearDownTestSuite() {
        delete transport_;
        transport_ = nullptr;
    }
    static Finding reach(const std::string& url, gomod::ReachOptions options = {}) {
        std::promise<Finding> p;
        auto f = p.get_future();
        gomod::CheckReachability(
            *transport_, url, [&p](Finding got) { p.set_value(std::move(got)); }, options);
        EXPECT_EQ(f.wait_for(15s), std::future_status::ready) << "no finding for " << url;
        return f.get();
    }
    static support::Script answer() {
        return [](const support::ReceivedRequest&) { return support::ScriptedAnswer{200, {}, "ok"}; };
    }
    static inline utils::GatewayTransport* transport_ = nullptr;
};

TEST_F(Reachability, TrustedPeerIsReachedWithTheTimeItTook) {
    support::HttpsPeer peer(support::fixtureTls().gatewayPeer, answer());
    const Finding f = reach("https://127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(f.step, 5);
    EXPECT_EQ(f.level, Level::ok) << f.text;
    EXPECT_NE(f.text.find("gateway 127.0.0.1:" + std::to_string(peer.port()) + " reached, TLS verified in "),
              std::string::npos)
        << f.text;
    EXPECT_NE(f.text.find(" ms"), std::string::npos) << f.text;
    EXPECT_TRUE(peer.received().empty()) << "the probe sends no request";
    // The peer counts its side of the handshake once it is through.
    for (int i = 0; i < 200 && peer.handshakesCompleted() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer.handshakesCompleted(), 1);
}

TEST_F(Reachability, UnknownCaIsAProblem) {
    support::HttpsPeer peer(support::fixtureTls().strangerPeer, answer());
    const Finding f = reach("https://127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(f.level, Level::problem) << f.text;
    EXPECT_NE(f.text.find("the gateway's TLS certificate is not trusted here"), std::string::npos) << f.text;
}

TEST_F(Reachability, WrongNameIsAProblem) {
    support::HttpsPeer peer(support::fixtureTls().gatewayOtherName, answer());
    const Finding f = reach("https://127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(f.level, Level::problem) << f.text;
    EXPECT_NE(f.text.find("the gateway's TLS certificate does not name 127.0.0.1:"), std::string::npos) << f.text;
}

TEST_F(Reachability, NothingListeningIsAWarning) {
    unsigned short port;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    const Finding f = reach("https://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(f.level, Level::warning) << f.text;
    EXPECT_NE(f.text.find("nothing answers at 127.0.0.1:" + std::to_string(port)), std::string::npos) << f.text;
}

TEST_F(Reachability, PeerThatNeverAnswersTheHandshakeIsGivenUpOnAtTheLimit) {
    // The kernel completes the TCP handshake into the backlog; nobody ever
    // accepts, so the TLS greeting goes unanswered.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io);
    support::listenOnLoopback(silent);
    const gomod::ReachOptions quick{300ms};
    const auto started = std::chrono::steady_clock::now();
    const Finding f = reach("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), quick);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(f.level, Level::warning) << f.text;
    EXPECT_NE(f.text.find("did not answer within 300 ms"), std::string::npos) << f.text;
    // Given up on at the limit, not long before it: the peer had the time it
    // was given (less a little: libcurl's timer may fire a millisecond early).
    EXPECT_GE(took, quick.limit * 9 / 10);
    EXPECT_EQ(gomod::ReachOptions{}.limit, 5s) << "the console gives a gateway five seconds";
}

}  // namespace
