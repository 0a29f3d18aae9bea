#include "support/fixtures.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/this_program.h"

namespace support {

namespace fs = std::filesystem;

namespace {

const char* setName(KeySet set) { return set == KeySet::Main ? "main" : "second"; }

std::string at(const fs::path& dir, const char* name) { return (dir / name).string(); }

}  // namespace

bool fixtureHasStore(Pkcs12Flavour flavour, KeySet set) {
    return set == KeySet::Main || flavour == Pkcs12Flavour::Default;
}

KeyMaterial keyMaterialUnder(const fs::path& root, Pkcs12Flavour flavour, KeySet set) {
    const fs::path keys = root / "keys" / setName(set);
    // An EC merchant key has a directory of its own; the gateway's side is the main set's.
    const fs::path merchant = flavour == Pkcs12Flavour::EcKey ? root / "keys" / "ec" : keys;
    KeyMaterial m;
    m.keyStore = (merchant / "stores" / (std::string(flavourName(flavour)) + ".pfx")).string();
    m.password = kFixturePassword;
    m.merchantKeyPem = at(merchant, "merchant.key");
    m.merchantPublicPem = at(merchant, "merchant.pub");
    m.merchantCertificatePem = at(merchant, "merchant.crt");
    m.merchantCertificate = at(merchant, "merchant.cer");
    m.certificate = at(keys, "quorvel.cer");
    m.certificatePem = at(keys, "quorvel.pem");
    m.gatewayKeyPem = at(keys, "gateway.key");
    m.gatewayKeyStore = at(keys, "gateway.pfx");
    return m;
}

TlsMaterial tlsMaterialUnder(const fs::path& root) {
    const fs::path tls = root / "tls";
    auto peer = [&](const char* ca, const char* name) {
        const std::string base = (tls / (std::string(ca) + "-" + name)).string();
        return ServerCertificate{base + ".pem", base + ".key"};
    };
    TlsMaterial t;
    t.gatewayCa = at(tls, "gateway-ca.pem");
    t.gatewayPeer = peer("gateway", "peer");
    t.gatewayOtherName = peer("gateway", "other");
    t.systemCa = at(tls, "system-ca.pem");
    t.systemStore = at(tls, "system-store");
    t.systemPeer = peer("system", "peer");
    t.strangerCa = at(tls, "stranger-ca.pem");
    t.strangerPeer = peer("stranger", "peer");
    return t;
}

fs::path demoKeysUnder(const fs::path& root) { return root / "demo-keys"; }

fs::path fixtureDir() {
    const char* bin = std::getenv("TC_BINARY_DIR");
    const fs::path build = bin != nullptr && *bin != '\0' ? fs::path(bin) : thisProgram().parent_path();
    return build / "test-fixtures";
}

namespace {

void requirePresent(const std::string& path) {
    if (!fs::exists(path))
        throw std::runtime_error("test fixture missing: " + path +
                                 "\n(it is made by the CTest fixture step fixtures.keys: run the tests with ctest, or "
                                 "run make_fixtures " +
                                 fixtureDir().string() + " <source dir> first)");
}

}  // namespace

const KeyMaterial& fixtureKeys(Pkcs12Flavour flavour, KeySet set) {
    static std::mutex lock;
    static std::map<std::pair<Pkcs12Flavour, KeySet>, KeyMaterial> loaded;
    std::lock_guard hold(lock);
    auto it = loaded.find({flavour, set});
    if (it != loaded.end()) return it->second;
    if (!fixtureHasStore(flavour, set))
        throw std::runtime_error(std::string("the fixture has no ") + flavourName(flavour) +
                                 " store of the second key set");
    KeyMaterial m = keyMaterialUnder(fixtureDir(), flavour, set);
    for (const std::string* p :
         {&m.keyStore, &m.merchantKeyPem, &m.merchantCertificate, &m.certificate, &m.gatewayKeyStore})
        requirePresent(*p);
    return loaded.emplace(std::make_pair(flavour, set), std::move(m)).first->second;
}

const TlsMaterial& fixtureTls() {
    static const TlsMaterial t = [] {
        TlsMaterial m = tlsMaterialUnder(fixtureDir());
        for (const std::string* p : {&m.gatewayCa, &m.gatewayPeer.certFile, &m.systemStore, &m.strangerPeer.keyFile})
            requirePresent(*p);
        return m;
    }();
    return t;
}

void copyDemoKeys(const fs::path& dir) {
    const fs::path from = demoKeysUnder(fixtureDir());
    requirePresent((from / "client.pfx").string());
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(from))
        fs::copy(e.path(), dir / e.path().filename(), fs::copy_options::overwrite_existing);
}

}  // namespace support
