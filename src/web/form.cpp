#include "web/form.h"

#include <optional>

#include "web/fields.h"

namespace web {

const std::vector<std::string>* Form::get(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hex_digit(s[i + 1]);
            const int lo = hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_urlencoded_body(const Request& req) {
    const std::string* type = req.headers.get("Content-Type");
    if (type == nullptr) return false;
    std::string_view media = *type;
    media = trim(media.substr(0, media.find(';')));
    return iequals(media, "application/x-www-form-urlencoded");
}

}  // namespace

void parse_urlencoded(std::string_view text, Form& into) {
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view raw_name = piece.substr(0, eq);
        const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        std::optional<std::string> name = unescape_component(raw_name);
        if (!name) continue;
        std::optional<std::string> value = unescape_component(raw_value);
        if (!value) continue;
        auto it = into.values.find(*name);
        if (it == into.values.end()) it = into.values.emplace(std::move(*name), std::vector<std::string>{}).first;
        it->second.push_back(std::move(*value));
    }
}

Form parse_form(const Request& req) {
    Form form;
    const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (body_method && req.body_complete && is_urlencoded_body(req)) parse_urlencoded(req.body, form);
    parse_urlencoded(req.raw_query, form);
    return form;
}

bool query_has_semicolon(const Request& req) { return req.raw_query.find(';') != std::string::npos; }

}  // namespace web
