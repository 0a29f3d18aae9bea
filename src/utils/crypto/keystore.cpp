// The merchant's key store: a password-protected PKCS#12 file, held to a
// narrow set of rules so that nothing unusual is decrypted or trusted.
#include <climits>
#include <cstring>

#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include "base/abandon.h"
#include "platform/whole_file.h"
#include "utils/crypto/key_cache.h"
#include "utils/crypto/keystore.h"

namespace utils {

namespace {

[[noreturn]] void refuse(std::string_view label, std::string_view why) {
    ossl::clear_errors();
    base::abandon("key store " + std::string(label) + ": " + std::string(why), base::kKeyStoreFailure);
}

// pbeWithSHAAnd40BitRC2-CBC lives in the legacy provider. try_load with
// retain_fallbacks keeps the default provider working beside it. Loaded once;
// the handle is released at exit, before OpenSSL's own exit handler (which was
// registered earlier, by the load itself) tears the library down.
void ensureLegacyProvider() {
    static const ossl::Provider legacy = [] {
        ossl::Provider p(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
        ossl::clear_errors();
        return p;
    }();
}

// The only schemes allowed to guard encrypted contents and the key bag.
void checkEncryptionScheme(const X509_ALGOR* alg, std::string_view label, std::string_view what) {
    const std::string part(what);
    if (alg == nullptr || alg->algorithm == nullptr) refuse(label, part + " names no encryption scheme");
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid == NID_pbe_WithSHA1And3_Key_TripleDES_CBC || nid == NID_pbe_WithSHA1And40BitRC2_CBC) return;
    if (nid != NID_pbes2) refuse(label, part + " uses an encryption scheme that is not accepted");

    const ASN1_TYPE* params = alg->parameter;
    if (params == nullptr || params->type != V_ASN1_SEQUENCE) refuse(label, part + ": PBES2 parameters are missing");
    ossl::Pbe2Param pbe2(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), params)));
    if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr)
        refuse(label, part + ": PBES2 parameters are malformed");
    if (OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2)
        refuse(label, part + ": PBES2 key derivation is not PBKDF2");

    const ASN1_TYPE* kdfParams = pbe2->keyfunc->parameter;
    if (kdfParams == nullptr || kdfParams->type != V_ASN1_SEQUENCE)
        refuse(label, part + ": PBKDF2 parameters are missing");
    ossl::Pbkdf2Param kdf(static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdfParams)));
    if (!kdf || kdf->iter == nullptr) refuse(label, part + ": PBKDF2 parameters are malformed");
    if (kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING)
        refuse(label, part + ": PBKDF2 salt is not an OCTET STRING");
    // OpenSSL would quietly take a missing PRF as HMAC-SHA-1; we require it named.
    if (kdf->prf == nullptr) refuse(label, part + ": PBKDF2 names no PRF");
    const int prf = OBJ_obj2nid(kdf->prf->algorithm);
    if (prf != NID_hmacWithSHA1 && prf != NID_hmacWithSHA256)
        refuse(label, part + ": PBKDF2 PRF is not HMAC-SHA-1 or HMAC-SHA-256");
    if (kdf->keylength != nullptr && ASN1_INTEGER_get(kdf->keylength) != 32)
        refuse(label, part + ": PBKDF2 key length is not 32 bytes");

    if (OBJ_obj2nid(pbe2->encryption->algorithm) != NID_aes_256_cbc)
        refuse(label, part + ": PBES2 cipher is not AES-256-CBC");
    const ASN1_TYPE* iv = pbe2->encryption->parameter;
    if (iv == nullptr || iv->type != V_ASN1_OCTET_STRING || ASN1_STRING_length(iv->value.octet_string) != 16)
        refuse(label, part + ": AES-256-CBC IV is not 16 bytes");
}

// One DER PFX of version 3 spanning the whole file.
ossl::Pkcs12 decodePfx(std::string_view der, std::string_view label) {
    if (der.empty()) refuse(label, "file is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) refuse(label, "file is too large");
    const unsigned char* p = ossl::uchars(der);
    ossl::Pkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (!p12) refuse(label, "not a DER-encoded PKCS#12 file");
    if (p != ossl::uchars(der) + der.size()) refuse(label, "data follows the PKCS#12 structure");

    // DER has one encoding per value, so re-encoding must give the file back;
    // BER forms (indefinite lengths, constructed strings) differ.
    unsigned char* enc = nullptr;
    const int encLen = i2d_PKCS12(p12.get(), &enc);
    ossl::Bytes encoded(enc);
    if (encLen <= 0 || static_cast<std::size_t>(encLen) != der.size() || std::memcmp(enc, der.data(), der.size()) != 0)
        refuse(label, "not DER-encoded");

    // The version is not exposed by the API: read it after the outer header.
    const auto* b = ossl::uchars(der);
    std::size_t hdr = 2;
    if (der.size() > 1 && (b[1] & 0x80) != 0) hdr = 2 + (b[1] & 0x7F);
    if (der.size() < hdr + 3 || b[hdr] != 0x02 || b[hdr + 1] != 0x01 || b[hdr + 2] != 0x03)
        refuse(label, "PFX version is not 3");
    return p12;
}

// `leaf`, when given, receives the first certificate of the store.
ossl::PKey decodeKeyStore(std::string_view der, std::string_view password, std::string_view label,
                          ossl::X509Cert* leaf) {
    ossl::ErrorQueueGuard errors;
    ensureLegacyProvider();
    ossl::Pkcs12 p12 = decodePfx(der, label);

    const ossl::SecretString pass(password);
    if (pass.size() > static_cast<std::size_t>(INT_MAX)) refuse(label, "password is too long");
    const int passLen = static_cast<int>(pass.size());

    // Only unpacks (no decryption): it refuses an authenticated safe that is
    // not id-data, i.e. public-key integrity.
    ossl::Pkcs7Stack safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == PKCS12_R_CONTENT_TYPE_NOT_DATA)
            refuse(label, "authenticated safe is not id-data (only password integrity is accepted)");
        refuse(label, "authenticated safe is malformed");
    }

    if (PKCS12_mac_present(p12.get()) != 1) refuse(label, "no MAC present");
    const X509_ALGOR* macAlg = nullptr;
    PKCS12_get0_mac(nullptr, &macAlg, nullptr, nullptr, p12.get());
    const ASN1_OBJECT* macOid = nullptr;
    if (macAlg != nullptr) X509_ALGOR_get0(&macOid, nullptr, nullptr, macAlg);
    const int macNid = macOid != nullptr ? OBJ_obj2nid(macOid) : NID_undef;
    if (macNid != NID_sha1 && macNid != NID_sha256) refuse(label, "MAC is not HMAC-SHA-1 or HMAC-SHA-256");
    // Checked before anything is decrypted.
    if (PKCS12_verify_mac(p12.get(), pass.c_str(), passLen) != 1) refuse(label, kWrongPasswordReason);

    if (sk_PKCS7_num(safes.get()) != 2)
        refuse(label,
               "authenticated safe holds " + std::to_string(sk_PKCS7_num(safes.get())) + " ContentInfos instead of 2");

    int certificates = 0;
    ossl::Pkcs8Info keyInfo;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        ossl::SafeBagStack bags;
        switch (OBJ_obj2nid(p7->type)) {
            case NID_pkcs7_data:
                bags.reset(PKCS12_unpack_p7data(p7));
                if (!bags) refuse(label, "a data ContentInfo is malformed");
                break;
            case NID_pkcs7_encrypted: {
                const PKCS7_ENCRYPT* enc = p7->d.encrypted;
                if (enc == nullptr || enc->version == nullptr || enc->enc_data == nullptr)
                    refuse(label, "an encrypted ContentInfo is malformed");
                if (ASN1_INTEGER_get(enc->version) != 0) refuse(label, "EncryptedData version is not 0");
                checkEncryptionScheme(enc->enc_data->algorithm, label, "encrypted content");
                bags.reset(PKCS12_unpack_p7encdata(p7, pass.c_str(), passLen));
                if (!bags) refuse(label, "encrypted content cannot be decrypted");
                break;
            }
            default: refuse(label, "a ContentInfo is neither id-data nor id-encryptedData");
        }

        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_certBag: {
                    if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
                        refuse(label, "a certificate bag holds no X.509 certificate");
                    ossl::X509Cert cert(PKCS12_SAFEBAG_get1_cert(bag));
                    if (!cert) refuse(label, "a certificate bag holds an unreadable certificate");
                    if (certificates == 0 && leaf != nullptr) *leaf = std::move(cert);
                    ++certificates;
                    break;
                }
                case NID_pkcs8ShroudedKeyBag: {
                    if (keyInfo) refuse(label, "more than one shrouded key bag");
                    const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
                    const X509_ALGOR* alg = nullptr;
                    if (sig != nullptr) X509_SIG_get0(sig, &alg, nullptr);
                    checkEncryptionScheme(alg, label, "shrouded key bag");
                    keyInfo.reset(PKCS12_decrypt_skey_ex(bag, pass.c_str(), passLen, nullptr, nullptr));
                    if (!keyInfo) refuse(label, "shrouded key bag cannot be decrypted");
                    break;
                }
                default: break;  // other bags, a plain key bag among them, are not used
            }
        }
    }

    if (certificates == 0) refuse(label, "no certificate bag");
    if (!keyInfo) refuse(label, "no shrouded key bag");
    ossl::PKey key(EVP_PKCS82PKEY(keyInfo.get()));
    if (!key) refuse(label, "private key cannot be decoded");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) refuse(label, "private key is not an RSA key");
    return key;
}

}  // namespace

namespace {

// The decoding is a pure function of the bytes and the password.
KeyCache& decodedKeyStores() {
    static KeyCache decoded(8);
    return decoded;
}

}  // namespace

KeyCacheCounts keyStoreCacheCounts() { return decodedKeyStores().counts(); }

ossl::PKey privateKeyFromKeyStore(std::string_view der, std::string_view password, std::string_view label) {
    KeyCache& decoded = decodedKeyStores();
    const ContentId id = contentId(der, password);
    if (ossl::PKey key = decoded.find(id)) return key;
    ossl::PKey key = decodeKeyStore(der, password, label, nullptr);
    decoded.remember(id, key.get());
    return key;
}

KeyStoreContents openKeyStore(std::string_view der, std::string_view password, std::string_view label) {
    KeyStoreContents c;
    c.key = decodeKeyStore(der, password, label, &c.leaf);
    return c;
}

ossl::PKey loadPrivateKey(const KeyFile& keyStore, std::string_view password) {
    if (keyStore.read.error) base::abandon("key store cannot be read: " + *keyStore.read.error, base::kKeyStoreFailure);
    return privateKeyFromKeyStore(keyStore.read.bytes, password, keyStore.path);
}

ossl::PKey loadPrivateKey(const std::string& pfxPath, std::string_view password) {
    return loadPrivateKey(ReadKeyFile(pfxPath), password);
}

}  // namespace utils
