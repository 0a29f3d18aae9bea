#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/shell.h"
#include "utils/crypto/base64.h"

namespace {

using utils::Base64Decode;
using utils::Base64Encode;

struct EncodeCase {
    std::string bytes;
    std::string text;
};

TEST(Base64Encode, StandardVectors) {
    const EncodeCase cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two non-letter symbols
        {std::string(1, '\0'), "AA=="},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.text;
}

TEST(Base64Encode, MatchesOpensslOnEveryByteValueWithoutLineBreaks) {
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    support::TempDir dir;
    support::writeFile(dir.file("in.bin"), all);
    std::string expected = support::runOk("openssl base64 -A -in " + support::shellQuote(dir.file("in.bin")));
    EXPECT_EQ(Base64Encode(all), expected);
    auto back = Base64Decode(Base64Encode(all));
    EXPECT_FALSE(back.err);
    EXPECT_EQ(back.value, all);
}

struct DecodeCase {
    const char* name;
    std::string text;
    std::string value;  // bytes handed back
    int badAt;          // -1: no error
};

// The error offset is always the first byte that cannot belong to a valid
// text, or the input's length when the text ends before its padding.
TEST(Base64Decode, Table) {
    const DecodeCase cases[] = {
        {"empty", "", "", -1},
        {"two pad", "QQ==", "A", -1},
        {"one pad", "QUI=", "AB", -1},
        {"no pad needed", "QUJD", "ABC", -1},
        {"two groups", "QUJDRA==", "ABCD", -1},
        {"CRLF inside a group", "QU\r\nJD", "ABC", -1},
        {"line breaks around", "\nQUJD\r\n", "ABC", -1},
        {"line break between pad signs", "QQ=\r\n=", "A", -1},
        {"line breaks after padding", "QUI=\r\n\n", "AB", -1},
        {"only line breaks", "\r\n\r\n", "", -1},
        {"unused low bits are not checked", "QR==", "A", -1},
        {"foreign byte after a group", "QUJD!", "ABC", 4},
        {"foreign byte inside a group", "QUJDQU!D", "ABC", 6},
        {"space is foreign", "QUJD QUJD", "ABC", 4},
        {"url-safe alphabet is foreign", "QUJD-_==", "ABC", 4},
        {"offset counts skipped line breaks", "QU\nJD\n*", "ABC", 6},
        {"missing padding, one char", "QUJDQ", "ABC", 5},
        {"missing padding, two chars", "QUJDQQ", "ABC", 6},
        {"missing padding, three chars", "QUJDQUI", "ABC", 7},
        {"missing second pad sign", "QQ=", "", 3},
        {"missing second pad sign before line break", "QQ=\r\n", "", 5},
        {"pad sign first in group", "=QQQ", "", 0},
        {"pad sign second in group", "QUJDQ===", "ABC", 5},
        {"bad padding: second pad sign replaced", "QQ=A", "", 3},
        {"data after padding", "QQ==QUJD", "A", 4},
        {"data after padding and line break", "QUI=\r\nQQ==", "AB", 6},
        {"third pad sign", "QQ===", "A", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Base64Decode(c.text);
        EXPECT_EQ(r.value, c.value);
        if (c.badAt < 0) {
            EXPECT_FALSE(r.err) << *r.err;
        } else {
            ASSERT_TRUE(r.err);
            EXPECT_EQ(*r.err, "illegal base64 data at input byte " + std::to_string(c.badAt));
        }
    }
}

TEST(Base64Decode, NonAsciiBytesAreForeign) {
    auto r = Base64Decode("QUJD\xc3\xa9");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(*r.err, "illegal base64 data at input byte 4");
    EXPECT_EQ(r.value, "ABC");
}

}  // namespace
