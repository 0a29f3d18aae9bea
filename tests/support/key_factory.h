#pragma once
// Making key material with the openssl command line and, for the key store
// shapes the command line can't make, OpenSSL's API. The fixture step
// (tests/make_fixtures.cpp) makes everything the tests share with these
// once per build; a test that needs a store of its own exports one from the
// fixture's keys, which takes no key generation.
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class Pkcs12Flavour {
    Default,              // OpenSSL 3 default: PBES2 (PBKDF2 HMAC-SHA-256, AES-256-CBC), HMAC-SHA-256 MAC
    Legacy,               // 3DES key bag, RC2-40 certificates, HMAC-SHA-1 MAC
    CertificatesInClear,  // certificate bags in an id-data ContentInfo
    NoMac,
    MacSha512,
    NoKeys,          // certificate only
    NoCertificates,  // key only (one ContentInfo)
    PlainKeyBag,     // the key in an unencrypted key bag, no shrouded one
    Pbes2Aes128,     // PBES2 with AES-128-CBC
    OneContentInfo,  // certificate and key bags together in one ContentInfo
    ThreeContentInfos,
    TwoShroudedKeys,   // two ContentInfos, the second with two shrouded key bags
    NoCertificateBag,  // two ContentInfos: the shrouded key, and a plain key bag
    Pbes2PrfSha256,    // key bag under PBES2 naming HMAC-SHA-256 as its PRF
    Pbes2PrfImplicit,  // the same with HMAC-SHA-1 left implicit (no PRF field)
    TrailingByte,      // a default store with one byte appended
    PemText,           // the Base64 text of a default store
    EcKey,             // a default store holding an EC key
};

// Every flavour, in declaration order.
const std::vector<Pkcs12Flavour>& allFlavours();
// "Default", "Legacy", ...: the enumerator's own name.
const char* flavourName(Pkcs12Flavour flavour);

// A new private key as PEM, and its public half as PEM: RSA with 2048 bits,
// or EC on P-256.
void makeRsaKey(const std::string& keyPem, const std::string& publicPem);
void makeEcKey(const std::string& keyPem, const std::string& publicPem);
// A self-signed certificate for the key, valid for 30 days.
void makeSelfSigned(const std::string& keyPem, const std::string& commonName, const std::string& out, bool der);
// The PEM certificate in DER form.
void certificateToDer(const std::string& pem, const std::string& der);

// A key store of the given shape with the key and its certificate, under the
// password. (For NoKeys it holds the certificate only, for NoCertificates
// the key only.)
void writeKeyStore(Pkcs12Flavour flavour, const std::string& keyPem, const std::string& certificatePem,
                   std::string_view password, const std::string& out);

// A key store with the key and the certificate as given, even when they are
// not of one pair (as a mixed-up export would leave it).
void writeKeyStoreOfAnyPair(const std::string& keyPem, const std::string& certificatePem, std::string_view password,
                            const std::string& out);

}  // namespace support
