#pragma once
// The content types the operating system registers for file extensions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// (".ext", "type/subtype") pairs, in order of preference (an earlier pair for
// the same extension wins). On Unix the mime.types files that are present; on
// Windows the "Content Type" values under HKEY_CLASSES_ROOT\.ext.
std::vector<std::pair<std::string, std::string>> registered_mime_types();

// Pairs from text in the mime.types format: "type ext ext ..." per line, '#'
// starting a comment.
std::vector<std::pair<std::string, std::string>> parse_mime_types(std::string_view text);

}  // namespace platform
