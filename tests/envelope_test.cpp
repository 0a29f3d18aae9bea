#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "base/abandon.h"
#include "support/capture_fd.h"
#include "support/files.h"
#include "support/keys.h"
#include "support/shell.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/base64.h"

namespace {

using support::shellQuote;

constexpr const char* kPassword = support::kFixturePassword;

class Envelope : public support::KeySuite {
protected:
    // The gateway's side: openssl seals bytes for the merchant's public key,
    // with PKCS#1 v1.5 padding or, for crafted blocks, none.
    static std::string sealForMerchant(const std::string& bytes, bool raw = false) {
        support::writeFile(file("in.bin"), bytes);
        support::runOk("openssl pkeyutl -encrypt -pubin -inkey " + shellQuote(m_->merchantPublicPem) +
                       (raw ? " -pkeyopt rsa_padding_mode:none" : "") + " -in " + shellQuote(file("in.bin")) +
                       " -out " + shellQuote(file("out.bin")));
        return utils::Base64Encode(support::readFile(file("out.bin")));
    }

    // A 256-byte block 00 02 <pad> 00 <message> (pad bytes non-zero).
    static std::string type2Block(std::size_t padLen, const std::string& message) {
        std::string b("\x00\x02", 2);
        for (std::size_t i = 0; i < padLen; ++i) b.push_back(static_cast<char>(1 + (i * 37) % 255));
        b.push_back('\0');
        b += message;
        return b;
    }
};

const base::Error kDecryptionFailed = std::string(utils::kRsaDecryptionError);

TEST_F(Envelope, PublicEncryptOpensWithOpensslAndDiffersEachTime) {
    const std::string key = "a1B2c3D4e5F6g7H8";
    auto first = utils::PublicEncrypt(key, utils::ReadKeyFile(m_->certificate));
    auto second = utils::PublicEncrypt(key, utils::ReadKeyFile(m_->certificate));
    ASSERT_FALSE(first.err);
    ASSERT_FALSE(second.err);
    EXPECT_EQ(first.value.size(), 344u);
    EXPECT_NE(first.value, second.value);
    for (const auto& sealed : {first.value, second.value}) {
        support::writeFile(file("ct.bin"), utils::Base64Decode(sealed).value);
        EXPECT_EQ(support::runOk("openssl pkeyutl -decrypt -inkey " + shellQuote(m_->gatewayKeyPem) + " -in " +
                                 shellQuote(file("ct.bin"))),
                  key);
    }
}

TEST_F(Envelope, PublicEncryptLengthLimitIsModulusLessEleven) {
    EXPECT_FALSE(utils::PublicEncrypt(std::string(245, 'k'), utils::ReadKeyFile(m_->certificate)).err);
    support::CaptureFd capture(1);
    auto r = utils::PublicEncrypt(std::string(246, 'k'), utils::ReadKeyFile(m_->certificate));
    const std::string out = capture.finish();
    EXPECT_EQ(r.err, std::string(utils::kRsaMessageTooLong));
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(out, "cherr: " + std::string(utils::kRsaMessageTooLong) + "\n");
}

TEST_F(Envelope, PublicEncryptUnreadableCertificatePrintsThenAbandons) {
    support::CaptureFd capture(1);
    EXPECT_THROW(utils::PublicEncrypt("a1B2c3D4e5F6g7H8", utils::ReadKeyFile(file("absent.cer"))),
                 base::RequestAbandoned);
    EXPECT_EQ(capture.finish(), "perr: open " + file("absent.cer") + ": no such file or directory\n");
}

// Given a sink of its own, the caller gets the lines the console would have.
TEST_F(Envelope, PublicEncryptGivesItsLinesToTheSinkItIsGiven) {
    std::vector<std::string> lines;
    const base::LineSink keep = [&](std::string_view label, std::string_view value) {
        lines.push_back(std::string(label) + " " + std::string(value));
    };
    support::CaptureFd capture(1);
    EXPECT_THROW(utils::PublicEncrypt("k", utils::ReadKeyFile(file("absent.cer")), keep), base::RequestAbandoned);
    EXPECT_EQ(utils::PublicEncrypt(std::string(246, 'k'), utils::ReadKeyFile(m_->certificate), keep).value, "");
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(lines, (std::vector<std::string>{"perr: open " + file("absent.cer") + ": no such file or directory",
                                               "cherr: " + std::string(utils::kRsaMessageTooLong)}));
}

TEST_F(Envelope, PublicEncryptRefusesPemCertificateSilently) {
    support::CaptureFd capture(1);
    EXPECT_THROW(utils::PublicEncrypt("a1B2c3D4e5F6g7H8", utils::ReadKeyFile(m_->certificatePem)),
                 base::RequestAbandoned);
    EXPECT_EQ(capture.finish(), "");
}

TEST_F(Envelope, PrivateDecryptOpensOpensslEnvelopes) {
    for (const std::string& key : {std::string("Zz9Yy8Xx7Ww6Vv5U"), std::string(245, 'm'), std::string("x")}) {
        auto r = utils::PrivateDecrypt(sealForMerchant(key), utils::ReadKeyFile(m_->keyStore), kPassword);
        EXPECT_FALSE(r.err);
        EXPECT_EQ(r.value, key);
    }
}

TEST_F(Envelope, RoundTripThroughTheTwoKeys) {
    // Our seal for the gateway opened by openssl, re-sealed by openssl for us.
    auto sealed = utils::PublicEncrypt("q1w2e3r4t5y6u7i8", utils::ReadKeyFile(m_->certificate));
    support::writeFile(file("ct.bin"), utils::Base64Decode(sealed.value).value);
    std::string plain = support::runOk("openssl pkeyutl -decrypt -inkey " + shellQuote(m_->gatewayKeyPem) + " -in " +
                                       shellQuote(file("ct.bin")));
    EXPECT_EQ(utils::PrivateDecrypt(sealForMerchant(plain), utils::ReadKeyFile(m_->keyStore), kPassword).value,
              "q1w2e3r4t5y6u7i8");
}

TEST_F(Envelope, BlockRulesOfPrivateDecrypt) {
    struct Case {
        const char* name;
        std::string block;
        bool ok;
        std::string value;
    };
    std::string type1("\x00\x01", 2);
    type1 += std::string(237, '\xff') + std::string(1, '\0') + std::string(16, 'k');
    std::mt19937 rng(7);
    std::string randomBlock(1, '\0');
    randomBlock.push_back('\x01');  // never a type-2 block
    while (randomBlock.size() < 256) randomBlock.push_back(static_cast<char>(rng()));
    const Case cases[] = {
        {"eight padding bytes suffice", type2Block(8, std::string(245, 's')), true, std::string(245, 's')},
        {"empty message", type2Block(253, ""), true, ""},
        {"seven padding bytes", type2Block(7, std::string(246, 's')), false, ""},
        {"block type 1", type1, false, ""},
        {"no zero separator", std::string("\x00\x02", 2) + std::string(254, '\x05'), false, ""},
        {"random value below the modulus", randomBlock, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.block.size(), 256u);
        auto r =
            utils::PrivateDecrypt(sealForMerchant(c.block, /*raw=*/true), utils::ReadKeyFile(m_->keyStore), kPassword);
        if (c.ok) {
            EXPECT_FALSE(r.err);
        } else {
            EXPECT_EQ(r.err, kDecryptionFailed);
        }
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(Envelope, CiphertextsThatCannotBeValid) {
    const std::string texts[] = {
        utils::Base64Encode(std::string(256, '\xff')),  // above the modulus
        utils::Base64Encode(std::string(257, '\x01')),  // longer than the modulus
        "",
        "error",  // what an answer without a key header carries
    };
    for (const auto& t : texts) {
        auto r = utils::PrivateDecrypt(t, utils::ReadKeyFile(m_->keyStore), kPassword);
        EXPECT_EQ(r.err, kDecryptionFailed) << t;
        EXPECT_EQ(r.value, "");
    }
}

TEST_F(Envelope, Base64ErrorKeepsTheBytesBeforeIt) {
    const std::string sealed = sealForMerchant("Zz9Yy8Xx7Ww6Vv5U");
    auto r = utils::PrivateDecrypt(sealed + "!", utils::ReadKeyFile(m_->keyStore), kPassword);
    EXPECT_EQ(r.value, "Zz9Yy8Xx7Ww6Vv5U");
    EXPECT_EQ(r.err, "illegal base64 data at input byte 344");
    // Cut short, the decryption fails and that is the last failure.
    auto cut = utils::PrivateDecrypt(sealed.substr(0, 100) + "!" + sealed.substr(100), utils::ReadKeyFile(m_->keyStore),
                                     kPassword);
    EXPECT_EQ(cut.err, kDecryptionFailed);
    EXPECT_EQ(cut.value, "");
}

TEST_F(Envelope, SessionEnvelopeEndToEnd) {
    // One sealed body with its sealed key, opened as the gateway would, and an
    // answer sealed by the gateway, opened by us.
    const std::string key = "K8j7H6g5F4d3S2a1";
    const std::string body = "{\"merchantId\":\"M1\",\"hmac\":\"x\"}";
    auto sealedKey = utils::PublicEncrypt(key, utils::ReadKeyFile(m_->certificate));
    auto sealedBody = utils::AesECBEncrypt(body, key);
    ASSERT_FALSE(sealedKey.err);
    ASSERT_FALSE(sealedBody.err);
    support::writeFile(file("k.bin"), utils::Base64Decode(sealedKey.value).value);
    std::string gatewayKey = support::runOk("openssl pkeyutl -decrypt -inkey " + shellQuote(m_->gatewayKeyPem) +
                                            " -in " + shellQuote(file("k.bin")));
    EXPECT_EQ(utils::AesECBDecrypt(sealedBody.value, gatewayKey).value, body);

    auto answerKey =
        utils::PrivateDecrypt(sealForMerchant("a9S8d7F6g5H4j3K2"), utils::ReadKeyFile(m_->keyStore), kPassword);
    ASSERT_FALSE(answerKey.err);
    auto answer = utils::AesECBDecrypt(utils::AesECBEncrypt("{\"status\":\"SUCCESS\"}", "a9S8d7F6g5H4j3K2").value,
                                       answerKey.value);
    EXPECT_EQ(answer.value, "{\"status\":\"SUCCESS\"}");
}

}  // namespace
