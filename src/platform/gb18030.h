#pragma once
// GB18030, the Chinese national encoding (what Excel on a Chinese Windows
// saves a CSV in), decoded to UTF-8: through iconv on POSIX systems and
// through code page 54936 on Windows.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The text in UTF-8, or nullopt when the bytes are not well-formed GB18030
// (a byte sequence the encoding does not define, or one cut off at the end).
std::optional<std::string> gb18030_to_utf8(std::string_view bytes);

}  // namespace platform
