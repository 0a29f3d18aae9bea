#include "web/url.h"

#include "text/ascii.h"

namespace web {

namespace {

bool unreserved(char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool keep_in_path(char c) {
    if (unreserved(c)) return true;
    switch (c) {
        case '/':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@': return true;
        default: return false;
    }
}

// %XX (upper-case hex) for every byte that keep() refuses.
std::string percent_escape(std::string_view s, bool (*keep)(char)) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (keep(c)) {
            out.push_back(c);
        } else {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(ascii::kHexUpper[b >> 4]);
            out.push_back(ascii::kHexUpper[b & 15]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> unescape_path(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = ascii::hex_value(raw[i + 1]), lo = ascii::hex_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string escape_path(std::string_view path) { return percent_escape(path, keep_in_path); }

std::string escape_segment(std::string_view name) { return percent_escape(name, unreserved); }

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace web
