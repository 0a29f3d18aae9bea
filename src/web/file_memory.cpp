#include "web/file_memory.h"

#include <chrono>

namespace web {

namespace {

// What an entry costs beyond its bytes: its path twice (map and list), the
// nodes and the entry's own record, roughly.
constexpr std::size_t kEntryOverhead = 160;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FileMemory& FileMemory::shared() {
    static FileMemory memory;
    return memory;
}

bool FileMemory::may_serve(const platform::FileInfo& info) const {
    if (info.err != 0 || !info.is_regular || !info.has_identity) return false;
    if (info.identity.size > kLargestFile) return false;
    return info.identity.mtime_ns <= now_ns() - racy_window_ns_;
}

bool FileMemory::may_keep(const platform::FileInfo& info) const {
    return may_serve(info) && info.identity.ctime_ns <= now_ns() - racy_window_ns_;
}

std::shared_ptr<const FileMemory::Entry> FileMemory::find(Kind kind, const std::string& path,
                                                          const platform::FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    Map& map = map_of(kind);
    auto it = map.find(path);
    if (it == map.end()) return nullptr;
    if (!(it->second.entry->identity == identity)) {
        // The file changed: what was remembered will never be asked for again.
        drop_locked(kind, it);
        return nullptr;
    }
    recent_.splice(recent_.begin(), recent_, it->second.place);
    return it->second.entry;
}

void FileMemory::keep(Kind kind, const std::string& path, std::shared_ptr<const Entry> entry) {
    if (!entry) return;
    const std::size_t cost = entry->bytes.size() + 2 * path.size() + kEntryOverhead;
    if (cost > budget_) return;
    std::lock_guard lock(mutex_);
    Map& map = map_of(kind);
    if (auto it = map.find(path); it != map.end()) drop_locked(kind, it);
    held_ += cost;
    recent_.emplace_front(kind, path);
    map.emplace(path, Slot{std::move(entry), cost, recent_.begin()});
    while (held_ > budget_ && !recent_.empty()) {
        auto& [k, p] = recent_.back();
        Map& m = map_of(k);
        drop_locked(k, m.find(p));
    }
}

void FileMemory::drop_locked(Kind kind, Map::iterator it) {
    held_ -= it->second.cost;
    recent_.erase(it->second.place);
    map_of(kind).erase(it);
}

std::size_t FileMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t FileMemory::entries() const {
    std::lock_guard lock(mutex_);
    return pages_.size() + files_.size();
}

}  // namespace web
