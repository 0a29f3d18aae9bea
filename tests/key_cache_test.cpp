// Decoded keys are remembered per distinct file content: the file is still
// read at every use, so an edited file, another password or a refused store
// behave exactly as without the cache; only the decoding is saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>

#include "base/abandon.h"
#include "support/abandoned.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/shell.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/base64.h"
#include "utils/crypto/certificate.h"
#include "utils/crypto/key_cache.h"
#include "utils/crypto/keystore.h"
#include "utils/crypto/ossl.h"

namespace {

using support::abandonMessage;
using support::Pkcs12Flavour;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = support::kFixturePassword;

double msOf(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool sameKey(const utils::ossl::PKey& a, const utils::ossl::PKey& b) { return EVP_PKEY_eq(a.get(), b.get()) == 1; }

class KeyCacheFiles : public ::testing::Test {
protected:
    // Each export draws a fresh salt, so every store made here has bytes no
    // other test has loaded.
    support::KeyMaterial make(const char* name, support::KeySet set = support::KeySet::Main) {
        return support::makeKeyMaterial(dir_.path() / name, kPassword, Pkcs12Flavour::Default, set);
    }
    support::TempDir dir_;
};

TEST_F(KeyCacheFiles, TheSameStoreTwiceIsDecodedOnce) {
    const support::KeyMaterial m = make("counted");
    const utils::KeyCacheCounts start = utils::keyStoreCacheCounts();
    utils::ossl::PKey first, again;
    const double miss = msOf([&] { first = utils::loadPrivateKey(m.keyStore, kPassword); });
    double hit = 1e9;
    for (int i = 0; i < 5; ++i)
        hit = std::min(hit, msOf([&] { again = utils::loadPrivateKey(m.keyStore, kPassword); }));
    ASSERT_TRUE(first && again);
    EXPECT_TRUE(sameKey(first, again));
    const utils::KeyCacheCounts stores = utils::keyStoreCacheCounts();
    EXPECT_EQ(stores.misses - start.misses, 1u) << "decoded at the first load only";
    EXPECT_EQ(stores.hits - start.hits, 5u) << "every later load finds the decoded key";

    const std::string cert = support::readFile(m.certificate);
    const utils::KeyCacheCounts certStart = utils::certificateCacheCounts();
    const double certMiss = msOf([&] { utils::publicKeyFromCertificate(cert, m.certificate); });
    double certHit = 1e9;
    for (int i = 0; i < 5; ++i)
        certHit = std::min(certHit, msOf([&] { utils::publicKeyFromCertificate(cert, m.certificate); }));
    const utils::KeyCacheCounts certs = utils::certificateCacheCounts();
    EXPECT_EQ(certs.misses - certStart.misses, 1u);
    EXPECT_EQ(certs.hits - certStart.hits, 5u);
    std::cout << "[ figures  ] key store: first load " << miss << " ms, remembered " << hit
              << " ms; certificate: first " << certMiss << " ms, remembered " << certHit << " ms\n";
}

TEST_F(KeyCacheFiles, AnEditedStoreTakesEffectAtTheNextUse) {
    const support::KeyMaterial a = make("a");
    const support::KeyMaterial b = make("b", support::KeySet::Second);
    const std::string path = dir_.file("client.pfx");
    const std::string bytesA = support::readFile(a.keyStore), bytesB = support::readFile(b.keyStore);

    support::writeFile(path, bytesA);
    const utils::ossl::PKey keyA = utils::loadPrivateKey(path, kPassword);
    support::writeFile(path, bytesB);
    const utils::ossl::PKey keyB = utils::loadPrivateKey(path, kPassword);
    EXPECT_FALSE(sameKey(keyA, keyB));
    EXPECT_TRUE(sameKey(keyB, utils::loadPrivateKey(b.keyStore, kPassword)));
    support::writeFile(path, bytesA);
    EXPECT_TRUE(sameKey(utils::loadPrivateKey(path, kPassword), keyA));

    // A damaged copy is refused even though its older content was remembered.
    support::writeFile(path, bytesA + std::string(1, '\0'));
    EXPECT_EQ(abandonMessage([&] { utils::loadPrivateKey(path, kPassword); }),
              "key store " + path + ": data follows the PKCS#12 structure");
    std::filesystem::remove(path);
    EXPECT_NE(abandonMessage([&] { utils::loadPrivateKey(path, kPassword); }).find("cannot be read"),
              std::string::npos);
}

TEST_F(KeyCacheFiles, AnotherPasswordIsJudgedAfreshEveryTime) {
    const support::KeyMaterial m = make("password");
    ASSERT_TRUE(utils::loadPrivateKey(m.keyStore, kPassword));
    const std::string refused =
        "key store " + m.keyStore + ": MAC verification failed (wrong password or damaged file)";
    const utils::KeyCacheCounts before = utils::keyStoreCacheCounts();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(abandonMessage([&] { utils::loadPrivateKey(m.keyStore, "000000"); }), refused);
    const utils::KeyCacheCounts after = utils::keyStoreCacheCounts();
    EXPECT_EQ(after.misses - before.misses, 3u) << "a refused password is never remembered";
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_TRUE(utils::loadPrivateKey(m.keyStore, kPassword));
}

TEST_F(KeyCacheFiles, ARefusedStoreIsRefusedAgain) {
    const support::KeyMaterial& ec = support::fixtureKeys(Pkcs12Flavour::EcKey);
    const std::string refused = "key store " + ec.keyStore + ": private key is not an RSA key";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(abandonMessage([&] { utils::loadPrivateKey(ec.keyStore, kPassword); }), refused);
}

TEST_F(KeyCacheFiles, AReplacedCertificateTakesEffectAtTheNextUse) {
    const support::KeyMaterial a = make("ca");
    const support::KeyMaterial b = make("cb", support::KeySet::Second);
    const std::string path = dir_.file("quorvel.cer");
    support::writeFile(path, support::readFile(a.certificate));
    // PublicEncrypt reads the file at each call: what it sealed opens with
    // the key of the certificate that was there at that moment.
    auto sealedFor = [&](const support::KeyMaterial& m) {
        const base::TextResult sealed = utils::PublicEncrypt("a1B2c3D4e5F6g7H8", utils::ReadKeyFile(path));
        EXPECT_FALSE(sealed.err);
        support::writeFile(dir_.file("ct.bin"), utils::Base64Decode(sealed.value).value);
        return support::runStatus("openssl pkeyutl -decrypt -inkey " + support::shellQuote(m.gatewayKeyPem) + " -in " +
                                  support::shellQuote(dir_.file("ct.bin"))) == 0;
    };
    EXPECT_TRUE(sealedFor(a));
    support::writeFile(path, support::readFile(b.certificate));
    EXPECT_TRUE(sealedFor(b));
    EXPECT_FALSE(sealedFor(a));
    // PEM text in the file is refused, every time.
    support::writeFile(path, support::readFile(a.certificatePem));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(abandonMessage([&] { utils::PublicEncrypt("k", utils::ReadKeyFile(path)); }),
                  "certificate " + path + ": not an X.509 certificate in DER form");
}

TEST_F(KeyCacheFiles, OneRememberedKeyServesConcurrentSigners) {
    const support::KeyMaterial m = make("threads");
    const std::string digest = utils::Sha1("amount#100#merchantId#M1#");
    const base::TextResult expected = utils::Sign(digest, utils::ReadKeyFile(m.keyStore), kPassword);
    ASSERT_FALSE(expected.err);
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const base::TextResult s = utils::Sign(digest, utils::ReadKeyFile(m.keyStore), kPassword);
                if (!s.err && s.value == expected.value) ++good[t];
                const base::TextResult opened = utils::PrivateDecrypt(utils::Base64Encode(std::string(8, 'x')),
                                                                      utils::ReadKeyFile(m.keyStore), kPassword);
                (void)opened;  // a bad block; only the sharing is under test here
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 20) << "thread " << t;
}

// The cache itself: least recently used entry goes first, and a caller's key
// outlives its eviction.
TEST(KeyCache, DropsTheLeastRecentlyUsedAndHandsOutOwnReferences) {
    // Any key will do: the merchant key of the fixture.
    utils::ossl::Bio pem(BIO_new_file(support::fixtureKeys().merchantKeyPem.c_str(), "r"));
    ASSERT_TRUE(pem);
    utils::ossl::PKey key(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    utils::KeyCache cache(2);
    const utils::ContentId one = utils::contentId("one"), two = utils::contentId("two"),
                           three = utils::contentId("three");
    cache.remember(one, key.get());
    cache.remember(two, key.get());
    utils::ossl::PKey held = cache.find(two);
    EXPECT_TRUE(cache.find(one));      // now the most recent
    cache.remember(three, key.get());  // evicts "two"
    EXPECT_TRUE(cache.find(one));
    EXPECT_FALSE(cache.find(two));
    EXPECT_TRUE(cache.find(three));
    key.reset();
    ASSERT_TRUE(held);
    EXPECT_EQ(EVP_PKEY_get_bits(held.get()), 2048);  // still alive through its own reference
}

TEST(KeyCache, ContentIdsSeparateTheParts) {
    EXPECT_NE(utils::contentId("ab", "c"), utils::contentId("a", "bc"));
    EXPECT_NE(utils::contentId("store", "111111"), utils::contentId("store", "111112"));
    EXPECT_EQ(utils::contentId("store", "111111"), utils::contentId("store", "111111"));
}

}  // namespace
