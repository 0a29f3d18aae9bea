#pragma once
// The odd files a file-serving test sets up, in each system's own form:
// given modification times, symbolic links, and files nobody may read.
#include <filesystem>
#include <string>

namespace support {

// Sets the modification (and access) time of a file or directory to sec
// seconds and nsec nanoseconds after the Unix epoch. Returns "" or why not.
std::string setModifiedTime(const std::filesystem::path& p, long long sec, long nsec);

// Makes `link` a symbolic link to `target` (relative to the link's folder);
// `directory` says what the target is (Windows links record it). Returns ""
// once a real link stands there, else why not: on Windows the creation needs
// the developer mode or the privilege, and Wine reports success without
// making one.
std::string makeSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory);

// Removes a link made by makeSymlink, never what it leads to.
void removeSymlink(const std::filesystem::path& link, bool directory);

// Takes away everyone's right to read the file's contents: mode 000 on
// POSIX (which root still reads), on Windows an access-control entry that
// denies reading the data to Everyone (the file can still be deleted).
// Returns "" or why not.
std::string denyReading(const std::filesystem::path& p);

#ifdef _WIN32
// A file held open with no sharing at all, the way an editor or a virus
// scanner may hold it: no one else can open it for reading meanwhile.
class ExclusiveHandle {
public:
    explicit ExclusiveHandle(const std::filesystem::path& p);
    ~ExclusiveHandle();
    ExclusiveHandle(const ExclusiveHandle&) = delete;
    ExclusiveHandle& operator=(const ExclusiveHandle&) = delete;

    // "" once the handle is held, else why not.
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};
#endif

}  // namespace support
