#include "base/visible_text.h"

#include "base/utf8.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char b) {
    switch (b) {
        case '\t': out.append("\\t"); return;
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        default: break;
    }
    out.append("\\x");
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
}

bool is_c0_or_del(unsigned char b) { return b < 0x20 || b == 0x7F; }

// U+0080 to U+009F, written C2 80 to C2 9F.
bool is_c1(std::string_view text, std::size_t pos, std::size_t len) {
    return len == 2 && static_cast<unsigned char>(text[pos]) == 0xC2 &&
           static_cast<unsigned char>(text[pos + 1]) <= 0x9F;
}

// Unicode's format characters (general category Cf, Unicode 15): invisible,
// and the bidirectional ones among them reorder what follows on the line, so
// "\u202e00.0001" would read as "1000.00".
constexpr char32_t kFormat[][2] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format(char32_t c) {
    for (const auto& r : kFormat)
        if (c >= r[0] && c <= r[1]) return true;
    return false;
}

// The code point of a well-formed sequence of 2 to 4 bytes.
char32_t code_point(std::string_view text, std::size_t pos, std::size_t len) {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
    if (len == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (len == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// "\u202e", or "\U000e0001" past the Basic Multilingual Plane.
void append_code_point_escape(std::string& out, char32_t c) {
    const int digits = c > 0xFFFF ? 8 : 4;
    out.append(c > 0xFFFF ? "\\U" : "\\u");
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

}  // namespace

std::string visible_text(std::string_view text, InvalidBytes invalid) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (is_c0_or_del(b)) append_byte_escape(out, b);
            else out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            if (invalid == InvalidBytes::escape) append_byte_escape(out, b);
            else out.push_back(static_cast<char>(b));
            ++i;
        } else if (is_c1(text, i, len) || is_format(code_point(text, i, len))) {
            append_code_point_escape(out, code_point(text, i, len));
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace base
