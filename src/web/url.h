#pragma once
// Percent-encoding of request paths and file names, and the one HTML escaper
// for the short bodies the server writes itself (redirects, directory listings).
#include <optional>
#include <string>
#include <string_view>

namespace web {

// Decodes %XX escapes in a path ('+' stays '+'); nullopt for a malformed escape.
std::optional<std::string> unescape_path(std::string_view raw);

// Escapes a decoded path so that it can stand in a Location header or href.
std::string escape_path(std::string_view path);

// Escapes one path segment (a file name) for a relative reference: all but
// letters, digits and "-._~". Escaping ':' as well keeps "a:b" from reading
// as a scheme, and '&' needs no HTML escape then.
std::string escape_segment(std::string_view name);

// Escapes <, >, &, ' and " for HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace web
