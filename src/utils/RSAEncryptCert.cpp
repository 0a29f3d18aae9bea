#include "utils/RSAEncryptCert.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "base/abandon.h"
#include "base/console.h"
#include "platform/whole_file.h"
#include "utils/crypto/base64.h"
#include "utils/crypto/certificate.h"
#include "utils/crypto/keystore.h"
#include "utils/crypto/ossl.h"
#include "utils/ecb.h"

namespace utils {

namespace {

#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
constexpr const char* kImplicitRejection = OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION;
#else
constexpr const char* kImplicitRejection = "implicit-rejection";  // known from OpenSSL 3.2 on
#endif

// DigestInfo prefix (18 bytes) + MD5 (16) + at least 11 bytes of padding.
constexpr int kMinMd5SignatureModulus = 18 + 16 + 11;
constexpr int kPkcs1Overhead = 11;

using Md5 = std::array<unsigned char, 16>;

Md5 md5Of(std::string_view bytes) {
    Md5 md{};
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_md5(), nullptr) != 1 || len != md.size()) {
        ossl::clear_errors();
        base::abandon("MD5 digest failed");
    }
    return md;
}

ossl::PKeyCtx pkeyCtx(EVP_PKEY* key) {
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) {
        ossl::clear_errors();
        base::abandon("RSA context could not be created");
    }
    return ctx;
}

// RSASSA-PKCS1-v1_5 with the MD5 DigestInfo over an MD5 value.
base::TextResult signMd5(EVP_PKEY* key, const Md5& md) {
    if (EVP_PKEY_get_size(key) < kMinMd5SignatureModulus) return {"", std::string(kRsaMessageTooLong)};
    auto ctx = pkeyCtx(key);
    std::size_t len = 0;
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, md.data(), md.size()) != 1) {
        ossl::clear_errors();
        return {"", std::string(kRsaSigningError)};
    }
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), ossl::uchars(sig), &len, md.data(), md.size()) != 1) {
        ossl::clear_errors();
        return {"", std::string(kRsaSigningError)};
    }
    sig.resize(len);
    return {std::move(sig), std::nullopt};
}

}  // namespace

std::string Sha1(std::string_view text) {
    ossl::ErrorQueueGuard errors;
    unsigned char md[20];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1 || len != sizeof md)
        base::abandon("SHA-1 digest failed");
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

base::TextResult Sign(std::string_view digest, const KeyFile& keyStore, std::string_view password) {
    ossl::ErrorQueueGuard errors;
    ossl::PKey key = loadPrivateKey(keyStore, password);
    // A bad digest text still signs what decoded before the bad byte; its
    // error is reported unless the signing fails after it.
    base::TextResult decoded = Base64Decode(digest);
    base::TextResult sig = signMd5(key.get(), md5Of(decoded.value));
    if (sig.err) return {"", sig.err};
    return {Base64Encode(sig.value), decoded.err};
}

base::Error VerifySign(std::string_view digest, const KeyFile& cert, std::string_view signature) {
    ossl::ErrorQueueGuard errors;
    if (cert.read.error) return cert.read.error;
    ossl::PKey key = publicKeyFromCertificate(cert.read.bytes, cert.path);

    base::TextResult decodedDigest = Base64Decode(digest);
    if (decodedDigest.err) return decodedDigest.err;
    const Md5 md = md5Of(decodedDigest.value);
    base::TextResult sig = Base64Decode(signature);
    if (sig.err) return sig.err;

    // Exactly as long as the modulus, leading zero bytes included.
    if (sig.value.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get())))
        return std::string(kRsaVerificationError);
    auto ctx = pkeyCtx(key.get());
    if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) != 1 ||
        EVP_PKEY_verify(ctx.get(), ossl::uchars(sig.value), sig.value.size(), md.data(), md.size()) != 1) {
        ossl::clear_errors();
        return std::string(kRsaVerificationError);
    }
    return std::nullopt;
}

base::TextResult PublicEncrypt(std::string_view text, const KeyFile& cert, const base::LineSink& lines) {
    ossl::ErrorQueueGuard errors;
    if (cert.read.error) lines("perr:", *cert.read.error);
    // Empty contents do not parse: after a failed read the request ends here.
    ossl::PKey key = publicKeyFromCertificate(cert.read.error ? std::string_view() : cert.read.bytes, cert.path);

    base::Error err;
    std::string cipher;
    const int k = EVP_PKEY_get_size(key.get());
    if (k < kPkcs1Overhead || text.size() > static_cast<std::size_t>(k - kPkcs1Overhead)) {
        err = std::string(kRsaMessageTooLong);
    } else {
        auto ctx = pkeyCtx(key.get());
        std::size_t len = static_cast<std::size_t>(k);
        cipher.resize(len);
        if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_encrypt(ctx.get(), ossl::uchars(cipher), &len, ossl::uchars(text), text.size()) != 1 ||
            len != static_cast<std::size_t>(k)) {
            ossl::clear_errors();
            err = std::string(kRsaEncryptionError);
        }
    }
    if (err) {
        lines("cherr:", *err);
        return {"", err};
    }
    return {Base64Encode(cipher), std::nullopt};
}

base::TextResult PrivateDecrypt(std::string_view text, const KeyFile& keyStore, std::string_view password) {
    ossl::ErrorQueueGuard errors;
    ossl::PKey key = loadPrivateKey(keyStore, password);
    base::TextResult decoded = Base64Decode(text);  // on a bad byte, what came before is still used

    base::TextResult failed{"", std::string(kRsaDecryptionError)};
    const int k = EVP_PKEY_get_size(key.get());
    if (k < kPkcs1Overhead || decoded.value.size() > static_cast<std::size_t>(k)) return failed;

    auto ctx = pkeyCtx(key.get());
    // A bad block must be an error, never random bytes handed back as a key.
    unsigned int implicitRejection = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kImplicitRejection, &implicitRejection), OSSL_PARAM_END};
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) {
        ossl::clear_errors();
        return failed;
    }
    std::string plain(static_cast<std::size_t>(k), '\0');
    std::size_t len = plain.size();
    const int ok =
        EVP_PKEY_decrypt(ctx.get(), ossl::uchars(plain), &len, ossl::uchars(decoded.value), decoded.value.size());
    if (ok != 1) {
        ossl::cleanse(plain);
        ossl::clear_errors();
        return failed;
    }
    std::string result(plain, 0, len);
    ossl::cleanse(plain);
    return {std::move(result), decoded.err};
}

base::TextResult AesECBEncrypt(std::string_view plaintext, std::string_view key) {
    ossl::ErrorQueueGuard errors;
    AesBlockResult cipher = newAesCipher(key);
    if (cipher.err) return {"", cipher.err};
    auto mode = NewECBEncryptEr(cipher.block);
    std::string data = PKCS7Padding(plaintext, mode->BlockSize());
    mode->CryptBlocks(data, data);
    return {Base64Encode(data), std::nullopt};
}

base::TextResult AesECBDecrypt(std::string_view text, std::string_view key) {
    ossl::ErrorQueueGuard errors;
    base::TextResult decoded = Base64Decode(text);
    if (decoded.err) return {"", decoded.err};
    AesBlockResult cipher = newAesCipher(key);
    if (cipher.err) return {"", cipher.err};
    auto mode = NewECBDecryptEr(cipher.block);
    mode->CryptBlocks(decoded.value, decoded.value);
    return {PKCS7UnPadding(decoded.value), std::nullopt};
}

}  // namespace utils
