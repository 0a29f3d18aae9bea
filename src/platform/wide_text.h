#pragma once
// UTF-8 to the UTF-16 that Windows' calls take (Windows builds only).
#ifdef _WIN32
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A path or name: nullopt when the bytes are not UTF-8 (no file can have
// such a name).
std::optional<std::wstring> wide_name(std::string_view utf8);

// Text to show or pass on: bytes that are not UTF-8 become U+FFFD.
std::wstring wide_text(std::string_view utf8);

}  // namespace platform
#endif
