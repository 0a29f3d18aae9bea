#include "gomod/amount_text.h"

namespace gomod {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text with full-width digits (U+FF10..U+FF19), full stop (U+FF0E) and
// comma (U+FF0C) made ASCII; other bytes as they are.
std::string from_full_width(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // U+FF0C..U+FF19 are EF BC 8C..EF BC 99 in UTF-8.
        if (i + 2 < text.size() && text[i] == '\xEF' && text[i + 1] == '\xBC') {
            const unsigned char third = static_cast<unsigned char>(text[i + 2]);
            if (third >= 0x90 && third <= 0x99) {
                out += static_cast<char>('0' + (third - 0x90));
                i += 2;
                continue;
            }
            if (third == 0x8E || third == 0x8C) {
                out += third == 0x8E ? '.' : ',';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string_view trimmed(std::string_view t) {
    constexpr std::string_view kSpace = " \t\r\n";
    const size_t first = t.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return t.substr(first, t.find_last_not_of(kSpace) - first + 1);
}

// "1,234,567" with groups of three after a first group of one to three digits.
bool grouped_whole(std::string_view whole) {
    const size_t first = whole.find(',');
    if (first == std::string_view::npos || first == 0 || first > 3) return false;
    for (size_t i = 0; i < whole.size(); ++i) {
        const bool comma_place = i >= first && (i - first) % 4 == 0;
        if (comma_place ? whole[i] != ',' : !is_digit(whole[i])) return false;
    }
    return (whole.size() - first) % 4 == 0;
}

// Digits, then optionally "." and digits (none too).
bool plain_decimal(std::string_view t) {
    const size_t dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    if (whole.empty()) return false;
    for (char c : whole)
        if (!is_digit(c)) return false;
    if (dot == std::string_view::npos) return true;
    for (char c : t.substr(dot + 1))
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace

std::optional<std::string> PlainAmount(std::string_view text) {
    std::string t(trimmed(from_full_width(text)));
    const size_t dot = t.find('.');
    if (grouped_whole(std::string_view(t).substr(0, dot))) {
        std::string whole;
        for (char c : t.substr(0, dot))
            if (c != ',') whole += c;
        t = whole + (dot == std::string::npos ? "" : t.substr(dot));
    }
    if (!plain_decimal(t)) return std::nullopt;
    return t;
}

std::optional<std::string> NormalisedAmount(std::string_view text) {
    std::optional<std::string> plain = PlainAmount(text);
    if (!plain) return std::nullopt;
    const size_t dot = plain->find('.');
    std::string whole = plain->substr(0, dot);
    std::string cents = dot == std::string::npos ? "" : plain->substr(dot + 1);
    if (cents.size() > 2) return std::nullopt;
    const size_t nonzero = whole.find_first_not_of('0');
    whole = nonzero == std::string::npos ? "0" : whole.substr(nonzero);
    cents.resize(2, '0');
    return whole + "." + cents;
}

}  // namespace gomod
