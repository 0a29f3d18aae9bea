// The fixture step: the key stores, certificates and TLS identities that the
// tests share, made once per build instead of once per test process (CTest
// runs every test in a process of its own, and RSA key generation is the
// slow part of a key-using test).
//
//   make_fixtures OUT_DIR SOURCE_DIR [DEMO_KEYS_DIR]
//
// The demo key set comes from demo/make-keys.sh; with DEMO_KEYS_DIR it is
// copied from there instead (the Windows build, whose test programs cannot
// run the script: the build machine runs it first).
//
// CTest runs it as the test "fixtures.keys" (FIXTURES_SETUP keys) before any
// test that needs it. Material that is already there is kept while it is
// younger than a day and than this program and demo/make-keys.sh; otherwise
// everything is made afresh in a scratch directory that then takes OUT_DIR's
// place, so a reader never sees half of it.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/key_factory.h"
#include "support/shell.h"
#include "support/test_ca.h"
#include "support/this_program.h"

namespace fs = std::filesystem;
using namespace support;

namespace {

// Changes whenever the layout does, so an older fixture is made again.
constexpr char kLayout[] = "test fixtures, layout 1\n";

bool upToDate(const fs::path& out, const fs::path& makeKeys) {
    const fs::path stamp = out / "stamp";
    std::error_code ec;
    if (!fs::exists(stamp, ec) || readFile(stamp.string()) != kLayout) return false;
    const auto made = fs::last_write_time(stamp, ec);
    if (ec) return false;
    if (made < fs::last_write_time(support::thisProgram(), ec) || ec) return false;
    if (made < fs::last_write_time(makeKeys, ec) || ec) return false;
    // The certificates are valid for 30 days: never use material older than one.
    return fs::file_time_type::clock::now() - made < std::chrono::hours(24);
}

// The merchant and gateway keys of one set, their certificates, and the gateway's own store.
void makeKeySet(const fs::path& root, KeySet set, const std::vector<Pkcs12Flavour>& flavours) {
    const KeyMaterial m = keyMaterialUnder(root, Pkcs12Flavour::Default, set);
    fs::create_directories(fs::path(m.keyStore).parent_path());
    // The two RSA keys are generated side by side.
    auto gateway = std::async(std::launch::async, [&] {
        makeRsaKey(m.gatewayKeyPem, (fs::path(m.gatewayKeyPem).parent_path() / "gateway.pub").string());
        makeSelfSigned(m.gatewayKeyPem, "gateway", m.certificate, true);
        runOk("openssl x509 -inform DER -in " + shellQuote(m.certificate) + " -out " + shellQuote(m.certificatePem));
        writeKeyStore(Pkcs12Flavour::Default, m.gatewayKeyPem, m.certificatePem, m.password, m.gatewayKeyStore);
    });
    makeRsaKey(m.merchantKeyPem, m.merchantPublicPem);
    makeSelfSigned(m.merchantKeyPem, "merchant", m.merchantCertificatePem, false);
    certificateToDer(m.merchantCertificatePem, m.merchantCertificate);
    gateway.get();

    std::vector<std::future<void>> stores;
    for (Pkcs12Flavour f : flavours)
        stores.push_back(std::async(std::launch::async, [&, f] {
            writeKeyStore(f, m.merchantKeyPem, m.merchantCertificatePem, m.password,
                          keyMaterialUnder(root, f, set).keyStore);
        }));
    for (auto& s : stores) s.get();
}

// A store holding an EC merchant key, beside the main set's gateway side.
void makeEcStore(const fs::path& root) {
    const KeyMaterial ec = keyMaterialUnder(root, Pkcs12Flavour::EcKey, KeySet::Main);
    fs::create_directories(fs::path(ec.keyStore).parent_path());
    makeEcKey(ec.merchantKeyPem, ec.merchantPublicPem);
    makeSelfSigned(ec.merchantKeyPem, "merchant", ec.merchantCertificatePem, false);
    certificateToDer(ec.merchantCertificatePem, ec.merchantCertificate);
    writeKeyStore(Pkcs12Flavour::Default, ec.merchantKeyPem, ec.merchantCertificatePem, ec.password, ec.keyStore);
}

void makeTls(const fs::path& root) {
    const TlsMaterial t = tlsMaterialUnder(root);
    const std::string dir = fs::path(t.gatewayCa).parent_path().string();
    fs::create_directories(dir);
    const TestCa gateway(dir, "gateway"), system(dir, "system"), stranger(dir, "stranger");
    gateway.issue("peer");
    gateway.issue("other", {"other.test"}, {});
    system.issue("peer");
    stranger.issue("peer");
    fs::create_directory(t.systemStore);
    // A certificate directory as OpenSSL looks it up: the file under its
    // subject-name hash (what "openssl rehash" does, which Windows lacks).
    std::string hash = runOk("openssl x509 -hash -noout -in " + shellQuote(t.systemCa));
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    fs::copy_file(t.systemCa, fs::path(t.systemStore) / (hash + ".0"));
}

void makeDemoKeys(const fs::path& root, const fs::path& makeKeys, const fs::path& madeDemoKeys) {
    if (!madeDemoKeys.empty()) {
        fs::copy(madeDemoKeys, demoKeysUnder(root), fs::copy_options::recursive);
        return;
    }
    runOk(shellQuote(makeKeys.string()) + " " + shellQuote(demoKeysUnder(root).string()));
}

void makeAll(const fs::path& root, const fs::path& makeKeys, const fs::path& madeDemoKeys) {
    std::vector<Pkcs12Flavour> mainFlavours;
    for (Pkcs12Flavour f : allFlavours())
        if (f != Pkcs12Flavour::EcKey) mainFlavours.push_back(f);
    // The parts run at once; the folder they all write into is there before
    // any starts (a copy into it does not make it, as the other parts do).
    fs::create_directories(root);
    std::vector<std::future<void>> parts;
    parts.push_back(std::async(std::launch::async, [&] { makeKeySet(root, KeySet::Main, mainFlavours); }));
    parts.push_back(
        std::async(std::launch::async, [&] { makeKeySet(root, KeySet::Second, {Pkcs12Flavour::Default}); }));
    parts.push_back(std::async(std::launch::async, [&] { makeEcStore(root); }));
    parts.push_back(std::async(std::launch::async, [&] { makeTls(root); }));
    parts.push_back(std::async(std::launch::async, [&] { makeDemoKeys(root, makeKeys, madeDemoKeys); }));
    std::exception_ptr first;
    for (auto& p : parts) {
        try {
            p.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    writeFile((root / "stamp").string(), kLayout);
}

// Holds the file's lock until the process ends.
bool lockWhole(FILE* f) {
#ifdef _WIN32
    OVERLAPPED at{};
    return LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
                      MAXDWORD, &at) != 0;
#else
    return ::flock(::fileno(f), LOCK_EX) == 0;
#endif
}

unsigned long processId() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s OUT_DIR SOURCE_DIR [DEMO_KEYS_DIR]\n", argv[0]);
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    const fs::path makeKeys = fs::absolute(argv[2]) / "demo" / "make-keys.sh";
    const fs::path madeDemoKeys = argc == 4 ? fs::absolute(argv[3]) : fs::path();
    try {
        fs::create_directories(out.parent_path());
        // One maker at a time for this build folder.
        const std::string lockPath = out.string() + ".lock";
        FILE* lock = std::fopen(lockPath.c_str(), "w");
        if (lock == nullptr || !lockWhole(lock)) throw std::runtime_error("cannot lock " + lockPath);

        if (upToDate(out, makeKeys)) {
            std::printf("test fixtures up to date in %s\n", out.string().c_str());
            return 0;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const fs::path fresh = out.string() + ".new-" + std::to_string(processId());
        const fs::path old = out.string() + ".old-" + std::to_string(processId());
        fs::remove_all(fresh);
        try {
            makeAll(fresh, makeKeys, madeDemoKeys);
        } catch (...) {
            std::error_code ec;
            fs::remove_all(fresh, ec);
            throw;
        }
        std::error_code ec;
        if (fs::exists(out)) fs::rename(out, old);
        fs::rename(fresh, out);
        fs::remove_all(old, ec);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("test fixtures made in %s (%.1f s)\n", out.string().c_str(), s);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_fixtures: %s\n", e.what());
        return 1;
    }
}
