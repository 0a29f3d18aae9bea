#include "utils/key_facts.h"

#include <cstdio>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "base/abandon.h"
#include "utils/crypto/certificate.h"
#include "utils/crypto/keystore.h"
#include "utils/crypto/ossl.h"

namespace utils {

namespace {

std::string nameText(const X509_NAME* name) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr) return "";
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "(empty)";
}

std::string serialText(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial == nullptr) return "";
    std::string hex;
    const unsigned char* p = ASN1_STRING_get0_data(serial);
    for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", p[i]);
        hex += byte;
    }
    return hex.empty() ? "0" : hex;
}

std::string dateText(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "(unreadable date)";
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string keyText(const EVP_PKEY* key) {
    const char* type = EVP_PKEY_get0_type_name(key);
    return std::string(type != nullptr ? type : "unknown") + " " + std::to_string(EVP_PKEY_get_bits(key)) + "-bit";
}

Validity validityAt(const X509* cert, std::time_t now) {
    const ASN1_TIME* before = X509_get0_notBefore(cert);
    const ASN1_TIME* after = X509_get0_notAfter(cert);
    Validity v;
    if (before == nullptr || after == nullptr) return v;
    if (ASN1_TIME_cmp_time_t(after, now) < 0) {
        v.kind = Validity::Kind::expired;
        return v;
    }
    if (ASN1_TIME_cmp_time_t(before, now) > 0) {
        v.kind = Validity::Kind::not_yet_valid;
        return v;
    }
    v.kind = Validity::Kind::valid;
    ossl::Asn1Time at(ASN1_TIME_set(nullptr, now));
    int days = 0, seconds = 0;
    if (at && ASN1_TIME_diff(&days, &seconds, at.get(), after) == 1) v.days_left = days;
    return v;
}

CertificateFacts factsOf(const X509* cert, std::time_t now) {
    CertificateFacts c;
    c.subject = nameText(X509_get_subject_name(cert));
    c.issuer = nameText(X509_get_issuer_name(cert));
    c.serial = serialText(cert);
    if (const EVP_PKEY* key = X509_get0_pubkey(cert)) c.key = keyText(key);
    c.not_before = dateText(X509_get0_notBefore(cert));
    c.not_after = dateText(X509_get0_notAfter(cert));
    c.validity = validityAt(cert, now);
    return c;
}

// The rule's words from an abandonment message "<prefix><why>".
std::string ruleBroken(const std::string& message, const std::string& prefix) {
    if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
    return message;
}

// The rule a key store broke, in words for the operator. A lenient parse
// tells a store lacking its certificate or key from one of another shape.
std::string keyStoreReason(const std::string& bytes, const std::string& password, const std::string& why) {
    if (why == kWrongPasswordReason) return "the key store does not open with this password";
    const unsigned char* p = ossl::uchars(bytes);
    ossl::Pkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (p12) {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* more = nullptr;
        const ossl::SecretString pass(password);
        if (PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &more) == 1) {
            ossl::PKey ownedKey(key);
            ossl::X509Cert ownedCert(cert);
            ossl::X509Stack ownedMore(more);
            if (!ownedKey) return "the key store holds no private key";
            if (!ownedCert && sk_X509_num(more) <= 0)
                return "the key store holds no certificate (it must hold the merchant's certificate beside its key)";
        }
    }
    ossl::clear_errors();
    if (why == "private key is not an RSA key") return "the key store's private key is not an RSA key";
    return "the key store is not one the console can use: " + why;
}

}  // namespace

std::string CertificateText(const CertificateFacts& c, bool with_issuer) {
    std::string text = "subject " + c.subject;
    if (with_issuer) text += ", issuer " + c.issuer;
    return text + ", serial " + c.serial + ", valid " + c.not_before + " to " + c.not_after;
}

KeyStoreFacts ReadKeyStoreFacts(const std::string& bytes, const std::string& password, const char* path,
                                std::time_t now) {
    ossl::ErrorQueueGuard errors;
    KeyStoreFacts facts;
    KeyStoreContents store;
    try {
        store = openKeyStore(bytes, password, path);
    } catch (const base::RequestAbandoned& e) {
        const std::string why = ruleBroken(e.what(), std::string("key store ") + path + ": ");
        facts.refused = keyStoreReason(bytes, password, why);
        return facts;
    }
    facts.key = keyText(store.key.get());
    facts.leaf = factsOf(store.leaf.get(), now);
    facts.key_matches = EVP_PKEY_eq(X509_get0_pubkey(store.leaf.get()), store.key.get()) == 1;
    ossl::clear_errors();
    return facts;
}

GatewayCertificateFacts ReadGatewayCertificateFacts(const std::string& bytes, const char* path, std::time_t now) {
    ossl::ErrorQueueGuard errors;
    GatewayCertificateFacts facts;
    try {
        (void)publicKeyFromCertificate(bytes, path);
    } catch (const base::RequestAbandoned& e) {
        const std::string why = ruleBroken(e.what(), std::string("certificate ") + path + ": ");
        if (why == "public key is not an RSA key") {
            facts.kind = GatewayCertificateFacts::Kind::not_rsa;
            const unsigned char* p = ossl::uchars(bytes);
            ossl::X509Cert c(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
            const EVP_PKEY* key = c ? X509_get0_pubkey(c.get()) : nullptr;
            if (key != nullptr) facts.key = keyText(key);
        } else {
            facts.kind = GatewayCertificateFacts::Kind::unparsed;
            facts.why = why;
        }
        ossl::clear_errors();
        return facts;
    }
    const unsigned char* p = ossl::uchars(bytes);
    ossl::X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    ossl::clear_errors();
    if (!cert) return facts;  // the rules above read it; this cannot fail on the same bytes
    facts.kind = GatewayCertificateFacts::Kind::ok;
    facts.cert = factsOf(cert.get(), now);
    return facts;
}

}  // namespace utils
