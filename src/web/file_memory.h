#pragma once
// Small files and stripped pages remembered by the identity one stat gives
// (device, inode, size, modification and change times to the nanosecond), so
// a request that finds its file unchanged is answered with no open and no
// read. Every request still stats its file: an edit is seen at once.
//
// The one edit a stat cannot see is a second one within the same tick of the
// file system's clock that keeps the size (and, written in place, the inode):
// so a file whose modification time lies within the last second of the clock
// (or ahead of it) is never answered from memory. Nor is a file remembered
// while its change time lies that close: a file deleted and made again within
// one tick, on the same inode, with the same size and an old modification
// time set on it (an unpacked or copied file) would otherwise look the same.
//
// Bounded: at most kBudget bytes of contents in all, the least recently used
// entry let go of first. Shared by every loop thread; the mutex is held only
// to look up or to insert, never while an answer is written, and an entry in
// use stays alive (shared_ptr) when it is let go of meanwhile.
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/file_info.h"

namespace web {

class FileMemory {
public:
    static constexpr std::size_t kLargestFile = 64 * 1024;
    static constexpr std::size_t kBudget = 4 * 1024 * 1024;

    // What a path is remembered as: its page (comments stripped) or its file's bytes.
    enum class Kind { page, file };

    struct Entry {
        platform::FileIdentity identity;
        std::string bytes;
    };

    // racy_window is the last stretch of the clock in which a file's times
    // make it unsafe to remember (a second; tests of the answers themselves
    // set none, so that a file just written is answered from memory too).
    explicit FileMemory(std::size_t budget = kBudget, std::chrono::nanoseconds racy_window = std::chrono::seconds(1))
        : budget_(budget), racy_window_ns_(racy_window.count()) {}

    // The process's one memory of pages and files.
    static FileMemory& shared();

    // Whether a file a stat found may be answered from memory: a regular
    // file whose identity is known, small enough, and last modified before
    // the racy window (never one modified ahead of the clock).
    bool may_serve(const platform::FileInfo& info) const;
    // Whether a file as it was opened may be remembered: as may_serve(), and
    // its change time before the racy window too.
    bool may_keep(const platform::FileInfo& info) const;

    // The entry of the path when it was remembered under this very identity
    // (the caller has checked may_serve()).
    std::shared_ptr<const Entry> find(Kind kind, const std::string& path, const platform::FileIdentity& identity);
    // Remembers bytes for the path under the identity (the caller has checked
    // may_keep()); replaces what the path had, and lets go of the least
    // recently used entries until the budget holds again. An entry counts its
    // bytes, its path and its bookkeeping, so empty files are bounded too.
    void keep(Kind kind, const std::string& path, std::shared_ptr<const Entry> entry);

    // What the entries count against the budget, and how many there are.
    std::size_t held() const;
    std::size_t entries() const;

private:
    struct Slot {
        std::shared_ptr<const Entry> entry;
        std::size_t cost = 0;                                     // what the entry counts against the budget
        std::list<std::pair<Kind, std::string>>::iterator place;  // in recent_
    };
    using Map = std::unordered_map<std::string, Slot>;
    Map& map_of(Kind kind) { return kind == Kind::page ? pages_ : files_; }
    void drop_locked(Kind kind, Map::iterator it);

    const std::size_t budget_;
    const std::int64_t racy_window_ns_;
    mutable std::mutex mutex_;
    Map pages_, files_;
    std::list<std::pair<Kind, std::string>> recent_;  // most recently used first
    std::size_t held_ = 0;
};

}  // namespace web
