#pragma once
// Content type of an answer inferred from its first bytes (WHATWG MIME Sniffing).
#include <string_view>

namespace web {

// Looks at no more than the first 512 bytes of data. Always returns a type;
// text types carry "; charset=utf-8" (or the charset of a byte-order mark).
std::string_view sniff_content_type(std::string_view data);

}  // namespace web
