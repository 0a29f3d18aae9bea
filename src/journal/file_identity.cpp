/*
 * Takes a snapshot of the file at a path and tells in words how a later snapshot differs from an
 * earlier one, which the caller keeps.
 */
#include "journal/file_identity.h"

#ifdef _WIN32
#include <filesystem>
#else
#include <sys/stat.h>
#endif

namespace journal {

FileIdentity identity_of(const std::string& path) {
    FileIdentity id;
#ifdef _WIN32
    // An open SQLite file cannot be removed or replaced on Windows; its size is what can be checked.
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), ec);
    if (ec) return id;
    id.exists = true;
    id.size = size;
#else
    struct stat st {};
    // Any failure, a denied directory as well as a missing file, leaves exists false, which
    // identity_change reads as removed.
    if (::stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
#endif
    return id;
}

std::string identity_change(const FileIdentity& was, const FileIdentity& now) {
    if (!was.exists) return "";
    if (!now.exists) return "removed";
    // Never true on Windows, where both numbers stay 0.
    if (now.device != was.device || now.inode != was.inode) return "replaced by another file";
    // Growth is no change: 4096 to 8192 gives "", 8192 to 4096 is reported.
    if (now.size < was.size)
        return "cut short from " + std::to_string(was.size) + " to " + std::to_string(now.size) + " bytes";
    return "";
}

}  // namespace journal
