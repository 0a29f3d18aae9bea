/*
 * Locks one byte of a file beside the journal and writes the holder's name into that file. Take
 * opens the file, tries the lock without waiting, and then either replaces the text with its own
 * or reads the holder's text for the error. The open handle carries the lock and passes to the
 * OwnerLock, whose destructor closes it. The file itself stays behind, so its presence or text
 * alone does not mean the journal is in use.
 */
#include "journal/owner_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "journal/journal.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace journal {

namespace {

// The locked byte lies past the text, so the text stays readable to the
// console that is refused (Windows would refuse reading a locked range).
constexpr std::uint64_t kLockOffset = 1u << 30;

std::string owner_text() {
    char host[256] = "";
#ifdef _WIN32
    DWORD n = sizeof host;
    GetComputerNameA(host, &n);
    const unsigned long pid = GetCurrentProcessId();
#else
    // One byte less than the buffer, so a host name cut to fit still ends in a zero.
    gethostname(host, sizeof host - 1);
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    return "process " + std::to_string(pid) + " on " + host + ", since " + now_utc();
}

std::string holder_named(const std::string& text, const std::string& lock_path) {
    std::string who = text;
    while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
    // The lock is taken before the text is written, so a console refused in between can find the
    // file empty.
    if (who.empty()) who = "a console that has not yet written its name";
    return "it is in use by another console (" + who + "; lock file " + lock_path + ")";
}

}  // namespace

#ifdef _WIN32

std::unique_ptr<OwnerLock> OwnerLock::Take(const std::string& journal_path, std::string& error) {
    const std::string path = journal_path + ".lock";
    // Sharing reads and writes lets a second console open the file and get as far as the lock,
    // where it can read who holds it.
    HANDLE h = CreateFileW(platform::wide_text(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "its lock file " + path + " cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    OVERLAPPED at{};
    // The offset, 2^30, fits the low 32 bits, so OffsetHigh stays zero.
    at.Offset = static_cast<DWORD>(kLockOffset);
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        char buf[512] = "";
        DWORD got = 0;
        ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
        CloseHandle(h);
        error = holder_named(std::string(buf, got), path);
        return nullptr;
    }
    const std::string text = owner_text() + "\n";
    // Emptied only once the lock is held, so a longer text from an earlier owner leaves no tail.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    DWORD wrote = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    FlushFileBuffers(h);
    return std::unique_ptr<OwnerLock>(new OwnerLock(path, reinterpret_cast<std::intptr_t>(h)));
}

OwnerLock::~OwnerLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

#else

std::unique_ptr<OwnerLock> OwnerLock::Take(const std::string& journal_path, std::string& error) {
    const std::string path = journal_path + ".lock";
    // No O_TRUNC: it would wipe the holder's name before the lock is tried. O_CLOEXEC keeps a
    // program started from here from inheriting the descriptor and, with it, an OFD lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "its lock file " + path + " cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    // Zeroed because an OFD lock requires l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(kLockOffset);
    lock.l_len = 1;
#ifdef F_OFD_SETLK
    // Held by this open file: a second open in the same process is refused too.
    const int rc = ::fcntl(fd, F_OFD_SETLK, &lock);
#else
    const int rc = ::fcntl(fd, F_SETLK, &lock);
#endif
    if (rc != 0) {
        // Saved first, since pread and close may overwrite errno.
        const int why = errno;
        char buf[512];
        const ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        // Either code can mean that another holder has the lock; other codes are failures of
        // locking itself and name no holder.
        if (why == EAGAIN || why == EACCES)
            error = holder_named(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), path);
        else error = "its lock file " + path + " cannot be locked: " + std::strerror(why);
        return nullptr;
    }
    const std::string text = owner_text() + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        // The lock holds even when its text could not be written (a full disk).
    }
    return std::unique_ptr<OwnerLock>(new OwnerLock(path, fd));
}

OwnerLock::~OwnerLock() { ::close(static_cast<int>(handle_)); }

#endif

}  // namespace journal
