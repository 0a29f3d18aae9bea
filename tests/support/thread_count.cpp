#include "support/thread_count.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#endif

namespace support {

#ifdef _WIN32

namespace {

// ntdll's image, where the system's pool threads start.
struct ModuleRange {
    const char* begin = nullptr;
    const char* end = nullptr;
};

ModuleRange ntdllRange() {
    ModuleRange r;
    const auto* base = reinterpret_cast<const char*>(GetModuleHandleW(L"ntdll.dll"));
    if (base == nullptr) return r;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    r.begin = base;
    r.end = base + nt->OptionalHeader.SizeOfImage;
    return r;
}

// Where a thread started, through ntdll's thread query (class 9); null when
// the system does not say.
const char* startAddress(DWORD threadId) {
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (query == nullptr) return nullptr;
    HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (t == nullptr) return nullptr;
    void* start = nullptr;
    const LONG status = query(t, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr);
    CloseHandle(t);
    return status == 0 ? static_cast<const char*>(start) : nullptr;
}

}  // namespace

int threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    const ModuleRange ntdll = ntdllRange();
    int n = 0;
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
        if (e.th32OwnerProcessID != self) continue;
        const char* start = startAddress(e.th32ThreadID);
        if (start != nullptr && start >= ntdll.begin && start < ntdll.end) continue;  // the system's pool
        ++n;
    }
    CloseHandle(snap);
    return n;
}

#else

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

#endif

}  // namespace support
