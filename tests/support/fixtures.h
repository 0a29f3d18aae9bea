#pragma once
// The key material and certificates every test shares, made once per build
// by the fixture step: tests/make_fixtures.cpp, which CTest runs as
// "fixtures.keys" before any test that needs it, writing into
// $TC_BINARY_DIR/test-fixtures. Tests read these files and never change
// them: one that edits a store or a certificate works on its own copy.
#include <filesystem>
#include <string>

#include "support/key_factory.h"
#include "support/test_ca.h"

namespace support {

// The password of every key store in the fixture.
inline constexpr char kFixturePassword[] = "731942";

// Two unrelated pairs of merchant and gateway keys: Second is for tests that
// swap one store or certificate for another.
enum class KeySet { Main, Second };

struct KeyMaterial {
    std::string keyStore;  // the merchant's PKCS#12 file
    std::string password;
    std::string merchantKeyPem;          // the key inside the store (for EcKey: the EC key)
    std::string merchantPublicPem;       // its public half, as the gateway holds it
    std::string merchantCertificatePem;  // the merchant's self-signed certificate (the one in the store)
    std::string merchantCertificate;     // the same as DER: what the gateway checks signatures with
    std::string certificate;             // the gateway's certificate, DER ("quorvel.cer")
    std::string certificatePem;          // the same certificate as PEM text
    std::string gatewayKeyPem;           // the gateway's private key
    std::string gatewayKeyStore;         // the gateway's own store (its key and certificate), same password
};

// TLS identities for the loopback peers that play the gateway, with ECDSA keys.
struct TlsMaterial {
    std::string gatewayCa;               // the CA a test configures as the transport's extra CA file
    ServerCertificate gatewayPeer;       // issued by it for localhost and 127.0.0.1
    ServerCertificate gatewayOtherName;  // issued by it for other.test only
    std::string systemCa;                // a CA standing in for the system's trust store
    std::string systemStore;             // a hashed directory holding it
    ServerCertificate systemPeer;        // issued by it for localhost and 127.0.0.1
    std::string strangerCa;              // a CA nobody trusts
    ServerCertificate strangerPeer;      // issued by it for localhost and 127.0.0.1
};

// Where each file lives under a fixture directory: the fixture step writes
// there and the tests read from there.
KeyMaterial keyMaterialUnder(const std::filesystem::path& root, Pkcs12Flavour flavour, KeySet set);
TlsMaterial tlsMaterialUnder(const std::filesystem::path& root);
// The demo's key material, as demo/make-keys.sh makes it.
std::filesystem::path demoKeysUnder(const std::filesystem::path& root);
// Whether a fixture holds a store of the flavour for the key set.
bool fixtureHasStore(Pkcs12Flavour flavour, KeySet set);

// This build's fixture directory: $TC_BINARY_DIR/test-fixtures, or beside the
// test program when TC_BINARY_DIR is not set.
std::filesystem::path fixtureDir();

// The material in this build's fixture; throws std::runtime_error, naming
// the fixture step, when it is not there.
const KeyMaterial& fixtureKeys(Pkcs12Flavour flavour = Pkcs12Flavour::Default, KeySet set = KeySet::Main);
const TlsMaterial& fixtureTls();
// Copies the demo's key material into `dir`, file modes kept.
void copyDemoKeys(const std::filesystem::path& dir);

}  // namespace support
