#include "utils/gateway/trust_store.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/pem.h>

#include "platform/whole_file.h"
#include "utils/gateway/windows_roots.h"

namespace utils {

namespace {

inline void free_info_stack(STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); }
using X509InfoStack = ossl::Owned<STACK_OF(X509_INFO), free_info_stack>;

base::Error add_directory(X509_STORE* store, const std::string& dir) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());  // owned by the store
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1)
        return "the certificate directory " + dir + " cannot be used";
    return std::nullopt;
}

// Every certificate of a PEM text, counted into `added`.
base::Error add_pem(X509_STORE* store, const std::string& pem, int& added) {
    const ossl::Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!in) return std::string("out of memory");
    const X509InfoStack infos(PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
    if (!infos) return std::string("it is not PEM text that OpenSSL can read");
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
        if (cert == nullptr) continue;
        if (X509_STORE_add_cert(store, cert) != 1) return std::string("a certificate could not be added");
        ++added;
    }
    return std::nullopt;
}

// A PEM file's certificates; `what` names the file in the error.
base::Error add_file(X509_STORE* store, const std::string& path, const std::string& what, int& added) {
    platform::WholeFile file = platform::read_whole_file(path, platform::FileKinds::any);
    if (file.error) return what + ": " + *file.error;
    if (auto err = add_pem(store, file.bytes, added)) return what + " " + path + ": " + *err;
    if (added == 0) return what + " " + path + ": it holds no certificate";
    return std::nullopt;
}

#ifdef _WIN32
base::Error add_windows_roots(X509_STORE* store) {
    const std::optional<std::vector<std::string>> roots = windows_root_certificates();
    if (!roots) return std::string("the Windows root certificate store cannot be opened");
    for (const std::string& der : *roots) {
        const unsigned char* p = ossl::uchars(der);
        const ossl::X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        // One that OpenSSL cannot read, or holds already, is left out (Windows allows duplicates).
        if (cert) (void)X509_STORE_add_cert(store, cert.get());
    }
    return std::nullopt;
}
#endif

base::Error add_system_store(X509_STORE* store, const std::string& systemDir) {
    if (!systemDir.empty()) return add_directory(store, systemDir);
#ifdef _WIN32
    return add_windows_roots(store);
#else
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v != nullptr && v->capath != nullptr) return add_directory(store, v->capath);
    int added = 0;
    if (v != nullptr && v->cainfo != nullptr) return add_file(store, v->cainfo, "the system CA bundle", added);
    return std::nullopt;
#endif
}

}  // namespace

TrustStore build_trust_store(const std::string& extraFile, const std::string& systemDir) {
    const ossl::ErrorQueueGuard clean;
    TrustStore t;
    X509Store store(X509_STORE_new());
    if (!store) {
        t.err = "the trust store could not be made";
        return t;
    }
    if (auto err = add_system_store(store.get(), systemDir)) {
        t.err = std::move(err);
        return t;
    }
    if (!extraFile.empty()) {
        if (auto err = add_file(store.get(), extraFile, "trusted CA file", t.extra_certificates)) {
            t.err = std::move(err);
            return t;
        }
    }
    // As libcurl sets its own: a chain may end at any trusted certificate,
    // and trusted ones are preferred to those the peer sent.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    t.store = std::move(store);
    return t;
}

}  // namespace utils
