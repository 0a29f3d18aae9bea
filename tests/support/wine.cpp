#include "support/wine.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace support {

namespace {

using WineGetVersion = const char* (*)();

WineGetVersion wineGetVersion() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return reinterpret_cast<WineGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
#else
    return nullptr;
#endif
}

}  // namespace

bool runningUnderWine() { return wineGetVersion() != nullptr; }

std::string wineVersion() {
    WineGetVersion f = wineGetVersion();
    return f != nullptr ? std::string("Wine ") + f() : std::string();
}

}  // namespace support
