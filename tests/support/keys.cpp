#include "support/keys.h"

#include <ostream>

namespace support {

namespace fs = std::filesystem;

KeyMaterial makeKeyMaterial(const fs::path& dir, std::string_view password, Pkcs12Flavour flavour, KeySet set) {
    KeyMaterial m = fixtureKeys(Pkcs12Flavour::Default, set);
    if (flavour == Pkcs12Flavour::EcKey) {
        const KeyMaterial& ec = fixtureKeys(Pkcs12Flavour::EcKey);
        m.merchantKeyPem = ec.merchantKeyPem;
        m.merchantPublicPem = ec.merchantPublicPem;
        m.merchantCertificatePem = ec.merchantCertificatePem;
        m.merchantCertificate = ec.merchantCertificate;
    }
    fs::create_directories(dir);
    m.keyStore = (dir / "client.pfx").string();
    m.password = std::string(password);
    writeKeyStore(flavour, m.merchantKeyPem, m.merchantCertificatePem, password, m.keyStore);
    return m;
}

void PrintTo(Pkcs12Flavour flavour, std::ostream* os) { *os << flavourName(flavour); }

const KeyMaterial* KeySuite::m_ = nullptr;
TempDir* KeySuite::scratch_ = nullptr;

void KeySuite::SetUpTestSuite() {
    scratch_ = new TempDir;
    m_ = &fixtureKeys();
}

void KeySuite::TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
    m_ = nullptr;
}

}  // namespace support
