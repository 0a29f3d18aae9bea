#include <gtest/gtest.h>

#include <string>

#include "base/abandon.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/shell.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/base64.h"

namespace {

using support::shellQuote;

constexpr const char* kPassword = support::kFixturePassword;

TEST(Sha1, DigestTexts) {
    const struct {
        std::string text;
        const char* digest;  // Base64 of the 20 bytes, from openssl dgst -sha1
    } cases[] = {
        {"abc", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
        {"", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "hJg+RBw70m66rkqh+VEp5eVGcPE="},  // two blocks
        {"\xe8\xbd\xac#", "O4iLl8MQS4dPbxyHfsyj2r5vmts="},  // UTF-8 bytes as they are
        {std::string(1000, 'a'), "KR6abGaZSUm1e6XmUDYemPw2sbo="},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::Sha1(c.text), c.digest) << c.text.substr(0, 20);
}

class Signature : public support::KeySuite {
protected:
    // openssl's signature (Base64) of `data` with the gateway key and a digest.
    static std::string gatewaySigns(const std::string& data, const char* md) {
        support::writeFile(file("data.bin"), data);
        support::runOk(std::string("openssl dgst -") + md + " -sign " + shellQuote(m_->gatewayKeyPem) + " -out " +
                       shellQuote(file("gw.sig")) + " " + shellQuote(file("data.bin")));
        return utils::Base64Encode(support::readFile(file("gw.sig")));
    }
    static std::string rawSha1(const std::string& text) { return utils::Base64Decode(utils::Sha1(text)).value; }
};

TEST_F(Signature, OurSignatureVerifiesWithOpensslAsMd5OverRawSha1) {
    const std::string text = "12.50#M100#R2024#";
    auto sig = utils::Sign(utils::Sha1(text), utils::ReadKeyFile(m_->keyStore), kPassword);
    ASSERT_FALSE(sig.err);
    EXPECT_EQ(sig.value.size(), 344u);
    support::writeFile(file("sha1.bin"), rawSha1(text));
    support::writeFile(file("our.sig"), utils::Base64Decode(sig.value).value);
    const std::string verify = "openssl dgst -md5 -verify " + shellQuote(m_->merchantPublicPem) + " -signature " +
                               shellQuote(file("our.sig")) + " ";
    EXPECT_EQ(support::runStatus(verify + shellQuote(file("sha1.bin"))), 0);
    // Not a signature over the text itself, nor over SHA-1 with its DigestInfo.
    support::writeFile(file("text.bin"), text);
    EXPECT_NE(support::runStatus(verify + shellQuote(file("text.bin"))), 0);
    EXPECT_NE(support::runStatus("openssl dgst -sha1 -verify " + shellQuote(m_->merchantPublicPem) + " -signature " +
                                 shellQuote(file("our.sig")) + " " + shellQuote(file("text.bin"))),
              0);
}

TEST_F(Signature, DeterministicAndDistinctPerInput) {
    auto a = utils::Sign(utils::Sha1("a#"), utils::ReadKeyFile(m_->keyStore), kPassword);
    auto b = utils::Sign(utils::Sha1("a#"), utils::ReadKeyFile(m_->keyStore), kPassword);
    auto c = utils::Sign(utils::Sha1("b#"), utils::ReadKeyFile(m_->keyStore), kPassword);
    EXPECT_EQ(a.value, b.value);
    EXPECT_NE(a.value, c.value);
}

TEST_F(Signature, BadDigestTextSignsWhatDecodedAndReportsTheError) {
    // "qZk+" decodes to three bytes; the signature covers just those.
    auto bad = utils::Sign("qZk+!kcGgWq6PiVxeFDCbJzQ2J0=", utils::ReadKeyFile(m_->keyStore), kPassword);
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(*bad.err, "illegal base64 data at input byte 4");
    auto prefix =
        utils::Sign(utils::Base64Encode(std::string("\xa9\x99\x3e")), utils::ReadKeyFile(m_->keyStore), kPassword);
    EXPECT_FALSE(prefix.err);
    EXPECT_EQ(bad.value, prefix.value);
}

TEST_F(Signature, OpensslSignatureVerifiesWithVerifySign) {
    const std::string text = "SUCCESS#T1#";
    const std::string sig = gatewaySigns(rawSha1(text), "md5");
    EXPECT_EQ(utils::VerifySign(utils::Sha1(text), utils::ReadKeyFile(m_->certificate), sig), std::nullopt);
}

TEST_F(Signature, OtherDigestLayoutsAndTamperingDoNotVerify) {
    const std::string text = "SUCCESS#T1#";
    const std::string digest = utils::Sha1(text);
    const base::Error rejected = std::string(utils::kRsaVerificationError);
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(m_->certificate), gatewaySigns(text, "sha1")),
              rejected);  // RSA over SHA-1
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(m_->certificate), gatewaySigns(text, "md5")),
              rejected);  // MD5 of the text
    EXPECT_EQ(utils::VerifySign(utils::Sha1("other#"), utils::ReadKeyFile(m_->certificate),
                                gatewaySigns(rawSha1(text), "md5")),
              rejected);

    std::string raw = utils::Base64Decode(gatewaySigns(rawSha1(text), "md5")).value;
    std::string flipped = raw;
    flipped[100] = static_cast<char>(flipped[100] ^ 1);
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(m_->certificate), utils::Base64Encode(flipped)), rejected);
    // Exact length: no dropped or added leading byte.
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(m_->certificate), utils::Base64Encode(raw.substr(1))),
              rejected);
    EXPECT_EQ(
        utils::VerifySign(digest, utils::ReadKeyFile(m_->certificate), utils::Base64Encode(std::string(1, '\0') + raw)),
        rejected);
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(m_->certificate), ""), rejected);
    // Our own merchant signature is not the gateway's.
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(m_->certificate),
                                utils::Sign(digest, utils::ReadKeyFile(m_->keyStore), kPassword).value),
              rejected);
}

TEST_F(Signature, VerifySignReturnsBase64Errors) {
    const std::string text = "SUCCESS#";
    const std::string sig = gatewaySigns(rawSha1(text), "md5");
    EXPECT_EQ(utils::VerifySign(utils::Sha1(text), utils::ReadKeyFile(m_->certificate), sig + "*"),
              "illegal base64 data at input byte 344");
    EXPECT_EQ(utils::VerifySign("qZk+*", utils::ReadKeyFile(m_->certificate), sig),
              "illegal base64 data at input byte 4");
}

TEST_F(Signature, CertificateFileRules) {
    const std::string digest = utils::Sha1("x#");
    const std::string sig = gatewaySigns(rawSha1("x#"), "md5");
    // Unreadable: returned as the error.
    auto err = utils::VerifySign(digest, utils::ReadKeyFile(file("absent.cer")), sig);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "open " + file("absent.cer") + ": no such file or directory");
    // Anything but exactly one DER certificate abandons the request.
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"pem.cer", support::readFile(m_->certificatePem)},  // PEM text of the very certificate
        {"empty.cer", ""},
        {"junk.cer", "not a certificate"},
        {"trailing.cer", support::readFile(m_->certificate) + "\n"},
    };
    for (const auto& c : refused) {
        support::writeFile(file(c.name), c.bytes);
        EXPECT_THROW(utils::VerifySign(digest, utils::ReadKeyFile(file(c.name)), sig), base::RequestAbandoned)
            << c.name;
    }
}

TEST_F(Signature, CertificateWithEcKeyAbandons) {
    const std::string ecCertificate = support::fixtureKeys(support::Pkcs12Flavour::EcKey).merchantCertificate;
    try {
        utils::VerifySign(utils::Sha1("x"), utils::ReadKeyFile(ecCertificate), "QUJD");
        FAIL() << "not abandoned";
    } catch (const base::RequestAbandoned& e) {
        EXPECT_NE(std::string(e.what()).find("not an RSA key"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(ecCertificate), std::string::npos) << e.what();
    }
}

TEST_F(Signature, ReplacedCertificateTakesEffectAtTheNextCall) {
    const std::string cert = file("replaced.cer");
    support::writeFile(cert, support::readFile(m_->certificate));
    const std::string digest = utils::Sha1("y#");
    const std::string sig = gatewaySigns(rawSha1("y#"), "md5");
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(cert), sig), std::nullopt);
    const support::KeyMaterial& other = support::fixtureKeys(support::Pkcs12Flavour::Default, support::KeySet::Second);
    support::writeFile(cert, support::readFile(other.certificate));
    EXPECT_EQ(utils::VerifySign(digest, utils::ReadKeyFile(cert), sig), std::string(utils::kRsaVerificationError));
}

}  // namespace
