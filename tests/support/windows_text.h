#pragma once
// UTF-8 to the UTF-16 the Windows calls take (Windows builds only).
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace support {

inline std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace support
#endif
