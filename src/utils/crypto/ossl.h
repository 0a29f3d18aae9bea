#pragma once
// Owning pointers for every OpenSSL object the toolkit touches, so each one is
// released on every path out (abandonment throws). Nothing else in the code
// calls an OpenSSL *_free function directly.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace utils::ossl {

template <auto FreeFn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        FreeFn(p);
    }
};

template <typename T, auto FreeFn>
using Owned = std::unique_ptr<T, Deleter<FreeFn>>;

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bio = Owned<BIO, BIO_free_all>;
using X509Cert = Owned<X509, X509_free>;
using Pkcs12 = Owned<PKCS12, PKCS12_free>;
using Pkcs8Info = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Pbe2Param = Owned<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Param = Owned<PBKDF2PARAM, PBKDF2PARAM_free>;
using Provider = Owned<OSSL_PROVIDER, OSSL_PROVIDER_unload>;
using Algor = Owned<X509_ALGOR, X509_ALGOR_free>;
using Pkcs8Sig = Owned<X509_SIG, X509_SIG_free>;
using SafeBag = Owned<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;
using Asn1Time = Owned<ASN1_TIME, ASN1_TIME_free>;

inline void free_pkcs7_stack(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
inline void free_safebag_stack(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
inline void free_x509_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void free_openssl_bytes(void* p) { OPENSSL_free(p); }
inline void free_openssl_text(char* p) { OPENSSL_free(p); }

using Pkcs7Stack = Owned<STACK_OF(PKCS7), free_pkcs7_stack>;
using SafeBagStack = Owned<STACK_OF(PKCS12_SAFEBAG), free_safebag_stack>;
using X509Stack = Owned<STACK_OF(X509), free_x509_stack>;
// Memory that OpenSSL allocated and hands over (PEM names, headers, data).
using Bytes = Owned<unsigned char, free_openssl_bytes>;
using Text = Owned<char, free_openssl_text>;

// Our failures are reported in our own words; whatever OpenSSL queued on the
// way must not surface as a stale error in the next, unrelated call.
inline void clear_errors() noexcept { ERR_clear_error(); }

// Clears the thread's error queue when the scope ends, also when a request is
// abandoned by an exception.
class ErrorQueueGuard {
public:
    ErrorQueueGuard() = default;
    ErrorQueueGuard(const ErrorQueueGuard&) = delete;
    ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
    ~ErrorQueueGuard() {
        if (ERR_peek_error() != 0) clear_errors();
    }
};

// Wipes a buffer that held a password or a session key.
inline void cleanse(std::string& s) noexcept {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Holds a copy of secret text and wipes it when the scope ends.
class SecretString {
public:
    // Built straight from the view, so no moved-from temporary keeps a copy.
    explicit SecretString(std::string_view value) : value_(value) {}
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { cleanse(value_); }
    const std::string& str() const noexcept { return value_; }
    const char* c_str() const noexcept { return value_.c_str(); }
    std::size_t size() const noexcept { return value_.size(); }

private:
    std::string value_;
};

inline const unsigned char* uchars(const std::string& s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}
inline const unsigned char* uchars(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* uchars(std::string& s) noexcept { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace utils::ossl
