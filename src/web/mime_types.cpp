#include "web/mime_types.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "platform/mime_registry.h"
#include "text/ascii.h"

namespace web {

namespace {

// A type from outside must be one header-safe token pair: visible ASCII, spaces
// only inside parameters, a '/' in the first part.
bool plausible_type(std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f || c >= 0x80) return false;
    size_t semi = t.find(';');
    std::string_view main = t.substr(0, semi);
    size_t slash = main.find('/');
    return slash != std::string_view::npos && slash > 0 && slash + 1 < main.size() &&
           main.find(' ') == std::string_view::npos;
}

bool has_charset(std::string_view t) {
    std::string l = ascii::to_lower(t);
    size_t semi = l.find(';');
    return semi != std::string::npos && l.find("charset=", semi) != std::string::npos;
}

// The built-in types, which win over the system's: looked at first, with no
// copy of the extension made (most files served are among them).
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

using Table = std::unordered_map<std::string, std::string>;

Table build_table() {
    Table t;
    for (const auto& [ext, type] : kBuiltIn) t.emplace(ext, type);
    // Earlier entries win: the built-in table, then the system's in its order.
    for (auto& [ext, type] : platform::registered_mime_types()) {
        if (ext.size() < 2 || ext[0] != '.' || !plausible_type(type)) continue;
        std::string key = ascii::to_lower(ext);
        if (t.count(key)) continue;
        if (ascii::to_lower(type).rfind("text/", 0) == 0 && !has_charset(type)) type += "; charset=utf-8";
        t.emplace(std::move(key), std::move(type));
    }
    return t;
}

}  // namespace

std::string_view type_by_extension(std::string_view ext) {
    // Built once, on first use; the initialisation of a local static is thread-safe.
    static const Table table = build_table();
    if (ext.empty()) return {};
    for (const auto& [known, type] : kBuiltIn)
        if (ascii::iequals(ext, known)) return type;
    auto it = table.find(ascii::to_lower(ext));  // a short extension stays in the string's own bytes
    return it == table.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace web
