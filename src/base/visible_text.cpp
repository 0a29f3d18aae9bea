#include "base/visible_text.h"

#include "base/utf8.h"

namespace utils {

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

}  // namespace

std::string visible_text(std::string_view text, InvalidBytes invalid) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (is_c0_or_del(b))
                append_byte_escape(out, b);
            else
                out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            if (invalid == InvalidBytes::escape)
                append_byte_escape(out, b);
            else
                out.push_back(static_cast<char>(b));
            ++i;
        } else if (is_c1(text, i, len)) {
            out.append("\\u00");
            const auto c = static_cast<unsigned char>(text[i + 1]);
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace utils
