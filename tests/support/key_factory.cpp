#include "support/key_factory.h"

#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "support/files.h"
#include "support/shell.h"
#include "utils/crypto/ossl.h"

namespace support {

const std::vector<Pkcs12Flavour>& allFlavours() {
    static const std::vector<Pkcs12Flavour> all = {
        Pkcs12Flavour::Default,
        Pkcs12Flavour::Legacy,
        Pkcs12Flavour::CertificatesInClear,
        Pkcs12Flavour::NoMac,
        Pkcs12Flavour::MacSha512,
        Pkcs12Flavour::NoKeys,
        Pkcs12Flavour::NoCertificates,
        Pkcs12Flavour::PlainKeyBag,
        Pkcs12Flavour::Pbes2Aes128,
        Pkcs12Flavour::OneContentInfo,
        Pkcs12Flavour::ThreeContentInfos,
        Pkcs12Flavour::TwoShroudedKeys,
        Pkcs12Flavour::NoCertificateBag,
        Pkcs12Flavour::Pbes2PrfSha256,
        Pkcs12Flavour::Pbes2PrfImplicit,
        Pkcs12Flavour::TrailingByte,
        Pkcs12Flavour::PemText,
        Pkcs12Flavour::EcKey,
    };
    return all;
}

const char* flavourName(Pkcs12Flavour flavour) {
    switch (flavour) {
        case Pkcs12Flavour::Default: return "Default";
        case Pkcs12Flavour::Legacy: return "Legacy";
        case Pkcs12Flavour::CertificatesInClear: return "CertificatesInClear";
        case Pkcs12Flavour::NoMac: return "NoMac";
        case Pkcs12Flavour::MacSha512: return "MacSha512";
        case Pkcs12Flavour::NoKeys: return "NoKeys";
        case Pkcs12Flavour::NoCertificates: return "NoCertificates";
        case Pkcs12Flavour::PlainKeyBag: return "PlainKeyBag";
        case Pkcs12Flavour::Pbes2Aes128: return "Pbes2Aes128";
        case Pkcs12Flavour::OneContentInfo: return "OneContentInfo";
        case Pkcs12Flavour::ThreeContentInfos: return "ThreeContentInfos";
        case Pkcs12Flavour::TwoShroudedKeys: return "TwoShroudedKeys";
        case Pkcs12Flavour::NoCertificateBag: return "NoCertificateBag";
        case Pkcs12Flavour::Pbes2PrfSha256: return "Pbes2PrfSha256";
        case Pkcs12Flavour::Pbes2PrfImplicit: return "Pbes2PrfImplicit";
        case Pkcs12Flavour::TrailingByte: return "TrailingByte";
        case Pkcs12Flavour::PemText: return "PemText";
        case Pkcs12Flavour::EcKey: return "EcKey";
    }
    return "unknown";
}

namespace {

void makeKey(const std::string& algorithmArgs, const std::string& keyPem, const std::string& publicPem) {
    runOk("openssl genpkey " + algorithmArgs + " -out " + shellQuote(keyPem));
    runOk("openssl pkey -in " + shellQuote(keyPem) + " -pubout -out " + shellQuote(publicPem));
}

std::string exportArgs(Pkcs12Flavour f) {
    switch (f) {
        case Pkcs12Flavour::Legacy: return " -legacy";
        case Pkcs12Flavour::CertificatesInClear: return " -certpbe NONE";
        case Pkcs12Flavour::NoMac: return " -nomac";
        case Pkcs12Flavour::MacSha512: return " -macalg sha512";
        case Pkcs12Flavour::PlainKeyBag: return " -keypbe NONE";
        case Pkcs12Flavour::Pbes2Aes128: return " -keypbe AES-128-CBC -certpbe AES-128-CBC";
        default: return "";
    }
}

// Key stores with one or three ContentInfos, which the command line can't
// make; for Default, the certificates and the key in two, whether or not
// they are of one pair (the command line refuses a pair that is not).
void buildWithApi(Pkcs12Flavour f, const std::string& keyPath, const std::string& certPath, const std::string& password,
                  const std::string& out) {
    using namespace utils::ossl;
    Bio keyBio(BIO_new_file(keyPath.c_str(), "r"));
    Bio certBio(BIO_new_file(certPath.c_str(), "r"));
    if (!keyBio || !certBio) throw std::runtime_error("cannot open key or certificate");
    PKey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    X509Cert cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!key || !cert) throw std::runtime_error("cannot read key or certificate");

    const int iter = 2048;
    // The stacks exist before the add calls, which then only push onto them.
    SafeBagStack certBags(sk_PKCS12_SAFEBAG_new_null());
    SafeBagStack keyBags(sk_PKCS12_SAFEBAG_new_null());
    Pkcs7Stack safes(sk_PKCS7_new_null());
    STACK_OF(PKCS12_SAFEBAG)* certs = certBags.get();
    STACK_OF(PKCS12_SAFEBAG)* keys = keyBags.get();
    STACK_OF(PKCS7)* contents = safes.get();
    bool ok = certs && keys && contents && PKCS12_add_cert(&certs, cert.get()) != nullptr &&
              PKCS12_add_key(f == Pkcs12Flavour::OneContentInfo ? &certs : &keys, key.get(), 0, iter, NID_aes_256_cbc,
                             password.c_str()) != nullptr &&
              PKCS12_add_safe(&contents, certs, NID_aes_256_cbc, iter, password.c_str()) == 1;
    if (f == Pkcs12Flavour::ThreeContentInfos) {
        ok = ok && PKCS12_add_safe(&contents, keys, NID_aes_256_cbc, iter, password.c_str()) == 1 &&
             // A third one: the certificate again, in clear.
             PKCS12_add_safe(&contents, certs, -1, iter, password.c_str()) == 1;
    }
    if (f == Pkcs12Flavour::Default) ok = ok && PKCS12_add_safe(&contents, keys, -1, iter, password.c_str()) == 1;
    if (f == Pkcs12Flavour::TwoShroudedKeys) {
        ok = ok && PKCS12_add_key(&keys, key.get(), 0, iter, NID_aes_256_cbc, password.c_str()) != nullptr &&
             PKCS12_add_safe(&contents, keys, -1, iter, password.c_str()) == 1;
    }
    if (f == Pkcs12Flavour::NoCertificateBag) {
        // Rebuild: no certificate anywhere, the key once shrouded and once plain.
        SafeBagStack plain(sk_PKCS12_SAFEBAG_new_null());
        STACK_OF(PKCS12_SAFEBAG)* plainBags = plain.get();
        safes.reset(sk_PKCS7_new_null());
        contents = safes.get();
        ok = plainBags && contents && PKCS12_add_key(&plainBags, key.get(), 0, iter, -1, password.c_str()) != nullptr &&
             PKCS12_add_safe(&contents, keys, -1, iter, password.c_str()) == 1 &&
             PKCS12_add_safe(&contents, plainBags, -1, iter, password.c_str()) == 1;
    }
    if (f == Pkcs12Flavour::Pbes2PrfSha256 || f == Pkcs12Flavour::Pbes2PrfImplicit) {
        // OpenSSL writes no PRF field for HMAC-SHA-1, its default.
        const int prf = f == Pkcs12Flavour::Pbes2PrfSha256 ? NID_hmacWithSHA256 : NID_hmacWithSHA1;
        keyBags.reset(sk_PKCS12_SAFEBAG_new_null());
        keys = keyBags.get();
        Algor pbe(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iter, nullptr, 0, nullptr, prf));
        Pkcs8Info p8(EVP_PKEY2PKCS8(key.get()));
        Pkcs8Sig sig;
        if (pbe && p8) {
            sig.reset(PKCS8_set0_pbe(password.c_str(), -1, p8.get(), pbe.get()));
            if (sig) pbe.release();  // now owned by sig
        }
        SafeBag bag(sig ? PKCS12_SAFEBAG_create0_pkcs8(sig.get()) : nullptr);
        if (bag) sig.release();
        ok = ok && keys && bag && sk_PKCS12_SAFEBAG_push(keys, bag.get()) > 0;
        if (ok) bag.release();
        ok = ok && PKCS12_add_safe(&contents, keys, -1, iter, password.c_str()) == 1;
    }
    if (!ok) throw std::runtime_error("building the key store failed");
    Pkcs12 p12(PKCS12_add_safes(safes.get(), 0));
    if (!p12 || PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, iter, EVP_sha256()) != 1)
        throw std::runtime_error("sealing the key store failed");
    unsigned char* der = nullptr;
    int len = i2d_PKCS12(p12.get(), &der);
    Bytes owned(der);
    if (len <= 0) throw std::runtime_error("encoding the key store failed");
    writeFile(out, std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
}

}  // namespace

void makeRsaKey(const std::string& keyPem, const std::string& publicPem) {
    makeKey("-algorithm RSA -pkeyopt rsa_keygen_bits:2048", keyPem, publicPem);
}

void makeEcKey(const std::string& keyPem, const std::string& publicPem) {
    makeKey("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", keyPem, publicPem);
}

void makeSelfSigned(const std::string& keyPem, const std::string& commonName, const std::string& out, bool der) {
    runOk("openssl req -x509 -new -key " + shellQuote(keyPem) + " -subj " + shellQuote("/CN=" + commonName) +
          " -days 30 -outform " + (der ? "DER" : "PEM") + " -out " + shellQuote(out));
}

void certificateToDer(const std::string& pem, const std::string& der) {
    runOk("openssl x509 -in " + shellQuote(pem) + " -outform DER -out " + shellQuote(der));
}

void writeKeyStoreOfAnyPair(const std::string& keyPem, const std::string& certificatePem, std::string_view password,
                            const std::string& out) {
    buildWithApi(Pkcs12Flavour::Default, keyPem, certificatePem, std::string(password), out);
}

void writeKeyStore(Pkcs12Flavour flavour, const std::string& keyPem, const std::string& certificatePem,
                   std::string_view password, const std::string& out) {
    const std::string pass(password);
    if (flavour == Pkcs12Flavour::OneContentInfo || flavour == Pkcs12Flavour::ThreeContentInfos ||
        flavour == Pkcs12Flavour::TwoShroudedKeys || flavour == Pkcs12Flavour::NoCertificateBag ||
        flavour == Pkcs12Flavour::Pbes2PrfSha256 || flavour == Pkcs12Flavour::Pbes2PrfImplicit) {
        buildWithApi(flavour, keyPem, certificatePem, pass, out);
        return;
    }
    // The password reaches openssl in a file, never on a command line.
    const std::string passFile = out + ".pass";
    writeFile(passFile, pass + "\n");
    std::string cmd = "openssl pkcs12 -export -out " + shellQuote(out) + " -passout file:" + shellQuote(passFile) +
                      exportArgs(flavour);
    if (flavour == Pkcs12Flavour::NoKeys) cmd += " -nokeys";
    else cmd += " -inkey " + shellQuote(keyPem);
    if (flavour == Pkcs12Flavour::NoCertificates) cmd += " -nocerts";
    else cmd += " -in " + shellQuote(certificatePem);
    try {
        runOk(cmd);
    } catch (...) {
        std::filesystem::remove(passFile);
        throw;
    }
    std::filesystem::remove(passFile);
    if (flavour == Pkcs12Flavour::TrailingByte) writeFile(out, readFile(out) + std::string(1, '\0'));
    if (flavour == Pkcs12Flavour::PemText) {
        runOk("openssl base64 -in " + shellQuote(out) + " -out " + shellQuote(out + ".b64"));
        std::filesystem::rename(out + ".b64", out);
    }
}

}  // namespace support
