#pragma once
// Key material made at test time with the openssl command line (and, for the
// shapes the command line can't make, OpenSSL's API): a merchant key store, the
// merchant's public key, and a gateway certificate with its private key. No
// private key is kept in the source tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace support {

enum class Pkcs12Flavour {
    Default,            // OpenSSL 3 default: PBES2 (PBKDF2 HMAC-SHA-256, AES-256-CBC), HMAC-SHA-256 MAC
    Legacy,             // 3DES key bag, RC2-40 certificates, HMAC-SHA-1 MAC
    CertificatesInClear,  // certificate bags in an id-data ContentInfo
    NoMac,
    MacSha512,
    NoKeys,             // certificate only
    NoCertificates,     // key only (one ContentInfo)
    PlainKeyBag,        // the key in an unencrypted key bag, no shrouded one
    Pbes2Aes128,        // PBES2 with AES-128-CBC
    OneContentInfo,     // certificate and key bags together in one ContentInfo
    ThreeContentInfos,
    TwoShroudedKeys,    // two ContentInfos, the second with two shrouded key bags
    NoCertificateBag,   // two ContentInfos: the shrouded key, and a plain key bag
    Pbes2PrfSha256,     // key bag under PBES2 naming HMAC-SHA-256 as its PRF
    Pbes2PrfImplicit,   // the same with HMAC-SHA-1 left implicit (no PRF field)
    TrailingByte,       // a default store with one byte appended
    PemText,            // the Base64 text of a default store
    EcKey,              // a default store holding an EC key
};

struct KeyMaterial {
    std::string dir;
    std::string keyStore;           // the merchant's PKCS#12 file
    std::string password;
    std::string merchantKeyPem;     // the key inside the store (absent for EcKey: the EC key)
    std::string merchantPublicPem;  // its public half, as the gateway holds it
    std::string certificate;        // the gateway's certificate, DER
    std::string certificatePem;     // the same certificate as PEM text
    std::string gatewayKeyPem;      // the gateway's private key
};

// Writes the material into `dir`. The RSA keys are generated once per process
// and shared, unless `freshKeys` asks for new ones.
KeyMaterial makeKeyMaterial(const std::filesystem::path& dir, std::string_view password, Pkcs12Flavour flavour,
                            bool freshKeys = false);

// A test suite whose tests share one key store and certificate of the default
// kind, made once before its first test: derived suites call makeKeys() from
// their SetUpTestSuite().
class KeySuite : public ::testing::Test {
protected:
    static void makeKeys(const char* password);
    static void TearDownTestSuite();
    static std::string file(const char* name) { return dir_->file(name); }

    static TempDir* dir_;
    static KeyMaterial* m_;
};

}  // namespace support
