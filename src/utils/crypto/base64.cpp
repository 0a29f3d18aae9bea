#include "utils/crypto/base64.h"

#include <array>
#include <cstdint>

namespace utils {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kDecode = makeDecodeTable();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

std::string illegalAt(std::size_t offset) { return "illegal base64 data at input byte " + std::to_string(offset); }

// Appends the bytes of one group of `count` sextets (2, 3 or 4).
void emitGroup(std::string& out, const std::uint8_t (&s)[4], int count) {
    std::uint32_t v = (std::uint32_t{s[0]} << 18) | (std::uint32_t{s[1]} << 12) | (std::uint32_t{s[2]} << 6) | s[3];
    out.push_back(static_cast<char>(v >> 16));
    if (count >= 3) out.push_back(static_cast<char>(v >> 8));
    if (count == 4) out.push_back(static_cast<char>(v));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

base::TextResult Base64Decode(std::string_view text) {
    base::TextResult r;
    r.value.reserve(text.size() / 4 * 3);
    std::uint8_t group[4] = {0, 0, 0, 0};
    int filled = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();

    auto skipBreaks = [&] {
        while (i < n && isLineBreak(text[i])) ++i;
    };

    while (true) {
        skipBreaks();
        if (i == n) {
            // Ending inside a group means its padding is missing.
            if (filled != 0) r.err = illegalAt(n);
            return r;
        }
        char c = text[i];
        std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v != kInvalid) {
            group[filled++] = v;
            ++i;
            if (filled == 4) {
                emitGroup(r.value, group, 4);
                filled = 0;
                group[0] = group[1] = group[2] = group[3] = 0;
            }
            continue;
        }
        if (c != '=' || filled < 2) {
            // A foreign byte, or padding where at least two sextets are due.
            r.err = illegalAt(i);
            return r;
        }
        // Padding: "xx==" or "xxx=".
        const int sextets = filled;
        ++i;
        if (sextets == 2) {
            skipBreaks();
            if (i == n) {
                r.err = illegalAt(n);
                return r;
            }
            if (text[i] != '=') {
                r.err = illegalAt(i);
                return r;
            }
            ++i;
        }
        emitGroup(r.value, group, sextets);
        // Padding ends the text: only line breaks may follow.
        skipBreaks();
        if (i < n) r.err = illegalAt(i);
        return r;
    }
}

}  // namespace utils
