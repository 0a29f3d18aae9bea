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

// The code point of one four-byte GB18030 sequence, or nullopt when the
// bytes are not one the encoding defines. The four-byte sequences map to
// Unicode by ranges (the encoding's own table for the Basic Multilingual
// Plane, one straight run for the planes above it): this is that table, as
// glibc's converter reads it, for a Windows whose code page 54936 is missing.
std::optional<char32_t> gb18030_four_byte(std::string_view four);

}  // namespace platform
