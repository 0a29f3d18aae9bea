// The key-store loader: utils::privateKeyFromKeyStore, with the fixed test
// password of the seed key stores in fuzz/corpus/keystore.
//
// A mutated key store almost never passes its MAC, which would leave every
// rule after the MAC check out of reach. So each input that decodes as
// PKCS#12 is also tried once more with its MAC computed afresh (same digest,
// salt and iteration count) over the mutated contents.
//
// Properties:
// - a key store yields an RSA key, or abandons the request
//   (base::RequestAbandoned, an expected outcome) with a message that names
//   the source and never holds the password;
// - nothing is left on OpenSSL's error queue either way.
//
// The iteration counts come from the file with no upper bound, so a mutated
// count can make one input take minutes by design; inputs whose visible counts
// (MAC, encrypted contents, shrouded key bags in the clear) exceed
// kMaxIterations are skipped rather than reported as time-outs.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/objects.h>

#include "base/abandon.h"
#include "fuzz_check.h"
#include "utils/crypto/keystore.h"
#include "utils/crypto/ossl.h"

namespace {

using namespace utils::ossl;
using PbeParam = Owned<PBEPARAM, PBEPARAM_free>;

constexpr std::string_view kPassword = "fuzz-password";
constexpr std::string_view kLabel = "fuzz.pfx";
constexpr long kMaxIterations = 4096;

// The iteration count of a password-based scheme; 0 when its parameters do
// not read, in which case no key derivation runs either.
long scheme_iterations(const X509_ALGOR* alg) {
    if (alg == nullptr || alg->algorithm == nullptr) return 0;
    const ASN1_TYPE* params = alg->parameter;
    if (params == nullptr || params->type != V_ASN1_SEQUENCE) return 0;
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
        Pbe2Param pbe2(static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), params)));
        if (!pbe2 || pbe2->keyfunc == nullptr) return 0;
        const ASN1_TYPE* kdfParams = pbe2->keyfunc->parameter;
        if (kdfParams == nullptr || kdfParams->type != V_ASN1_SEQUENCE) return 0;
        Pbkdf2Param kdf(static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdfParams)));
        return kdf && kdf->iter != nullptr ? ASN1_INTEGER_get(kdf->iter) : 0;
    }
    // The PKCS#12 schemes carry PBEParameter.
    PbeParam pbe(static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), params)));
    return pbe && pbe->iter != nullptr ? ASN1_INTEGER_get(pbe->iter) : 0;
}

bool within_budget(PKCS12* p12) {
    const ASN1_INTEGER* macIter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12);
    if (macIter != nullptr && ASN1_INTEGER_get(macIter) > kMaxIterations) return false;

    Pkcs7Stack safes(PKCS12_unpack_authsafes(p12));
    if (!safes) return true;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        const int type = OBJ_obj2nid(p7->type);
        if (type == NID_pkcs7_encrypted) {
            if (p7->d.encrypted != nullptr && p7->d.encrypted->enc_data != nullptr &&
                scheme_iterations(p7->d.encrypted->enc_data->algorithm) > kMaxIterations)
                return false;
        } else if (type == NID_pkcs7_data) {
            SafeBagStack bags(PKCS12_unpack_p7data(p7));
            for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
                const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
                if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
                const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
                const X509_ALGOR* alg = nullptr;
                if (sig != nullptr) X509_SIG_get0(sig, &alg, nullptr);
                if (scheme_iterations(alg) > kMaxIterations) return false;
            }
        }
    }
    return true;
}

// The key store again, its MAC computed over its contents as they now are.
std::optional<std::string> resealed(PKCS12* p12) {
    const X509_ALGOR* macAlg = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, &macAlg, &salt, &iter, p12);
    if (macAlg == nullptr || salt == nullptr || ASN1_STRING_length(salt) <= 0) return std::nullopt;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, macAlg);
    const int nid = OBJ_obj2nid(oid);
    const EVP_MD* md = nid == NID_sha1 ? EVP_sha1() : nid == NID_sha256 ? EVP_sha256() : nullptr;
    const long count = iter != nullptr ? ASN1_INTEGER_get(iter) : 1;
    if (md == nullptr || count < 1 || count > kMaxIterations) return std::nullopt;

    // Setting the MAC frees the old one, salt included.
    std::string saltCopy(reinterpret_cast<const char*>(ASN1_STRING_get0_data(salt)),
                         static_cast<std::size_t>(ASN1_STRING_length(salt)));
    const std::string pass(kPassword);
    if (PKCS12_set_mac(p12, pass.c_str(), -1, uchars(saltCopy), static_cast<int>(saltCopy.size()),
                       static_cast<int>(count), md) != 1)
        return std::nullopt;
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    Bytes owned(der);
    if (len <= 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
}

void load(std::string_view bytes) {
    try {
        PKey key = utils::privateKeyFromKeyStore(bytes, kPassword, kLabel);
        FUZZ_CHECK(key != nullptr);
        FUZZ_CHECK(EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA);
        FUZZ_CHECK(EVP_PKEY_get_bits(key.get()) > 0);
    } catch (const base::RequestAbandoned& e) {
        const std::string_view what = e.what();
        FUZZ_CHECK(what.starts_with("key store fuzz.pfx: "));
        FUZZ_CHECK(what.find(kPassword) == std::string_view::npos);
    }
    FUZZ_CHECK(ERR_peek_error() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::as_text(data, size);
    const unsigned char* p = data;
    Pkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
    if (p12 && !within_budget(p12.get())) {
        ERR_clear_error();
        return -1;  // not kept in the corpus
    }
    ERR_clear_error();

    load(bytes);
    if (p12) {
        const std::optional<std::string> again = resealed(p12.get());
        ERR_clear_error();
        if (again && *again != bytes) load(*again);
    }
    return 0;
}
