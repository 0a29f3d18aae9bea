#include "platform/file_info.h"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {

// A name that is not UTF-8 becomes "", which no call finds.
std::wstring widen(const std::string& s) { return wide_name(s).value_or(std::wstring()); }

std::string narrow(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

int errno_of(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH: return ENOENT;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        default: return EIO;
    }
}

// 100-ns intervals since 1601 to whole seconds since 1970.
std::int64_t unix_seconds(FILETIME ft) {
    ULARGE_INTEGER v;
    v.LowPart = ft.dwLowDateTime;
    v.HighPart = ft.dwHighDateTime;
    if (v.QuadPart == 0) return 0;
    return static_cast<std::int64_t>(v.QuadPart / 10000000ULL) - 11644473600LL;
}

// Opening with backup semantics reaches directories too; the handle's own
// facts follow reparse points the way a POSIX stat follows links.
HANDLE open_handle(const std::string& path, int& err) {
    std::wstring w = widen(path);
    if (w.empty()) {
        err = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    err = h == INVALID_HANDLE_VALUE ? errno_of(GetLastError()) : 0;
    return h;
}

FileInfo handle_info(HANDLE h) {
    FileInfo fi;
    // Console, pipe and device names ("CON", "NUL") are no files to serve;
    // their handles have no file information to ask for.
    if (GetFileType(h) != FILE_TYPE_DISK) return fi;
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(h, &bi)) {
        fi.err = errno_of(GetLastError());
        return fi;
    }
    fi.is_dir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.is_regular = !fi.is_dir;
    fi.size = (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
    fi.mtime = unix_seconds(bi.ftLastWriteTime);
    return fi;
}

}  // namespace

FileInfo file_info(const std::string& path) {
    int err = 0;
    HANDLE h = open_handle(path, err);
    if (h == INVALID_HANDLE_VALUE) {
        FileInfo fi;
        fi.err = err;
        return fi;
    }
    FileInfo fi = handle_info(h);
    CloseHandle(h);
    return fi;
}

InputFile::~InputFile() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

int InputFile::open(const std::string& path) {
    int err = 0;
    HANDLE h = open_handle(path, err);
    if (h == INVALID_HANDLE_VALUE) return err_ = err;
    info_ = handle_info(h);
    if (info_.err != 0 || !info_.is_regular) {
        err_ = info_.err != 0 ? info_.err : EACCES;
        CloseHandle(h);
        return err_;
    }
    handle_ = h;
    return 0;
}

// Descriptors are not kept between requests on Windows.
int InputFile::open_reusing(const std::string& path) { return open(path); }

// TransmitFile is not used: client editions of Windows (the operator's desk)
// run at most two at a time on the whole system and queue the rest, so two
// readers that stop reading would hold up every other file answer.
long long InputFile::send_to(std::intptr_t, std::uint64_t, std::size_t) {
    err_ = ENOSYS;
    return -1;
}

long long InputFile::read_at(std::uint64_t offset, char* buf, std::size_t n) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xffffffffULL);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(handle_), buf, want, &got, &ov)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) return 0;
        err_ = errno_of(e);
        return -1;
    }
    return got;
}

int list_directory(const std::string& path, std::vector<DirEntry>& out) {
    std::wstring pattern = widen(path.empty() || path.back() == '/' ? path + "*" : path + "/*");
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND ? 0 : errno_of(e);
    }
    do {
        std::string name = narrow(fd.cFileName);
        if (name.empty() || name == "." || name == "..") continue;
        out.push_back({std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &fd));
    DWORD e = GetLastError();
    FindClose(h);
    return e == ERROR_NO_MORE_FILES ? 0 : errno_of(e);
}

#else  // POSIX

namespace {

FileInfo from_stat(const struct stat& st) {
    FileInfo fi;
    fi.is_dir = S_ISDIR(st.st_mode);
    fi.is_regular = S_ISREG(st.st_mode);
    fi.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    fi.mtime = static_cast<std::int64_t>(st.st_mtime);
    fi.has_identity = true;
    fi.identity.device = static_cast<std::uint64_t>(st.st_dev);
    fi.identity.inode = static_cast<std::uint64_t>(st.st_ino);
    fi.identity.size = fi.size;
    fi.identity.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    fi.identity.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return fi;
}

}  // namespace

FileInfo file_info(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        FileInfo fi;
        fi.err = errno;
        return fi;
    }
    return from_stat(st);
}

InputFile::~InputFile() {
    if (fd_ >= 0 && !shared_) ::close(fd_);
}

namespace {

struct SharedFd {
    explicit SharedFd(int f) : fd(f) {}
    SharedFd(const SharedFd&) = delete;
    SharedFd& operator=(const SharedFd&) = delete;
    ~SharedFd() { ::close(fd); }
    int fd;
};

struct CachedFd {
    std::string path;
    struct stat st {};
    std::shared_ptr<SharedFd> fd;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A few descriptors per thread, so the hot script files skip open and close,
// which contend on the process's descriptor table.
struct FdCache {
    static constexpr size_t kSlots = 16;
    CachedFd slots[kSlots];
    size_t next = 0;
};
thread_local FdCache fd_cache;

int open_and_stat(const std::string& path, struct stat& st) {
    // Non-blocking so that a FIFO put in place of the file cannot stall the open;
    // the descriptor's own stat then decides, whatever the path names meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

}  // namespace

int InputFile::open(const std::string& path) {
    struct stat st {};
    return open_checked(path, st);
}

int InputFile::open_checked(const std::string& path, struct stat& st) {
    int fd = open_and_stat(path, st);
    if (fd < 0) return err_ = -fd;
    info_ = from_stat(st);
    if (!info_.is_regular) {
        ::close(fd);
        return err_ = EACCES;
    }
    fd_ = fd;
    return 0;
}

int InputFile::open_reusing(const std::string& path) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return err_ = errno;
    if (S_ISREG(now.st_mode)) {
        for (auto& slot : fd_cache.slots) {
            if (slot.fd && slot.path == path && same_file(slot.st, now)) {
                shared_ = slot.fd;
                fd_ = slot.fd->fd;
                info_ = from_stat(now);
                return 0;
            }
        }
    }
    struct stat st {};
    if (int err = open_checked(path, st); err != 0) return err;
    if (same_file(st, now)) {
        auto owned = std::make_shared<SharedFd>(fd_);
        shared_ = owned;
        CachedFd& slot = fd_cache.slots[fd_cache.next++ % FdCache::kSlots];
        slot.path = path;
        slot.st = st;
        slot.fd = std::move(owned);
    }
    return 0;
}

long long InputFile::read_at(std::uint64_t offset, char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        err_ = errno;
        return -1;
    }
}

long long InputFile::send_to(std::intptr_t socket, std::uint64_t offset, std::size_t n) {
#ifdef __linux__
    // With an offset of its own, sendfile leaves the descriptor's position
    // alone, so a descriptor shared through the cache serves many answers at once.
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        ssize_t sent = ::sendfile(static_cast<int>(socket), fd_, &at, n);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        err_ = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
#else
    (void)socket;
    (void)offset;
    (void)n;
    err_ = ENOSYS;
    return -1;
#endif
}

int list_directory(const std::string& path, std::vector<DirEntry>& out) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errno;
    std::string full = path;
    if (!full.empty() && full.back() != '/') full.push_back('/');
    const size_t base = full.size();
    int err = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            err = errno;
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = false;
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            // Links are followed when served, so they are listed as what they lead to.
            full.resize(base);
            full.append(name);
            struct stat st {};
            is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::string(name), is_dir});
    }
    ::closedir(d);
    return err;
}

#endif

}  // namespace platform
