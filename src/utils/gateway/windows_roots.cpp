#include "utils/gateway/windows_roots.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstring>
#include <memory>
#endif

namespace utils {

#ifdef _WIN32

namespace {

struct StoreCloser {
    void operator()(void* store) const noexcept { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using SystemStore = std::unique_ptr<void, StoreCloser>;

bool valid_now(const CERT_INFO& info) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return CompareFileTime(&info.NotBefore, &now) <= 0 && CompareFileTime(&now, &info.NotAfter) <= 0;
}

// A root that names its key usage must be allowed to sign certificates.
bool may_sign_certificates(PCCERT_CONTEXT cert) {
    BYTE usage[2] = {};
    SetLastError(0);
    if (CertGetIntendedKeyUsage(cert->dwCertEncodingType, cert->pCertInfo, usage, sizeof usage))
        return (usage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) != 0;
    return GetLastError() == 0;  // FALSE and no error: it names none
}

// A root that names its extended key usage must name server authentication;
// one whose list is empty with CRYPT_E_NOT_FOUND is good for every use.
bool may_vouch_for_servers(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return false;
    std::unique_ptr<BYTE[]> bytes(new BYTE[size]);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(bytes.get());
    SetLastError(0);
    if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
    if (usage->cUsageIdentifier == 0) return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> windows_root_certificates() {
    const SystemStore store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store) return std::nullopt;
    std::vector<std::string> roots;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context it is given and returns the next.
    while ((cert = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store.get()), cert)) != nullptr) {
        if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0 || cert->pbCertEncoded == nullptr) continue;
        if (!valid_now(*cert->pCertInfo) || !may_sign_certificates(cert) || !may_vouch_for_servers(cert)) continue;
        roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
    return roots;
}

#else

std::optional<std::vector<std::string>> windows_root_certificates() { return std::vector<std::string>{}; }

#endif

}  // namespace utils
