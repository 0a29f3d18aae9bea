#pragma once
// Percent-encoding of request paths and HTML escaping for the short bodies the
// server writes itself.
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Decodes %XX escapes in a path ('+' stays '+'); nullopt for a malformed escape.
std::optional<std::string> unescape_path(std::string_view raw);

// Escapes a decoded path so that it can stand in a Location header or href.
std::string escape_path(std::string_view path);

// Escapes <, >, &, ' and " for HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace web
