#pragma once
// The lock a console holds on its journal for its whole life: a file beside
// the journal ("journal.db.lock") locked by the open file (an OFD lock where
// Linux has them, which also hold over NFS; LockFileEx on Windows) and holding
// the owner's process id, host and start time. A second console, in another
// network namespace or on another machine through a shared folder, cannot
// take it and is refused at start with the first one named, instead of
// turning the first one's orders in flight into "unknown". SQLite's own
// exclusive locking mode would stop the history's readers, so it is not used.
#include <memory>
#include <string>

namespace journal {

class OwnerLock {
public:
    // Null with the reason (naming the holder) when it cannot be taken.
    static std::unique_ptr<OwnerLock> Take(const std::string& journal_path, std::string& error);
    ~OwnerLock();
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

    const std::string& path() const { return path_; }

private:
    OwnerLock(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    std::intptr_t handle_;  // the descriptor, or the Windows HANDLE
};

}  // namespace journal
