#include "platform/gb18030.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> utf8;
};

void check_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::gb18030_to_utf8(c.bytes), c.utf8);
    }
}

TEST(Gb18030, DecodesToUtf8) {
    check_table({
        {"empty", "", ""},
        {"ascii", "receiverId,amount\r\n", "receiverId,amount\r\n"},
        {"two_byte", "\xCA\xD5\xBF\xEE\xB7\xBD,\xD5\xC5\xC8\xFD", "收款方,张三"},
        {"four_byte_first", "\x81\x30\x81\x30", "\xC2\x80"},
        {"four_byte_last_of_the_plane", "\x84\x31\xA4\x39", "\xEF\xBF\xBF"},
        {"four_byte_supplementary", "a\x94\x39\xFC\x36z", "a😀z"},
        {"four_byte_last", "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
        {"mixed", "\xB9\xA4\x81\x30\x86\x30\xD7\xCA", "工\xC2\xB8资"},  // 工¸资, the cedilla in four bytes
    });
}

TEST(Gb18030, RefusesWhatItDoesNotDefine) {
    check_table({
        {"lone_0x80", "a\x80", std::nullopt},
        {"lone_0xff", "\xFF", std::nullopt},
        {"cut_off_two_byte", "\xCA", std::nullopt},
        {"cut_off_four_byte", "\x81\x30\x81", std::nullopt},
        {"bad_trail", "\xCA\x20", std::nullopt},
        {"four_byte_bad_third", "\x81\x30\x20\x30", std::nullopt},
        {"past_the_plane", "\x84\x31\xA5\x30", std::nullopt},
        {"past_unicode", "\xE3\x32\x9A\x36", std::nullopt},
    });
}

// Where GB18030 reads a two-byte sequence otherwise than code page 936 does:
// the euro sign, the vertical forms, and characters outside the Basic
// Multilingual Plane. On Linux (glibc) and on a Windows without code page
// 54936 (Wine) they read as glibc reads them; a Windows with the code page
// has its own table for the last ones.
TEST(Gb18030, TwoByteSequencesCodePage936ReadsOtherwise) {
#ifdef _WIN32
    if (IsValidCodePage(54936)) {
        EXPECT_EQ(platform::gb18030_to_utf8("\xA2\xE3"), "€");
        return;
    }
#endif
    check_table({
        {"euro", "1\xA2\xE3", "1€"},
        {"vertical_comma", "\xA6\xD9", "\xEF\xB8\x90"},
        {"outside_the_plane", "\xCA\xD5\xFE\x51\xCA\xD5", "收\xF0\xA0\x82\x87收"},
        {"private_use_kept", "\xAA\xA1", "\xEE\x80\x80"},
    });
}

TEST(Gb18030, FourByteSequencesOneByOne) {
    EXPECT_EQ(platform::gb18030_four_byte("\x81\x30\x81\x30"), U'\u0080');
    EXPECT_EQ(platform::gb18030_four_byte("\x81\x30\x86\x30"), U'\u00B8');
    EXPECT_EQ(platform::gb18030_four_byte("\x90\x30\x81\x30"), U'\U00010000');
    EXPECT_EQ(platform::gb18030_four_byte("\x84\x31\xA5\x30"), std::nullopt);
    EXPECT_EQ(platform::gb18030_four_byte("\x81\x30\x81"), std::nullopt);
    EXPECT_EQ(platform::gb18030_four_byte("\x81\x29\x81\x30"), std::nullopt);
}

#ifndef _WIN32
// The ranges against glibc's own converter, for every four-byte sequence of
// the Basic Multilingual Plane and the edges of the planes above it.
TEST(Gb18030, FourByteRangesAgreeWithIconv) {
    iconv_t cd = iconv_open("UTF-32LE", "GB18030");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    const auto glibc = [&](const std::string& four) -> std::optional<char32_t> {
        unsigned char out[8];
        char* in = const_cast<char*>(four.data());
        std::size_t in_left = four.size();
        char* to = reinterpret_cast<char*>(out);
        std::size_t out_left = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1) || out_left != 4)
            return std::nullopt;
        return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
    };
    const auto sequence = [](unsigned index, unsigned char lead_base) {
        return std::string{static_cast<char>(lead_base + index / 12600), static_cast<char>(0x30 + index / 1260 % 10),
                           static_cast<char>(0x81 + index / 10 % 126), static_cast<char>(0x30 + index % 10)};
    };
    int differing = 0;
    for (unsigned index = 0; index < 12600 * 4; ++index) {
        const std::string four = sequence(index, 0x81);
        if (platform::gb18030_four_byte(four) != glibc(four)) ++differing;
    }
    for (unsigned index : {0u, 1u, 12345u, 1048575u, 1048576u}) {
        const std::string four = sequence(index, 0x90);
        EXPECT_EQ(platform::gb18030_four_byte(four), glibc(four)) << index;
    }
    iconv_close(cd);
    EXPECT_EQ(differing, 0);
}
#endif

}  // namespace
