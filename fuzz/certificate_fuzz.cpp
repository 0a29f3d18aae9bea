// The certificate loader: utils::publicKeyFromCertificate, and the PEM text
// it goes through (utils::certificatePem).
//
// Properties:
// - the PEM text holds the bytes as Base64 lines of 64 characters (the last
//   one shorter) between the CERTIFICATE armour lines, and decodes back to them;
// - the loader accepts exactly the inputs that are one DER certificate, with
//   nothing after it, whose key is RSA, and returns that key; anything else
//   abandons the request (base::RequestAbandoned, an expected outcome) with
//   a message that names the file;
// - nothing is left on OpenSSL's error queue either way.
#include <string>
#include <string_view>

#include "base/abandon.h"
#include "fuzz_check.h"
#include "utils/crypto/base64.h"
#include "utils/crypto/certificate.h"
#include "utils/crypto/ossl.h"

namespace {

using namespace utils::ossl;

constexpr std::string_view kBegin = "\n-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";

void check_pem(std::string_view der) {
    const std::string pem = utils::certificatePem(der);
    FUZZ_CHECK(pem.starts_with(kBegin) && pem.ends_with(kEnd));
    std::string_view body = std::string_view(pem).substr(kBegin.size(), pem.size() - kBegin.size() - kEnd.size());
    std::string joined;
    bool short_line_seen = false;
    while (!body.empty()) {
        const std::size_t nl = body.find('\n');
        FUZZ_CHECK(nl != std::string_view::npos);
        const std::string_view line = body.substr(0, nl);
        FUZZ_CHECK(line.size() <= 64 && !short_line_seen);
        short_line_seen = line.size() < 64;
        joined.append(line);
        body.remove_prefix(nl + 1);
    }
    const base::TextResult back = utils::Base64Decode(joined);
    FUZZ_CHECK(!back.err && back.value == der);
}

// The key of the input read directly as one DER certificate, or null.
PKey direct_rsa_key(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return nullptr;
    const unsigned char* p = data;
    X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
    if (!cert || p != data + size) return nullptr;
    PKey key(X509_get_pubkey(cert.get()));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    check_pem(bytes);

    ERR_clear_error();
    PKey key;
    try {
        key = utils::publicKeyFromCertificate(bytes, "fuzz.cer");
        FUZZ_CHECK(key != nullptr);
        FUZZ_CHECK(EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA);
    } catch (const base::RequestAbandoned& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("certificate fuzz.cer: "));
    }
    FUZZ_CHECK(ERR_peek_error() == 0);

    const PKey expected = direct_rsa_key(data, size);
    ERR_clear_error();
    FUZZ_CHECK((key != nullptr) == (expected != nullptr));
    if (key) FUZZ_CHECK(EVP_PKEY_eq(key.get(), expected.get()) == 1);
    return 0;
}
