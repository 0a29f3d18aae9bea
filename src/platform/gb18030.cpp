#include "platform/gb18030.h"

#include <algorithm>
#include <array>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <type_traits>
#endif

namespace platform {

namespace {

// A run of four-byte sequences, by their index (the bytes b1 b2 b3 b4 read as
// (b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + (b4 - 0x30)),
// whose code points rise one by one with it from `code_point`.
struct FourByteRun {
    std::uint32_t first, last;
    char32_t code_point;
};

constexpr std::array kBmpRuns = std::to_array<FourByteRun>({
    {0, 35, 0x0080},        {36, 37, 0x00A5},       {38, 44, 0x00A9},       {45, 49, 0x00B2},
    {50, 80, 0x00B8},       {81, 88, 0x00D8},       {89, 94, 0x00E2},       {95, 95, 0x00EB},
    {96, 99, 0x00EE},       {100, 102, 0x00F4},     {103, 103, 0x00F8},     {104, 104, 0x00FB},
    {105, 108, 0x00FD},     {109, 125, 0x0102},     {126, 132, 0x0114},     {133, 147, 0x011C},
    {148, 171, 0x012C},     {172, 174, 0x0145},     {175, 178, 0x0149},     {179, 207, 0x014E},
    {208, 305, 0x016C},     {306, 306, 0x01CF},     {307, 307, 0x01D1},     {308, 308, 0x01D3},
    {309, 309, 0x01D5},     {310, 310, 0x01D7},     {311, 311, 0x01D9},     {312, 312, 0x01DB},
    {313, 340, 0x01DD},     {341, 427, 0x01FA},     {428, 442, 0x0252},     {443, 543, 0x0262},
    {544, 544, 0x02C8},     {545, 557, 0x02CC},     {558, 740, 0x02DA},     {741, 741, 0x03A2},
    {742, 748, 0x03AA},     {749, 749, 0x03C2},     {750, 804, 0x03CA},     {805, 818, 0x0402},
    {819, 819, 0x0450},     {820, 7456, 0x0452},    {7457, 7457, 0xE7C7},   {7458, 7921, 0x1E40},
    {7922, 7923, 0x2011},   {7924, 7924, 0x2017},   {7925, 7926, 0x201A},   {7927, 7933, 0x201E},
    {7934, 7942, 0x2027},   {7943, 7943, 0x2031},   {7944, 7944, 0x2034},   {7945, 7949, 0x2036},
    {7950, 8061, 0x203C},   {8062, 8147, 0x20AD},   {8148, 8148, 0x2104},   {8149, 8151, 0x2106},
    {8152, 8163, 0x210A},   {8164, 8173, 0x2117},   {8174, 8235, 0x2122},   {8236, 8239, 0x216C},
    {8240, 8261, 0x217A},   {8262, 8263, 0x2194},   {8264, 8373, 0x219A},   {8374, 8379, 0x2209},
    {8380, 8380, 0x2210},   {8381, 8383, 0x2212},   {8384, 8387, 0x2216},   {8388, 8389, 0x221B},
    {8390, 8391, 0x2221},   {8392, 8392, 0x2224},   {8393, 8393, 0x2226},   {8394, 8395, 0x222C},
    {8396, 8400, 0x222F},   {8401, 8405, 0x2238},   {8406, 8415, 0x223E},   {8416, 8418, 0x2249},
    {8419, 8423, 0x224D},   {8424, 8436, 0x2253},   {8437, 8438, 0x2262},   {8439, 8444, 0x2268},
    {8445, 8481, 0x2270},   {8482, 8484, 0x2296},   {8485, 8495, 0x229A},   {8496, 8520, 0x22A6},
    {8521, 8602, 0x22C0},   {8603, 8935, 0x2313},   {8936, 8945, 0x246A},   {8946, 9045, 0x249C},
    {9046, 9049, 0x254C},   {9050, 9062, 0x2574},   {9063, 9065, 0x2590},   {9066, 9075, 0x2596},
    {9076, 9091, 0x25A2},   {9092, 9099, 0x25B4},   {9100, 9107, 0x25BE},   {9108, 9110, 0x25C8},
    {9111, 9112, 0x25CC},   {9113, 9130, 0x25D0},   {9131, 9161, 0x25E6},   {9162, 9163, 0x2607},
    {9164, 9217, 0x260A},   {9218, 9218, 0x2641},   {9219, 11328, 0x2643},  {11329, 11330, 0x2E82},
    {11331, 11333, 0x2E85}, {11334, 11335, 0x2E89}, {11336, 11345, 0x2E8D}, {11346, 11360, 0x2E98},
    {11361, 11362, 0x2EA8}, {11363, 11365, 0x2EAB}, {11366, 11369, 0x2EAF}, {11370, 11371, 0x2EB4},
    {11372, 11374, 0x2EB8}, {11375, 11388, 0x2EBC}, {11389, 11681, 0x2ECB}, {11682, 11685, 0x2FFC},
    {11686, 11686, 0x3004}, {11687, 11691, 0x3018}, {11692, 11693, 0x301F}, {11694, 11713, 0x302A},
    {11714, 11715, 0x303F}, {11716, 11722, 0x3094}, {11723, 11724, 0x309F}, {11725, 11729, 0x30F7},
    {11730, 11735, 0x30FF}, {11736, 11981, 0x312A}, {11982, 11988, 0x322A}, {11989, 12101, 0x3232},
    {12102, 12335, 0x32A4}, {12336, 12347, 0x3390}, {12348, 12349, 0x339F}, {12350, 12383, 0x33A2},
    {12384, 12392, 0x33C5}, {12393, 12394, 0x33CF}, {12395, 12396, 0x33D3}, {12397, 12509, 0x33D6},
    {12510, 12552, 0x3448}, {12553, 12850, 0x3474}, {12851, 12961, 0x359F}, {12962, 12972, 0x360F},
    {12973, 13737, 0x361B}, {13738, 13822, 0x3919}, {13823, 13918, 0x396F}, {13919, 13932, 0x39D1},
    {13933, 14079, 0x39E0}, {14080, 14297, 0x3A74}, {14298, 14584, 0x3B4F}, {14585, 14697, 0x3C6F},
    {14698, 15582, 0x3CE1}, {15583, 15846, 0x4057}, {15847, 16317, 0x4160}, {16318, 16433, 0x4338},
    {16434, 16437, 0x43AD}, {16438, 16480, 0x43B2}, {16481, 16728, 0x43DE}, {16729, 17101, 0x44D7},
    {17102, 17121, 0x464D}, {17122, 17314, 0x4662}, {17315, 17319, 0x4724}, {17320, 17401, 0x472A},
    {17402, 17417, 0x477D}, {17418, 17858, 0x478E}, {17859, 17908, 0x4948}, {17909, 17910, 0x497B},
    {17911, 17914, 0x497E}, {17915, 17915, 0x4984}, {17916, 17935, 0x4987}, {17936, 17938, 0x499C},
    {17939, 17960, 0x49A0}, {17961, 18663, 0x49B8}, {18664, 18702, 0x4C78}, {18703, 18813, 0x4CA4},
    {18814, 18961, 0x4D1A}, {18962, 19042, 0x4DAF}, {19043, 19056, 0x9FA6}, {19065, 33468, 0x9FBC},
    {33469, 33469, 0xE76C}, {33470, 33470, 0xE7C8}, {33471, 33483, 0xE7E7}, {33484, 33484, 0xE815},
    {33485, 33489, 0xE819}, {33490, 33496, 0xE81F}, {33497, 33500, 0xE827}, {33501, 33504, 0xE82D},
    {33505, 33512, 0xE833}, {33513, 33519, 0xE83C}, {33520, 33535, 0xE844}, {33536, 33549, 0xE856},
    {33550, 37844, 0xE865}, {37845, 37920, 0xF92D}, {37921, 37947, 0xF97A}, {37948, 38028, 0xF996},
    {38029, 38037, 0xF9E8}, {38038, 38063, 0xF9F2}, {38064, 38064, 0xFA10}, {38065, 38065, 0xFA12},
    {38066, 38068, 0xFA15}, {38069, 38074, 0xFA19}, {38075, 38075, 0xFA22}, {38076, 38077, 0xFA25},
    {38078, 39075, 0xFA2A}, {39086, 39107, 0xFE1A}, {39108, 39108, 0xFE32}, {39109, 39112, 0xFE45},
    {39113, 39113, 0xFE53}, {39114, 39114, 0xFE58}, {39115, 39115, 0xFE67}, {39116, 39264, 0xFE6C},
    {39265, 39393, 0xFF5F}, {39394, 39419, 0xFFE6},
});

// The index of 0x90 0x30 0x81 0x30, the sequence of U+10000.
constexpr std::uint32_t kSupplementaryStart = 189000;

}  // namespace

std::optional<char32_t> gb18030_four_byte(std::string_view four) {
    if (four.size() != 4) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(four[i]); };
    if (b(0) < 0x81 || b(0) > 0xFE || b(1) < 0x30 || b(1) > 0x39 || b(2) < 0x81 || b(2) > 0xFE || b(3) < 0x30 ||
        b(3) > 0x39)
        return std::nullopt;
    const std::uint32_t index =
        (b(0) - 0x81u) * 12600u + (b(1) - 0x30u) * 1260u + (b(2) - 0x81u) * 10u + (b(3) - 0x30u);
    if (index >= kSupplementaryStart) {
        const std::uint32_t cp = 0x10000u + (index - kSupplementaryStart);
        if (cp > 0x10FFFF) return std::nullopt;
        return static_cast<char32_t>(cp);
    }
    // The last run that starts at or before the index, if the index is in it.
    const auto after = std::upper_bound(kBmpRuns.begin(), kBmpRuns.end(), index,
                                        [](std::uint32_t i, const FourByteRun& run) { return i < run.first; });
    if (after == kBmpRuns.begin()) return std::nullopt;
    const FourByteRun& run = *(after - 1);
    if (index > run.last) return std::nullopt;
    return static_cast<char32_t>(run.code_point + (index - run.first));
}

#ifdef _WIN32

namespace {

constexpr UINT kGb18030CodePage = 54936;
constexpr UINT kGbkCodePage = 936;

// The two-byte sequences that GB18030 reads otherwise than code page 936
// does (which has them as private-use characters, or not at all), with the
// code points glibc's converter gives them.
struct TwoByte {
    std::uint16_t bytes;
    char32_t code_point;
};
constexpr std::array kTwoByteOverrides = std::to_array<TwoByte>({
    {0xA2E3, 0x20AC},  {0xA6D9, 0xFE10}, {0xA6DA, 0xFE12}, {0xA6DB, 0xFE11},  {0xA6DC, 0xFE13},  {0xA6DD, 0xFE14},
    {0xA6DE, 0xFE15},  {0xA6DF, 0xFE16}, {0xA6EC, 0xFE17}, {0xA6ED, 0xFE18},  {0xA6F3, 0xFE19},  {0xA8BC, 0x1E3F},
    {0xA8BF, 0x01F9},  {0xA989, 0x303E}, {0xA98A, 0x2FF0}, {0xA98B, 0x2FF1},  {0xA98C, 0x2FF2},  {0xA98D, 0x2FF3},
    {0xA98E, 0x2FF4},  {0xA98F, 0x2FF5}, {0xA990, 0x2FF6}, {0xA991, 0x2FF7},  {0xA992, 0x2FF8},  {0xA993, 0x2FF9},
    {0xA994, 0x2FFA},  {0xA995, 0x2FFB}, {0xFE50, 0x2E81}, {0xFE51, 0x20087}, {0xFE52, 0x20089}, {0xFE53, 0x200CC},
    {0xFE54, 0x2E84},  {0xFE55, 0x3473}, {0xFE56, 0x3447}, {0xFE57, 0x2E88},  {0xFE58, 0x2E8B},  {0xFE59, 0x9FB4},
    {0xFE5A, 0x359E},  {0xFE5B, 0x361A}, {0xFE5C, 0x360E}, {0xFE5D, 0x2E8C},  {0xFE5E, 0x2E97},  {0xFE5F, 0x396E},
    {0xFE60, 0x3918},  {0xFE61, 0x9FB5}, {0xFE62, 0x39CF}, {0xFE63, 0x39DF},  {0xFE64, 0x3A73},  {0xFE65, 0x39D0},
    {0xFE66, 0x9FB6},  {0xFE67, 0x9FB7}, {0xFE68, 0x3B4E}, {0xFE69, 0x3C6E},  {0xFE6A, 0x3CE0},  {0xFE6B, 0x2EA7},
    {0xFE6C, 0x215D7}, {0xFE6D, 0x9FB8}, {0xFE6E, 0x2EAA}, {0xFE6F, 0x4056},  {0xFE70, 0x415F},  {0xFE71, 0x2EAE},
    {0xFE72, 0x4337},  {0xFE73, 0x2EB3}, {0xFE74, 0x2EB6}, {0xFE75, 0x2EB7},  {0xFE76, 0x2298F}, {0xFE77, 0x43B1},
    {0xFE78, 0x43AC},  {0xFE79, 0x2EBB}, {0xFE7A, 0x43DD}, {0xFE7B, 0x44D6},  {0xFE7C, 0x4661},  {0xFE7D, 0x464C},
    {0xFE7E, 0x9FB9},  {0xFE80, 0x4723}, {0xFE81, 0x4729}, {0xFE82, 0x477C},  {0xFE83, 0x478D},  {0xFE84, 0x2ECA},
    {0xFE85, 0x4947},  {0xFE86, 0x497A}, {0xFE87, 0x497D}, {0xFE88, 0x4982},  {0xFE89, 0x4983},  {0xFE8A, 0x4985},
    {0xFE8B, 0x4986},  {0xFE8C, 0x499F}, {0xFE8D, 0x499B}, {0xFE8E, 0x49B7},  {0xFE8F, 0x49B6},  {0xFE90, 0x9FBA},
    {0xFE91, 0x241FE}, {0xFE92, 0x4CA3}, {0xFE93, 0x4C9F}, {0xFE94, 0x4CA0},  {0xFE95, 0x4CA1},  {0xFE96, 0x4C77},
    {0xFE97, 0x4CA2},  {0xFE98, 0x4D13}, {0xFE99, 0x4D14}, {0xFE9A, 0x4D15},  {0xFE9B, 0x4D16},  {0xFE9C, 0x4D17},
    {0xFE9D, 0x4D18},  {0xFE9E, 0x4D19}, {0xFE9F, 0x4DAE}, {0xFEA0, 0x9FBB},
});

std::optional<char32_t> two_byte_override(unsigned char lead, unsigned char trail) {
    const std::uint16_t bytes = static_cast<std::uint16_t>(lead << 8 | trail);
    const auto at = std::lower_bound(kTwoByteOverrides.begin(), kTwoByteOverrides.end(), bytes,
                                     [](const TwoByte& t, std::uint16_t b) { return t.bytes < b; });
    if (at == kTwoByteOverrides.end() || at->bytes != bytes) return std::nullopt;
    return at->code_point;
}

void append_code_point(char32_t cp, std::wstring& wide) {
    if (cp > 0xFFFF) {
        const char32_t v = cp - 0x10000;
        wide.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
        wide.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
        wide.push_back(static_cast<wchar_t>(cp));
    }
}

std::optional<std::string> utf8_of(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    const int out_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (out_size <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(out_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), out_size, nullptr, nullptr);
    return out;
}

// Bytes of a code page to UTF-16, appended; false when any is not the code page's.
bool append_wide(UINT code_page, std::string_view bytes, std::wstring& wide) {
    if (bytes.empty()) return true;
    const int in_size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in_size, nullptr, 0);
    if (n <= 0) return false;
    const std::size_t at = wide.size();
    wide.resize(at + static_cast<std::size_t>(n));
    MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in_size, wide.data() + at, n);
    return true;
}

// Without code page 54936 (Wine 8 has none): the one- and two-byte sequences
// are GBK's, read through code page 936 a run at a time but for the few that
// GB18030 reads otherwise, and the four-byte ones are looked up in the ranges. The sequences' shape is checked here, so
// that code page 936's own extras (0x80 as the euro sign) are not taken.
std::optional<std::string> by_parts(std::string_view bytes) {
    std::wstring wide;
    std::size_t run = 0;  // where the run of one- and two-byte sequences not yet converted starts
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
        if (b(i) < 0x80) {
            ++i;
            continue;
        }
        if (b(i) == 0x80 || b(i) == 0xFF || i + 1 >= bytes.size()) return std::nullopt;
        const unsigned char second = b(i + 1);
        if (second >= 0x30 && second <= 0x39) {
            const std::optional<char32_t> cp = gb18030_four_byte(bytes.substr(i, 4));
            if (!cp || !append_wide(kGbkCodePage, bytes.substr(run, i - run), wide)) return std::nullopt;
            append_code_point(*cp, wide);
            i += 4;
            run = i;
            continue;
        }
        if (second < 0x40 || second == 0x7F || second == 0xFF) return std::nullopt;
        if (const std::optional<char32_t> cp = two_byte_override(b(i), second)) {
            if (!append_wide(kGbkCodePage, bytes.substr(run, i - run), wide)) return std::nullopt;
            append_code_point(*cp, wide);
            run = i + 2;
        }
        i += 2;
    }
    if (!append_wide(kGbkCodePage, bytes.substr(run), wide)) return std::nullopt;
    return utf8_of(wide);
}

}  // namespace

std::optional<std::string> gb18030_to_utf8(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    if (!IsValidCodePage(kGb18030CodePage)) return by_parts(bytes);
    std::wstring wide;
    if (!append_wide(kGb18030CodePage, bytes, wide)) return std::nullopt;
    return utf8_of(wide);
}

#else

namespace {

struct IconvClose {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvPtr = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

}  // namespace

std::optional<std::string> gb18030_to_utf8(std::string_view bytes) {
    const iconv_t opened = iconv_open("UTF-8", "GB18030");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is how iconv_open says it failed
    if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    IconvPtr cd(opened);
    // A GB18030 character is one to four bytes and its UTF-8 form at most
    // four: twice the input (plus a little) always holds the output.
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* to = out.data();
    std::size_t out_left = out.size();
    while (in_left > 0) {
        if (iconv(cd.get(), &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1)) {
            if (errno != E2BIG) return std::nullopt;  // EILSEQ: undefined bytes; EINVAL: cut off at the end
            const std::size_t used = static_cast<std::size_t>(to - out.data());
            out.resize(out.size() * 2);
            to = out.data() + used;
            out_left = out.size() - used;
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
    return out;
}

#endif

}  // namespace platform
