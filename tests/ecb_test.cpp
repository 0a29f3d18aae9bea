#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/abandon.h"
#include "support/abandoned.h"
#include "support/files.h"
#include "support/shell.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/base64.h"
#include "utils/ecb.h"

namespace {

using namespace utils;
using support::abandonMessage;

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::shared_ptr<AesBlock> aes(std::string_view key) {
    auto r = newAesCipher(key);
    EXPECT_FALSE(r.err);
    return r.block;
}

TEST(Split, CutsIntoLinesOfTheLimit) {
    EXPECT_TRUE(split("", 64).empty());
    EXPECT_EQ(split("abc", 64), (std::vector<std::string_view>{"abc"}));
    std::string s64(64, 'a'), s65 = s64 + "b";
    EXPECT_EQ(split(s64, 64), (std::vector<std::string_view>{s64}));
    EXPECT_EQ(split(s65, 64), (std::vector<std::string_view>{s64, "b"}));
    std::string s130 = std::string(64, 'x') + std::string(64, 'y') + "zz";
    EXPECT_EQ(split(s130, 64), (std::vector<std::string_view>{std::string(64, 'x'), std::string(64, 'y'), "zz"}));
}

TEST(EcbMode, KnownAnswerAndNoChaining) {
    // AES-128 example vector: key 00..0f, block 00112233..ff.
    auto block = aes(unhex("000102030405060708090a0b0c0d0e0f"));
    const std::string pt = unhex("00112233445566778899aabbccddeeff");
    const std::string two = pt + pt;
    std::string ct(two.size(), '\0');
    auto encrypter = NewECBEncryptEr(block);
    auto decrypter = NewECBDecryptEr(block);
    EXPECT_EQ(encrypter->BlockSize(), 16u);
    EXPECT_EQ(decrypter->BlockSize(), 16u);
    encrypter->CryptBlocks(ct, two);
    EXPECT_EQ(hex(ct), "69c4e0d86a7b0430d8cdb78070b4c55a69c4e0d86a7b0430d8cdb78070b4c55a");
    std::string back(ct.size(), '\0');
    decrypter->CryptBlocks(back, ct);
    EXPECT_EQ(back, two);
}

TEST(EcbMode, LargerDestinationKeepsItsTail) {
    auto block = aes("0123456789abcdef");
    std::string src(16, 'a');
    std::string dst(20, '#');
    NewECBEncryptEr(block)->CryptBlocks(dst, src);
    EXPECT_EQ(dst.substr(16), "####");
    EXPECT_NE(dst.substr(0, 16), src);
}

TEST(EcbMode, CryptBlocksAbandonsInOrder) {
    auto block = aes("0123456789abcdef");
    std::vector<std::unique_ptr<BlockMode>> modes;
    modes.push_back(NewECBEncryptEr(block));
    modes.push_back(NewECBDecryptEr(block));
    for (auto& mode : modes) {
        std::string dst16(16, '\0'), dst10(10, '\0'), dst15(15, '\0');
        const std::string src15(15, 'a'), src16(16, 'a');
        EXPECT_NE(abandonMessage([&] { mode->CryptBlocks(dst16, src15); }).find("not full blocks"), std::string::npos);
        EXPECT_NE(abandonMessage([&] { mode->CryptBlocks(dst15, src16); }).find("output smaller than input"),
                  std::string::npos);
        // Both wrong: the block check comes first.
        EXPECT_NE(abandonMessage([&] { mode->CryptBlocks(dst10, src15); }).find("not full blocks"), std::string::npos);
        std::string empty;
        EXPECT_NO_THROW(mode->CryptBlocks(empty, std::string_view{}));
    }
}

TEST(Pkcs7, PaddingTable) {
    struct Case {
        std::size_t len;
        std::size_t pad;
    } cases[] = {{0, 16}, {1, 15}, {15, 1}, {16, 16}, {17, 15}, {32, 16}};
    for (auto c : cases) {
        std::string in(c.len, 'x');
        std::string out = PKCS7Padding(in, 16);
        ASSERT_EQ(out.size(), c.len + c.pad) << c.len;
        EXPECT_EQ(out.substr(0, c.len), in);
        EXPECT_EQ(out.substr(c.len), std::string(c.pad, static_cast<char>(c.pad))) << c.len;
    }
    EXPECT_EQ(PKCS7Padding("ab", 4), std::string("ab\x02\x02"));
}

TEST(Pkcs7, UnPaddingTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("abc\x03\x03\x03"), "abc"},
        {std::string("abc\x00", 4), std::string("abc\x00", 4)},  // count 0 drops nothing
        {std::string("ab\x07\x02"), "ab"},                       // padding bytes not checked
        {std::string("\x01"), ""},
        {std::string(4, '\x04'), ""},  // count equal to the length
        {std::string(16, '\x10'), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PKCS7UnPadding(c.in), c.out) << hex(c.in);
}

TEST(Pkcs7, UnPaddingAbandonsWhenNothingOrTooMuchToDrop) {
    EXPECT_THROW(PKCS7UnPadding(""), base::RequestAbandoned);
    EXPECT_THROW(PKCS7UnPadding("ab\x04"), base::RequestAbandoned);
    EXPECT_THROW(PKCS7UnPadding(std::string(15, 'a') + "\xff"), base::RequestAbandoned);
}

class AesEcb : public ::testing::Test {
protected:
    // The reference: openssl enc in ECB mode, which pads with PKCS#7 itself.
    std::string opensslEncrypt(std::string_view plaintext, std::string_view key) {
        support::writeFile(dir_.file("pt.bin"), plaintext);
        const char* variant = key.size() == 16 ? "aes-128-ecb" : key.size() == 24 ? "aes-192-ecb" : "aes-256-ecb";
        return support::runOk(std::string("openssl enc -") + variant + " -K " + hex(key) + " -nosalt -a -A -in " +
                              support::shellQuote(dir_.file("pt.bin")));
    }
    support::TempDir dir_;
};

TEST_F(AesEcb, EqualsOpensslEncForEveryKeySize) {
    const std::string keys[] = {"aB3dE5gH7jK9mN1p", "0123456789abcdefghijklmn", "0123456789ABCDEFGHIJKLMNOPQRSTUV"};
    const std::string plaintexts[] = {
        "",
        "x",
        std::string(15, 'y'),
        std::string(16, 'z'),
        "{\"merchantId\":\"M1\",\"amount\":\"12.50\",\"memo\":\"\xe8\xbd\xac\xe8\xb4\xa6\"}",
        std::string(1000, '\x01')};
    for (const auto& key : keys) {
        for (const auto& pt : plaintexts) {
            auto ours = AesECBEncrypt(pt, key);
            ASSERT_FALSE(ours.err);
            EXPECT_EQ(ours.value, opensslEncrypt(pt, key)) << key.size() << "/" << pt.size();
            auto back = AesECBDecrypt(ours.value, key);
            ASSERT_FALSE(back.err);
            EXPECT_EQ(back.value, pt);
        }
    }
}

TEST_F(AesEcb, LengthsOfTheBase64Text) {
    const std::string key = "aB3dE5gH7jK9mN1p";
    EXPECT_EQ(AesECBEncrypt(std::string(16, 'a'), key).value.size(), 44u);
    EXPECT_EQ(AesECBEncrypt(std::string(15, 'a'), key).value.size(), 24u);
    EXPECT_EQ(AesECBEncrypt("", key).value.size(), 24u);
}

TEST_F(AesEcb, EqualBlocksGiveEqualCiphertext) {
    const std::string key = "aB3dE5gH7jK9mN1p";
    auto r = AesECBEncrypt("0123456789abcdef0123456789abcdef", key);
    ASSERT_FALSE(r.err);
    auto raw = Base64Decode(r.value);
    ASSERT_EQ(raw.value.size(), 48u);
    EXPECT_EQ(raw.value.substr(0, 16), raw.value.substr(16, 16));
    EXPECT_NE(raw.value.substr(0, 16), raw.value.substr(32, 16));
}

TEST_F(AesEcb, RoundTripIncludingEmptyAndBinary) {
    const std::string key = "Zz9Yy8Xx7Ww6Vv5U";
    std::string binary;
    for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i * 7));
    for (const std::string& pt : {std::string(), std::string("a"), std::string(31, 'q'), binary}) {
        auto enc = AesECBEncrypt(pt, key);
        ASSERT_FALSE(enc.err);
        auto dec = AesECBDecrypt(enc.value, key);
        EXPECT_FALSE(dec.err);
        EXPECT_EQ(dec.value, pt);
    }
}

TEST_F(AesEcb, InvalidKeySizeNamesTheLength) {
    for (std::size_t len : {0u, 1u, 15u, 17u, 33u}) {
        std::string key(len, 'k');
        auto enc = AesECBEncrypt("hello", key);
        ASSERT_TRUE(enc.err);
        EXPECT_EQ(*enc.err, "crypto/aes: invalid key size " + std::to_string(len));
        EXPECT_EQ(enc.value, "");
        auto dec = AesECBDecrypt(AesECBEncrypt("hello", "aB3dE5gH7jK9mN1p").value, key);
        ASSERT_TRUE(dec.err);
        EXPECT_EQ(*dec.err, "crypto/aes: invalid key size " + std::to_string(len));
        EXPECT_EQ(dec.value, "");
    }
}

TEST_F(AesEcb, DecryptReturnsBase64ErrorsBeforeKeyErrors) {
    auto r = AesECBDecrypt("QUJD*", "short");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(*r.err, "illegal base64 data at input byte 4");
    EXPECT_EQ(r.value, "");
}

TEST_F(AesEcb, DecryptAbandonsOnPartialBlockEmptyOrOversizedPadding) {
    const std::string key = "aB3dE5gH7jK9mN1p";
    EXPECT_THROW(AesECBDecrypt(Base64Encode(std::string(15, 'a')), key), base::RequestAbandoned);
    EXPECT_THROW(AesECBDecrypt("", key), base::RequestAbandoned);
    // A block whose plaintext ends in 0x20: more padding than plaintext.
    auto block = aes(key);
    std::string pt = std::string(15, 'a') + "\x20", ct(16, '\0');
    NewECBEncryptEr(block)->CryptBlocks(ct, pt);
    EXPECT_THROW(AesECBDecrypt(Base64Encode(ct), key), base::RequestAbandoned);
}

}  // namespace
