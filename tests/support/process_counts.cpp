#include "support/process_counts.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <vector>
#else
#include <filesystem>
#endif

namespace support {

#ifdef _WIN32

namespace {

// NtQuerySystemInformation's list of every handle in the system
// (SystemExtendedHandleInformation), as ntdll lays it out.
struct HandleEntry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

// This process's entries in the system's handle list; -1 when it cannot be read.
int handlesInSystemList() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return -1;
    auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    std::vector<std::uint64_t> buf(1 << 16);  // 8-byte aligned; grown until the list fits
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const ULONG size = static_cast<ULONG>(buf.size() * sizeof buf[0]);
        const LONG status = query(kSystemExtendedHandleInformation, buf.data(), size, &needed);
        if (status == kInfoLengthMismatch) {
            buf.resize(std::max<std::size_t>(buf.size() * 2, needed / sizeof buf[0] + 4096));
            continue;
        }
        if (status < 0) return -1;
        const auto* list = reinterpret_cast<const HandleList*>(buf.data());
        const ULONG_PTR self = GetCurrentProcessId();
        int n = 0;
        for (ULONG_PTR i = 0; i < list->count; ++i)
            if (list->entries[i].process_id == self) ++n;
        return n;
    }
    return -1;
}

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

int openHandles() {
    // Wine 8's GetProcessHandleCount reports none at all; its system handle
    // list has this process's handles, sockets among them.
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return static_cast<int>(n);
    return handlesInSystemList();
}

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

namespace {

int entriesIn(const char* dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

int openHandles() { return entriesIn("/proc/self/fd"); }

int threadCount() { return entriesIn("/proc/self/task"); }

#endif

}  // namespace support
