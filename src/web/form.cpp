#include "web/form.h"

#include <optional>

#include "base/error_log.h"
#include "text/ascii.h"

namespace web {

namespace {

// Lengths as base-128 digits, low first: one byte for anything under 128.
void put_length(std::string& out, size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

std::string_view take_text(std::string_view data, size_t& at) {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(data[at++]);
        n |= static_cast<size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
    }
    std::string_view text = data.substr(at, n);
    at += n;
    return text;
}

}  // namespace

void Form::add(std::string_view name, std::string_view value) {
    put_length(data_, name.size());
    data_.append(name);
    put_length(data_, value.size());
    data_.append(value);
}

void Form::each(const std::function<void(std::string_view, std::string_view)>& fn) const {
    size_t at = 0;
    while (at < data_.size()) {
        std::string_view name = take_text(data_, at);
        std::string_view value = take_text(data_, at);
        fn(name, value);
    }
}

std::optional<std::string_view> Form::first(std::string_view name) const {
    size_t at = 0;
    while (at < data_.size()) {
        std::string_view n = take_text(data_, at);
        std::string_view v = take_text(data_, at);
        if (n == name) return v;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> Form::get(std::string_view name) const {
    std::optional<std::vector<std::string>> out;
    each([&](std::string_view n, std::string_view v) {
        if (n != name) return;
        if (!out) out.emplace();
        out->emplace_back(v);
    });
    return out;
}

std::map<std::string, std::vector<std::string>> Form::as_map() const {
    std::map<std::string, std::vector<std::string>> out;
    each([&](std::string_view n, std::string_view v) { out[std::string(n)].emplace_back(v); });
    return out;
}

namespace {

// Decodes into `out` (cleared first); false on a malformed escape.
bool unescape_component(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= s.size()) return false;
            const int hi = ascii::hex_value(s[i + 1]);
            const int lo = ascii::hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool is_urlencoded_body(const Request& req) {
    const std::string* type = req.headers.get("Content-Type");
    if (type == nullptr) return false;
    std::string_view media = *type;
    media = ascii::trim(media.substr(0, media.find(';')));
    return ascii::iequals(media, "application/x-www-form-urlencoded");
}

}  // namespace

void parse_urlencoded(std::string_view text, Form& into) {
    std::string name, value;  // reused for every piece
    // A piece takes at most half as much again as its text ("a&" becomes three bytes).
    into.reserve_more(text.size() + text.size() / 2 + 16);
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view raw_name = piece.substr(0, eq);
        const std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (!unescape_component(raw_name, name) || !unescape_component(raw_value, value)) continue;
        into.add(name, value);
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

void warn_of_query_semicolon(const Request& req) {
    if (query_has_semicolon(req))
        base::log_error(
            "URL query contains semicolon, which is no longer a supported separator; "
            "parts of the query may be stripped when parsed");
}

}  // namespace web
