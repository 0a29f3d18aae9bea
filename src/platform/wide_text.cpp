#include "platform/wide_text.h"

#ifdef _WIN32
#include <windows.h>

namespace platform {

namespace {

std::optional<std::wstring> convert(std::string_view s, DWORD flags) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace

std::optional<std::wstring> wide_name(std::string_view utf8) { return convert(utf8, MB_ERR_INVALID_CHARS); }

std::wstring wide_text(std::string_view utf8) { return convert(utf8, 0).value_or(std::wstring()); }

}  // namespace platform
#endif
