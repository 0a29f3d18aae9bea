#include "support/open_handles.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#endif

namespace support {

int openHandles() {
#ifdef _WIN32
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
    return static_cast<int>(n);
#else
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
#endif
}

}  // namespace support
