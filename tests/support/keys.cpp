#include "support/keys.h"

#include "support/shell.h"

#include <mutex>
#include <stdexcept>

#include <openssl/pem.h>

#include "utils/ossl.h"

namespace support {

namespace fs = std::filesystem;

namespace {

struct KeyPair {
    std::string privatePem;
    std::string publicPem;
};

KeyPair generate(const std::string& algorithmArgs) {
    TempDir tmp;
    const std::string key = tmp.file("k.pem");
    const std::string pub = tmp.file("p.pem");
    runOk("openssl genpkey " + algorithmArgs + " -out " + shellQuote(key));
    runOk("openssl pkey -in " + shellQuote(key) + " -pubout -out " + shellQuote(pub));
    return {readFile(key), readFile(pub)};
}

KeyPair rsaKey() { return generate("-algorithm RSA -pkeyopt rsa_keygen_bits:2048"); }

// Shared merchant and gateway keys: RSA generation is the slow part.
const KeyPair& sharedKey(int which) {
    static std::once_flag once;
    static KeyPair keys[2];
    std::call_once(once, [] {
        keys[0] = rsaKey();
        keys[1] = rsaKey();
    });
    return keys[which];
}

void selfSigned(const std::string& keyPath, const std::string& cn, const std::string& out, bool der) {
    runOk("openssl req -x509 -new -key " + shellQuote(keyPath) + " -subj " + shellQuote("/CN=" + cn) +
          " -days 30 -outform " + (der ? "DER" : "PEM") + " -out " + shellQuote(out));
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

// Key stores with one or three ContentInfos, which the command line can't make.
void buildWithApi(Pkcs12Flavour f, const std::string& keyPath, const std::string& certPath,
                  const std::string& password, const std::string& out) {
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
              PKCS12_add_key(f == Pkcs12Flavour::OneContentInfo ? &certs : &keys, key.get(), 0, iter,
                             NID_aes_256_cbc, password.c_str()) != nullptr &&
              PKCS12_add_safe(&contents, certs, NID_aes_256_cbc, iter, password.c_str()) == 1;
    if (f == Pkcs12Flavour::ThreeContentInfos) {
        ok = ok && PKCS12_add_safe(&contents, keys, NID_aes_256_cbc, iter, password.c_str()) == 1 &&
             // A third one: the certificate again, in clear.
             PKCS12_add_safe(&contents, certs, -1, iter, password.c_str()) == 1;
    }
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

KeyMaterial makeKeyMaterial(const fs::path& dir, std::string_view password, Pkcs12Flavour flavour, bool freshKeys) {
    KeyMaterial m;
    m.dir = dir.string();
    m.password = std::string(password);
    auto at = [&](const char* name) { return (dir / name).string(); };

    KeyPair merchant;
    if (flavour == Pkcs12Flavour::EcKey) merchant = generate("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    else merchant = freshKeys ? rsaKey() : sharedKey(0);
    const KeyPair gateway = freshKeys ? rsaKey() : sharedKey(1);

    m.merchantKeyPem = at("merchant.key");
    m.merchantPublicPem = at("merchant.pub");
    m.gatewayKeyPem = at("gateway.key");
    m.certificate = at("quorvel.cer");
    m.certificatePem = at("quorvel.pem");
    m.keyStore = at("client.pfx");
    writeFile(m.merchantKeyPem, merchant.privatePem);
    writeFile(m.merchantPublicPem, merchant.publicPem);
    writeFile(m.gatewayKeyPem, gateway.privatePem);
    selfSigned(m.gatewayKeyPem, "gateway", m.certificate, true);
    runOk("openssl x509 -inform DER -in " + shellQuote(m.certificate) + " -out " + shellQuote(m.certificatePem));

    const std::string merchantCert = at("merchant.crt");
    selfSigned(m.merchantKeyPem, "merchant", merchantCert, false);
    const std::string passFile = at("pass.txt");
    writeFile(passFile, m.password + "\n");

    if (flavour == Pkcs12Flavour::OneContentInfo || flavour == Pkcs12Flavour::ThreeContentInfos ||
        flavour == Pkcs12Flavour::TwoShroudedKeys || flavour == Pkcs12Flavour::NoCertificateBag ||
        flavour == Pkcs12Flavour::Pbes2PrfSha256 || flavour == Pkcs12Flavour::Pbes2PrfImplicit) {
        buildWithApi(flavour, m.merchantKeyPem, merchantCert, m.password, m.keyStore);
    } else {
        std::string cmd = "openssl pkcs12 -export -out " + shellQuote(m.keyStore) + " -passout file:" +
                          shellQuote(passFile) + exportArgs(flavour);
        if (flavour != Pkcs12Flavour::NoKeys) cmd += " -inkey " + shellQuote(m.merchantKeyPem);
        if (flavour == Pkcs12Flavour::NoKeys) cmd += " -nokeys";
        if (flavour == Pkcs12Flavour::NoCertificates) cmd += " -nocerts";
        else cmd += " -in " + shellQuote(merchantCert);
        runOk(cmd);
    }
    if (flavour == Pkcs12Flavour::TrailingByte) writeFile(m.keyStore, readFile(m.keyStore) + std::string(1, '\0'));
    if (flavour == Pkcs12Flavour::PemText)
        runOk("openssl base64 -in " + shellQuote(m.keyStore) + " -out " + shellQuote(m.keyStore + ".b64") + " && mv " +
              shellQuote(m.keyStore + ".b64") + " " + shellQuote(m.keyStore));
    std::filesystem::remove(passFile);
    return m;
}

TempDir* KeySuite::dir_ = nullptr;
KeyMaterial* KeySuite::m_ = nullptr;

void KeySuite::makeKeys(const char* password) {
    dir_ = new TempDir;
    m_ = new KeyMaterial(makeKeyMaterial(dir_->path(), password, Pkcs12Flavour::Default));
}

void KeySuite::TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
    delete dir_;
    dir_ = nullptr;
}

}  // namespace support
