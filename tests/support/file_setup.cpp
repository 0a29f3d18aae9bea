#include "support/file_setup.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace support {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

std::string lastError(const std::string& step) {
    return step + ": " + std::system_category().message(static_cast<int>(GetLastError()));
}

}  // namespace

std::string setModifiedTime(const fs::path& p, long long sec, long nsec) {
    // Backup semantics open directories too; the C runtime's utime does not.
    HANDLE h =
        CreateFileW(p.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open " + p.string());
    // 100-ns intervals since 1601.
    ULARGE_INTEGER v;
    v.QuadPart = static_cast<unsigned long long>(sec + 11644473600LL) * 10000000ULL +
                 static_cast<unsigned long long>(nsec / 100);
    FILETIME ft;
    ft.dwLowDateTime = v.LowPart;
    ft.dwHighDateTime = v.HighPart;
    std::string err;
    if (!SetFileTime(h, nullptr, &ft, &ft)) err = lastError("SetFileTime " + p.string());
    CloseHandle(h);
    return err;
}

std::string makeSymlink(const fs::path& target, const fs::path& link, bool directory) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    const std::wstring to = fs::path(target).make_preferred().wstring();
    if (!CreateSymbolicLinkW(link.wstring().c_str(), to.c_str(), flags))
        return lastError("CreateSymbolicLinkW " + link.string());
    const DWORD attrs = GetFileAttributesW(link.wstring().c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return "CreateSymbolicLinkW reported success, but no link stands at " + link.string();
    return "";
}

void removeSymlink(const fs::path& link, bool directory) {
    if (directory) RemoveDirectoryW(link.wstring().c_str());
    else DeleteFileW(link.wstring().c_str());
}

std::string denyReading(const fs::path& p) {
    // Protected (nothing inherited): Everyone is denied the file's data and
    // allowed the rest, deleting included.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(D;;0x0001;;;WD)(A;;FA;;;WD)", SDDL_REVISION_1, &sd,
                                                              nullptr))
        return lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    std::string err;
    if (!SetFileSecurityW(p.wstring().c_str(), DACL_SECURITY_INFORMATION, sd))
        err = lastError("SetFileSecurityW " + p.string());
    LocalFree(sd);
    return err;
}

ExclusiveHandle::ExclusiveHandle(const fs::path& p) {
    HANDLE h =
        CreateFileW(p.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) error_ = lastError("open " + p.string());
    else handle_ = h;
}

ExclusiveHandle::~ExclusiveHandle() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

#else  // POSIX

std::string setModifiedTime(const fs::path& p, long long sec, long nsec) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
    ts[0].tv_nsec = ts[1].tv_nsec = nsec;
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0)
        return "utimensat " + p.string() + ": " + std::generic_category().message(errno);
    return "";
}

std::string makeSymlink(const fs::path& target, const fs::path& link, bool directory) {
    std::error_code ec;
    if (directory) fs::create_directory_symlink(target, link, ec);
    else fs::create_symlink(target, link, ec);
    return ec ? "symlink " + link.string() + ": " + ec.message() : "";
}

void removeSymlink(const fs::path& link, bool) {
    std::error_code ec;
    fs::remove(link, ec);
}

std::string denyReading(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::none, ec);
    return ec ? "chmod " + p.string() + ": " + ec.message() : "";
}

#endif

}  // namespace support
