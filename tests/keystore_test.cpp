#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "base/abandon.h"
#include "support/abandoned.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/shell.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/base64.h"

namespace {

using support::abandonMessage;
using support::Pkcs12Flavour;

constexpr const char* kPassword = support::kFixturePassword;

// True when openssl accepts `signature` (Base64) as MD5-with-RSA over the raw
// SHA-1 bytes of `text`, under the merchant's public key. Its files go to `scratch`.
bool opensslVerifies(const support::KeyMaterial& m, const std::string& text, const std::string& signature,
                     const support::TempDir& scratch) {
    const std::string data = scratch.file("digest.bin"), sig = scratch.file("sig.bin");
    support::writeFile(data, utils::Base64Decode(utils::Sha1(text)).value);
    support::writeFile(sig, utils::Base64Decode(signature).value);
    return support::runStatus("openssl dgst -md5 -verify " + support::shellQuote(m.merchantPublicPem) + " -signature " +
                              support::shellQuote(sig) + " " + support::shellQuote(data)) == 0;
}

class KeyStoreAccepted : public ::testing::TestWithParam<Pkcs12Flavour> {};  // flavours print by name

TEST_P(KeyStoreAccepted, SignsAndOpensWithTheStoredKey) {
    support::TempDir scratch;
    const support::KeyMaterial& m = support::fixtureKeys(GetParam());
    auto sig = utils::Sign(utils::Sha1("amount#merchantId#"), utils::ReadKeyFile(m.keyStore), kPassword);
    ASSERT_FALSE(sig.err) << *sig.err;
    EXPECT_EQ(sig.value.size(), 344u);
    EXPECT_TRUE(opensslVerifies(m, "amount#merchantId#", sig.value, scratch));

    // The same store opens an envelope sealed for the merchant.
    support::writeFile(scratch.file("key.txt"), "k3Y9s8d7f6g5h4j2");
    support::runOk("openssl pkeyutl -encrypt -pubin -inkey " + support::shellQuote(m.merchantPublicPem) + " -in " +
                   support::shellQuote(scratch.file("key.txt")) + " -out " +
                   support::shellQuote(scratch.file("ct.bin")));
    auto opened = utils::PrivateDecrypt(utils::Base64Encode(support::readFile(scratch.file("ct.bin"))),
                                        utils::ReadKeyFile(m.keyStore), kPassword);
    EXPECT_FALSE(opened.err);
    EXPECT_EQ(opened.value, "k3Y9s8d7f6g5h4j2");
}

INSTANTIATE_TEST_SUITE_P(Flavours, KeyStoreAccepted,
                         ::testing::Values(Pkcs12Flavour::Default, Pkcs12Flavour::Legacy,
                                           Pkcs12Flavour::CertificatesInClear, Pkcs12Flavour::Pbes2PrfSha256),
                         [](const auto& p) { return std::string(support::flavourName(p.param)); });

struct RefusedCase {
    const char* name;
    Pkcs12Flavour flavour;
    const char* password;  // the one the system uses
    const char* reason;    // expected in the message
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name << ": a " << support::flavourName(c.flavour) << " store opened with "
        << (std::string(c.password) == kPassword ? "its password" : "a wrong password") << " -> \"" << c.reason << "\"";
}

class KeyStoreRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(KeyStoreRefused, AbandonsTheRequestNamingFileAndRule) {
    const auto& c = GetParam();
    const support::KeyMaterial& m = support::fixtureKeys(c.flavour);
    const std::string digest = utils::Sha1("x#");

    EXPECT_THROW(utils::Sign(digest, utils::ReadKeyFile(m.keyStore), c.password), base::RequestAbandoned);
    EXPECT_THROW(utils::PrivateDecrypt("QUJD", utils::ReadKeyFile(m.keyStore), c.password), base::RequestAbandoned);
    std::string msg = abandonMessage([&] { utils::Sign(digest, utils::ReadKeyFile(m.keyStore), c.password); });
    EXPECT_NE(msg.find(m.keyStore), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kPassword), std::string::npos) << msg;
    EXPECT_EQ(msg.find(c.password), std::string::npos) << msg;
    // Nothing of OpenSSL's complaint is left for the next call on this thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyStoreRefused,
    ::testing::Values(RefusedCase{"WrongPassword", Pkcs12Flavour::Default, "000000", "MAC verification failed"},
                      RefusedCase{"WrongPasswordLegacy", Pkcs12Flavour::Legacy, "731943", "MAC verification failed"},
                      RefusedCase{"PemText", Pkcs12Flavour::PemText, kPassword, "not a DER-encoded PKCS#12"},
                      RefusedCase{"EcKey", Pkcs12Flavour::EcKey, kPassword, "not an RSA key"},
                      RefusedCase{"NoKeys", Pkcs12Flavour::NoKeys, kPassword, "1 ContentInfos"},
                      RefusedCase{"PlainKeyBagOnly", Pkcs12Flavour::PlainKeyBag, kPassword, "no shrouded key bag"},
                      RefusedCase{"NoCertificate", Pkcs12Flavour::NoCertificates, kPassword, "1 ContentInfos"},
                      RefusedCase{"MacSha512", Pkcs12Flavour::MacSha512, kPassword, "HMAC-SHA-1 or HMAC-SHA-256"},
                      RefusedCase{"NoMac", Pkcs12Flavour::NoMac, kPassword, "no MAC"},
                      RefusedCase{"TrailingByte", Pkcs12Flavour::TrailingByte, kPassword, "data follows"},
                      RefusedCase{"OneContentInfo", Pkcs12Flavour::OneContentInfo, kPassword, "1 ContentInfos"},
                      RefusedCase{"ThreeContentInfos", Pkcs12Flavour::ThreeContentInfos, kPassword, "3 ContentInfos"},
                      RefusedCase{"TwoShroudedKeys", Pkcs12Flavour::TwoShroudedKeys, kPassword,
                                  "more than one shrouded"},
                      RefusedCase{"NoCertificateBag", Pkcs12Flavour::NoCertificateBag, kPassword, "no certificate bag"},
                      RefusedCase{"Pbes2PrfImplicit", Pkcs12Flavour::Pbes2PrfImplicit, kPassword, "names no PRF"},
                      RefusedCase{"Pbes2Aes128", Pkcs12Flavour::Pbes2Aes128, kPassword, "not AES-256-CBC"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(KeyStore, ApiBuiltStoresAreValidPkcs12) {
    // Control for the one/three ContentInfo cases: openssl itself reads them,
    // so their refusal comes from the ContentInfo rule alone.
    for (auto f : {Pkcs12Flavour::OneContentInfo, Pkcs12Flavour::ThreeContentInfos, Pkcs12Flavour::TwoShroudedKeys,
                   Pkcs12Flavour::Pbes2PrfImplicit}) {
        const support::KeyMaterial& m = support::fixtureKeys(f);
        auto s = support::runOk("openssl pkcs12 -info -noout -in " + support::shellQuote(m.keyStore) +
                                " -passin pass:" + kPassword);
        EXPECT_NE(s.find("Shrouded Keybag"), std::string::npos) << s;
        EXPECT_NE(s.find("Certificate bag"), std::string::npos) << s;
    }
}

TEST(KeyStore, MissingOrEmptyFileAbandons) {
    support::TempDir dir;
    std::string msg =
        abandonMessage([&] { utils::Sign(utils::Sha1("x"), utils::ReadKeyFile(dir.file("absent.pfx")), kPassword); });
    EXPECT_NE(msg.find("absent.pfx"), std::string::npos) << msg;
    support::writeFile(dir.file("empty.pfx"), "");
    EXPECT_THROW(utils::Sign(utils::Sha1("x"), utils::ReadKeyFile(dir.file("empty.pfx")), kPassword),
                 base::RequestAbandoned);
    EXPECT_THROW(utils::PrivateDecrypt("QUJD", utils::ReadKeyFile(dir.file("absent.pfx")), kPassword),
                 base::RequestAbandoned);
}

TEST(KeyStore, ReplacedFileTakesEffectAtTheNextCall) {
    support::TempDir scratch;
    const support::KeyMaterial& first = support::fixtureKeys();
    const support::KeyMaterial& second = support::fixtureKeys(Pkcs12Flavour::Default, support::KeySet::Second);
    const std::string store = scratch.file("client.pfx");
    const std::string digest = utils::Sha1("amount#");
    support::writeFile(store, support::readFile(first.keyStore));
    auto s1 = utils::Sign(digest, utils::ReadKeyFile(store), kPassword);
    support::writeFile(store, support::readFile(second.keyStore));
    auto s2 = utils::Sign(digest, utils::ReadKeyFile(store), kPassword);
    EXPECT_NE(s1.value, s2.value);
    EXPECT_TRUE(opensslVerifies(second, "amount#", s2.value, scratch));
    support::writeFile(store, "garbage");
    EXPECT_THROW(utils::Sign(digest, utils::ReadKeyFile(store), kPassword), base::RequestAbandoned);
}

TEST(KeyStore, LegacyStoreFromManyThreadsAtOnce) {
    const support::KeyMaterial& m = support::fixtureKeys(Pkcs12Flavour::Legacy);
    const std::string digest = utils::Sha1("concurrent#");
    const std::string expected = utils::Sign(digest, utils::ReadKeyFile(m.keyStore), kPassword).value;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto r = utils::Sign(digest, utils::ReadKeyFile(m.keyStore), kPassword);
                if (!r.err && r.value == expected) ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 40);
}

}  // namespace
