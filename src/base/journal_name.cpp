#include "base/journal_name.h"

#include <algorithm>
#include <cstddef>

#include "text/ascii.h"

namespace base {

namespace {

constexpr std::string_view kMask = "***";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii::to_lower(text[i]) != prefix[i]) return false;
    return true;
}

std::size_t scheme_length(std::string_view setting) {
    for (std::string_view scheme : {"postgresql://", "postgres://"})
        if (starts_with_ignoring_case(setting, scheme)) return scheme.size();
    return 0;
}

// A span of the setting: where a password starts, and how long it is.
struct Span {
    std::size_t at;
    std::size_t size;
};

// In a URI: the password of the user part (between the first ':' and the
// last '@' before the query; a password holding an unencoded '@' or '/' is
// still covered whole), and the value of each "password" query parameter.
std::vector<Span> uri_passwords(std::string_view uri) {
    std::vector<Span> found;
    const std::size_t start = scheme_length(uri);
    const std::size_t query = std::min(uri.find('?', start), uri.size());
    const std::size_t at = uri.substr(0, query).rfind('@');
    if (at != std::string_view::npos && at >= start) {
        const std::size_t colon = uri.substr(0, at).find(':', start);
        if (colon != std::string_view::npos) found.push_back({colon + 1, at - colon - 1});
    }
    std::size_t param = query;
    while (param < uri.size()) {
        const std::size_t begin = param + 1;
        const std::size_t end = std::min(uri.find_first_of("&#", begin), uri.size());
        const std::string_view pair = uri.substr(begin, end - begin);
        const std::size_t eq = pair.find('=');
        if (eq == 8 && starts_with_ignoring_case(pair, "password"))
            found.push_back({begin + eq + 1, pair.size() - eq - 1});
        if (end >= uri.size() || uri[end] == '#') break;
        param = end;
    }
    return found;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// In a key=value string: the value of each "password" key (a word of its
// own, spaces allowed around '='), quoted ('...' with \' and \\ inside) or
// up to the next space.
std::vector<Span> keyword_passwords(std::string_view text) {
    std::vector<Span> found;
    constexpr std::string_view kKey = "password";
    for (std::size_t i = 0; i + kKey.size() <= text.size(); ++i) {
        if (i > 0 && !is_space(text[i - 1])) continue;
        if (!starts_with_ignoring_case(text.substr(i), kKey)) continue;
        std::size_t p = i + kKey.size();
        while (p < text.size() && is_space(text[p])) ++p;
        if (p >= text.size() || text[p] != '=') continue;
        ++p;
        while (p < text.size() && is_space(text[p])) ++p;
        std::size_t end = p;
        if (end < text.size() && text[end] == '\'') {
            ++end;
            while (end < text.size() && text[end] != '\'') end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
            if (end < text.size()) ++end;  // the closing quote
        } else {
            while (end < text.size() && !is_space(text[end])) ++end;
        }
        found.push_back({p, end - p});
        i = end;
    }
    return found;
}

std::vector<Span> passwords(std::string_view setting) {
    return is_postgres_uri(setting) ? uri_passwords(setting) : keyword_passwords(setting);
}

}  // namespace

bool is_postgres_uri(std::string_view setting) { return scheme_length(setting) != 0; }

std::string shown_journal(std::string_view setting) {
    std::string shown;
    std::size_t from = 0;
    for (const Span& s : passwords(setting)) {
        shown.append(setting.substr(from, s.at - from));
        shown.append(kMask);
        from = s.at + s.size;
    }
    shown.append(setting.substr(from));
    return shown;
}

std::vector<std::string> journal_passwords(std::string_view setting) {
    std::vector<std::string> found;
    for (const Span& s : passwords(setting))
        if (s.size > 0) found.emplace_back(setting.substr(s.at, s.size));
    return found;
}

std::string without_passwords(std::string text, std::string_view setting) {
    for (const std::string& secret : journal_passwords(setting))
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
            text.replace(at, secret.size(), kMask);
    return text;
}

}  // namespace base
