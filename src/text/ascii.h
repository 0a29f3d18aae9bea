#pragma once
// ASCII text helpers for every layer. The protocol texts we read (field
// names, media types, host names, list headers, escapes) fold and compare
// ASCII letters only, whatever the locale; other bytes stand as they are.
// This header includes nothing of ours, so platform code may use it too.
#include <cstddef>
#include <string>
#include <string_view>

namespace ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower(c);
    return out;
}

// Equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Names are mostly compared with themselves in the same case: equal bytes
    // are taken as they are, and only others are folded.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

// Without the spaces and tabs at either end.
constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The pieces of a text between separators, empty ones included ("a//b/"
// split at '/' gives "a", "", "b", ""; "" gives one empty piece):
//     ascii::Pieces lines(text, '\n');
//     for (std::string_view line; lines.next(line);) ...
class Pieces {
public:
    constexpr Pieces(std::string_view text, char separator) : rest_(text), separator_(separator) {}

    // The next piece, or false once the text is used up.
    constexpr bool next(std::string_view& piece) {
        if (done_) return false;
        const std::size_t at = rest_.find(separator_);
        piece = rest_.substr(0, at);
        if (at == std::string_view::npos) done_ = true;
        else rest_.remove_prefix(at + 1);
        return true;
    }

private:
    std::string_view rest_;
    char separator_;
    bool done_ = false;
};

// The elements of a comma-separated list, each trimmed of spaces and tabs,
// empty ones included ("a, ,b," gives "a", "", "b", ""):
//     ascii::CommaList items(list);
//     for (std::string_view item; items.next(item);) ...
class CommaList {
public:
    constexpr explicit CommaList(std::string_view list) : pieces_(list, ',') {}

    // The next element, or false once the list is used up.
    constexpr bool next(std::string_view& item) {
        if (!pieces_.next(item)) return false;
        item = trim(item);
        return true;
    }

private:
    Pieces pieces_;
};

// Whether one element of the list equals token but for ASCII case ("Connection: keep-alive, Close").
constexpr bool list_has_token(std::string_view list, std::string_view token) {
    CommaList items(list);
    for (std::string_view item; items.next(item);)
        if (iequals(item, token)) return true;
    return false;
}

}  // namespace ascii
