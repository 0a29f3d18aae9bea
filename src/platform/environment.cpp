// Environment variables as UTF-8 text. Windows keeps the environment in
// UTF-16 and getenv gives it in the ANSI code page, in which a desk named in
// Chinese would not be UTF-8: the wide variable is read there instead.
#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <optional>

#include "platform/wide_text.h"
#endif

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace platform {

std::string environment_text(const char* name) {
#ifdef _WIN32
    const std::optional<std::wstring> wide = wide_name(name);
    const wchar_t* v = wide ? _wgetenv(wide->c_str()) : nullptr;
    if (v == nullptr || v[0] == L'\0') return "";
    const int n = static_cast<int>(std::wcslen(v));
    const int size = WideCharToMultiByte(CP_UTF8, 0, v, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, v, n, out.data(), size, nullptr, nullptr);
    return out;
#else
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
#endif
}

}  // namespace platform
