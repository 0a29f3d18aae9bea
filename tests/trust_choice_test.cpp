// The store the gateway transport trusts, built once: the system store (on
// Windows its own root store, elsewhere libcurl's directory or bundle) plus
// the extra CA file, or a named directory standing in for the system store.
// Each case verifies real certificates from the fixture against it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "support/files.h"
#include "support/fixtures.h"
#include "utils/gateway/trust_store.h"
#include "utils/gateway/windows_roots.h"

namespace {

using StoreCtx = utils::ossl::Owned<X509_STORE_CTX, X509_STORE_CTX_free>;

utils::ossl::X509Cert readCert(const std::string& path) {
    const std::string pem = support::readFile(path);
    const utils::ossl::Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return utils::ossl::X509Cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// Whether the store vouches for the certificate in the PEM file.
bool verifies(X509_STORE* store, const std::string& certFile) {
    const utils::ossl::X509Cert cert = readCert(certFile);
    EXPECT_TRUE(cert) << certFile;
    const StoreCtx ctx(X509_STORE_CTX_new());
    if (!cert || !ctx || X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) != 1) return false;
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

struct TrustCase {
    const char* what;
    bool extraFile;
    bool systemDir;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.what; }

class TrustChoice : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustChoice, TheSystemStoreAndTheExtraFileBothCountAndNothingElse) {
    const TrustCase& c = GetParam();
    const support::TlsMaterial& tls = support::fixtureTls();
    const utils::TrustStore t =
        utils::build_trust_store(c.extraFile ? tls.gatewayCa : "", c.systemDir ? tls.systemStore : "");
    ASSERT_FALSE(t.err) << *t.err;
    ASSERT_TRUE(t.store);
    EXPECT_EQ(t.extra_certificates, c.extraFile ? 1 : 0);
    EXPECT_EQ(verifies(t.store.get(), tls.gatewayPeer.certFile), c.extraFile) << "issued by the extra file's CA";
    EXPECT_EQ(verifies(t.store.get(), tls.systemPeer.certFile), c.systemDir) << "issued by the directory's CA";
    EXPECT_FALSE(verifies(t.store.get(), tls.strangerPeer.certFile)) << "issued by a CA nobody trusts";
    // Asked twice, the directory's answer is the same (what it found stays in the store).
    EXPECT_EQ(verifies(t.store.get(), tls.systemPeer.certFile), c.systemDir);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustChoice,
                         ::testing::Values(TrustCase{"system_store_only", false, false},
                                           TrustCase{"system_store_and_extra_file", true, false},
                                           TrustCase{"directory_only", false, true},
                                           TrustCase{"directory_and_extra_file", true, true}),
                         [](const ::testing::TestParamInfo<TrustCase>& c) { return std::string(c.param.what); });

#ifdef _WIN32
// With no directory named, Windows' own root store counts: each root read
// from it vouches for itself through the built store.
TEST(TrustChoiceSystem, TheSystemsOwnRootsAreTrusted) {
    const std::optional<std::vector<std::string>> roots = utils::windows_root_certificates();
    ASSERT_TRUE(roots) << "the ROOT store could not be opened";
    if (roots->empty()) GTEST_SKIP() << "no roots in this system's ROOT store";
    const utils::TrustStore t = utils::build_trust_store("", "");
    ASSERT_FALSE(t.err) << *t.err;
    int verified = 0;
    for (const std::string& der : *roots) {
        const unsigned char* p = utils::ossl::uchars(der);
        const utils::ossl::X509Cert root(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!root) continue;  // one OpenSSL cannot read is left out of the store too
        const StoreCtx ctx(X509_STORE_CTX_new());
        ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), t.store.get(), root.get(), nullptr), 1);
        EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << "root " << verified << " of the ROOT store is not trusted";
        ++verified;
    }
    EXPECT_GT(verified, 0);
    // A directory named instead stands in for the whole system store.
    const utils::TrustStore dirOnly = utils::build_trust_store("", support::fixtureTls().systemStore);
    ASSERT_FALSE(dirOnly.err) << *dirOnly.err;
    const unsigned char* p = utils::ossl::uchars(roots->front());
    const utils::ossl::X509Cert first(d2i_X509(nullptr, &p, static_cast<long>(roots->front().size())));
    const StoreCtx ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), dirOnly.store.get(), first.get(), nullptr), 1);
    EXPECT_NE(X509_verify_cert(ctx.get()), 1) << "the directory alone trusts a Windows root";
}
#else
// With no directory named, the system's own store counts: a root it holds
// vouches for itself.
TEST(TrustChoiceSystem, TheSystemsOwnRootsAreTrusted) {
    std::string root;
    for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs"))
        if (entry.path().extension() == ".pem") {
            root = entry.path().string();
            break;
        }
    if (root.empty()) GTEST_SKIP() << "no system roots in /etc/ssl/certs";
    const utils::TrustStore t = utils::build_trust_store("", "");
    ASSERT_FALSE(t.err) << *t.err;
    EXPECT_TRUE(verifies(t.store.get(), root)) << root;
}
#endif

// An extra file that can't be used is an error naming it, and no store.
TEST(TrustChoiceErrors, AnUnusableExtraFileIsRefusedNamingIt) {
    support::TempDir dir;
    struct Bad {
        const char* name;
        const char* contents;  // nullptr: the file is missing
        const char* says;
    };
    const Bad cases[] = {
        {"missing.pem", nullptr, "trusted CA file: open "},
        {"empty.pem", "", "it holds no certificate"},
        {"plain-text.pem", "not a certificate at all\n", "it holds no certificate"},
        {"broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n",
         "it is not PEM text that OpenSSL can read"},
    };
    for (const Bad& b : cases) {
        const std::string path = dir.file(b.name);
        if (b.contents != nullptr) support::writeFile(path, b.contents);
        const utils::TrustStore t = utils::build_trust_store(path, support::fixtureTls().systemStore);
        ASSERT_TRUE(t.err) << b.name;
        EXPECT_FALSE(t.store) << b.name;
        EXPECT_NE(t.err->find(b.says), std::string::npos) << b.name << ": " << *t.err;
        EXPECT_NE(t.err->find(path), std::string::npos) << b.name << ": " << *t.err;
    }
}

}  // namespace
