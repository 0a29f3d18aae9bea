#pragma once
// File-system calls of the static file server: stat, reading by offset and
// directory listings. Paths are UTF-8 with '/' separators on every system.
// Errors are errno values (ENOENT, ENOTDIR, EACCES, EPERM, ...); the Windows
// branch maps its error codes onto the same values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
struct stat;
#endif

namespace platform {

// What one stat says a file is: the same identity means the same bytes, as
// far as the system can tell (see web/file_memory.h for the one case where it
// cannot, an edit within the clock's last second).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
    std::int64_t ctime_ns = 0;  // change time, nanoseconds since the Unix epoch
    bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
    int err = 0;  // 0 when the other fields are valid
    bool is_dir = false;
    bool is_regular = false;  // a plain file (not a directory, FIFO, socket or device)
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since the Unix epoch; 0 when unknown
    // Set where the system gives a file's full identity in one stat (POSIX).
    // Windows has no change time and a "stat" there opens the file, so
    // nothing is remembered by identity there.
    bool has_identity = false;
    FileIdentity identity;
};

// Follows symbolic links.
FileInfo file_info(const std::string& path);

// A regular file opened for reading. Opening refuses anything that is not a
// regular file with EACCES, so a FIFO or device can never block a worker.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // 0 or an errno value.
    int open(const std::string& path);
    // Like open(), but may reuse a descriptor this thread opened before for the
    // same path, when the path still names that very file unchanged (device,
    // inode, size, times, mode and owner): the contents are still read anew at
    // each use, only the open and close are saved.
    int open_reusing(const std::string& path);
    // Facts of the opened file itself (not of whatever the path names now).
    const FileInfo& info() const { return info_; }
    // Reads up to n bytes at offset; returns the count (0 at the end) or -1 with err() set.
    long long read_at(std::uint64_t offset, char* buf, std::size_t n);
    // Sends up to n bytes at offset from the system's file cache straight to a
    // connected socket that does not block, with no copy of ours (sendfile on
    // Linux). Returns the count (0 at the file's end) or -1 with err() set:
    // EAGAIN when the socket takes nothing more now, ENOSYS where the system
    // has no such call. The socket is a native descriptor.
    long long send_to(std::intptr_t socket, std::uint64_t offset, std::size_t n);
    int err() const { return err_; }

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int open_checked(const std::string& path, struct stat& st);
    int fd_ = -1;
    std::shared_ptr<void> shared_;  // set when fd_ belongs to the thread's descriptor cache
#endif
    FileInfo info_;
    int err_ = 0;
};

struct DirEntry {
    std::string name;
    bool is_dir = false;  // through a symbolic link as well
};

// The entries of a directory without "." and "..", in no particular order.
// Returns 0 or an errno value.
int list_directory(const std::string& path, std::vector<DirEntry>& out);

}  // namespace platform
