#pragma once
// Content type of an answer inferred from its first bytes (WHATWG MIME Sniffing).
#include <cstddef>
#include <string_view>

namespace web {

// How many leading bytes the sniffer looks at; a reader need fetch no more.
inline constexpr std::size_t kSniffLength = 512;

// Looks at no more than the first kSniffLength (512) bytes of data. Always returns a type;
// text types carry "; charset=utf-8" (or the charset of a byte-order mark).
std::string_view sniff_content_type(std::string_view data);

}  // namespace web
