#pragma once
// Which file a path names now: its device and inode and its size. The
// journal compares them before each begin with what it saw after its own
// last write, so a file removed, replaced or cut short under the running
// console is noticed before another order leaves.
#include <cstdint>
#include <string>

namespace journal {

struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0, inode = 0;  // 0 where the platform gives none (Windows)
    std::uint64_t size = 0;
};

FileIdentity identity_of(const std::string& path);

// What changed from `was` to `now`, "" when nothing that matters did: the file
// gone, another file in its place, or shorter than it was.
std::string identity_change(const FileIdentity& was, const FileIdentity& now);

}  // namespace journal
