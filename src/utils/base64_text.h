#pragma once
// Base64 text of bytes for callers above the toolkit, who see nothing of
// its crypto folder (the history shows a raw answer's bytes so).
#include <string>
#include <string_view>

namespace utils {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Text(std::string_view bytes);

}  // namespace utils
