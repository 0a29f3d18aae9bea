#include "support/open_handles.h"

#ifdef _WIN32
#include <windows.h>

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

}  // namespace

int openHandles() {
    // Wine 8's GetProcessHandleCount reports none at all; its system handle
    // list has this process's handles, sockets among them.
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return static_cast<int>(n);
    return handlesInSystemList();
}

#else

int openHandles() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

#endif

}  // namespace support
