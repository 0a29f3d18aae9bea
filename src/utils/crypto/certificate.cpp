// The gateway's certificate: one X.509 certificate in DER form, taken through
// its PEM text, so a file that already holds PEM text does not parse.
#include <climits>
#include <cstring>

#include <openssl/pem.h>

#include "base/abandon.h"
#include "utils/crypto/base64.h"
#include "utils/crypto/certificate.h"
#include "utils/crypto/key_cache.h"
#include "utils/crypto/pem_lines.h"

namespace utils {

namespace {

[[noreturn]] void refuse(std::string_view path, std::string_view why) {
    ossl::clear_errors();
    base::abandon("certificate " + std::string(path) + ": " + std::string(why), base::kCertificateFailure);
}

ossl::PKey decodeCertificate(std::string_view contents, std::string_view certPath) {
    ossl::ErrorQueueGuard errors;
    const std::string pem = certificatePem(contents);
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) refuse(certPath, "file is too large");
    ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) refuse(certPath, "out of memory");

    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int read = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    ossl::Text ownedName(name);
    ossl::Text ownedHeader(header);
    ossl::Bytes ownedData(data);
    if (read != 1 || name == nullptr || std::strcmp(name, "CERTIFICATE") != 0 || len <= 0)
        refuse(certPath, "file is empty");

    const unsigned char* p = data;
    ossl::X509Cert cert(d2i_X509(nullptr, &p, len));
    if (!cert) refuse(certPath, "not an X.509 certificate in DER form");
    if (p != data + len) refuse(certPath, "data follows the certificate");

    ossl::PKey key(X509_get_pubkey(cert.get()));
    if (!key) refuse(certPath, "public key cannot be decoded");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) refuse(certPath, "public key is not an RSA key");
    return key;
}

}  // namespace

std::string certificatePem(std::string_view der) {
    const std::string text = Base64Encode(der);
    std::string pem;
    pem.reserve(text.size() + text.size() / 64 + 64);
    pem.append("\n-----BEGIN CERTIFICATE-----\n");
    for (std::string_view line : split(text, 64)) pem.append(line).push_back('\n');
    pem.append("-----END CERTIFICATE-----\n");
    return pem;
}

namespace {

// The parse is a pure function of the bytes.
KeyCache& parsedCertificates() {
    static KeyCache parsed(8);
    return parsed;
}

}  // namespace

KeyCacheCounts certificateCacheCounts() { return parsedCertificates().counts(); }

ossl::PKey publicKeyFromCertificate(std::string_view contents, std::string_view certPath) {
    KeyCache& parsed = parsedCertificates();
    const ContentId id = contentId(contents);
    if (ossl::PKey key = parsed.find(id)) return key;
    ossl::PKey key = decodeCertificate(contents, certPath);
    parsed.remember(id, key.get());
    return key;
}

}  // namespace utils
