#include "web/kept_heads.h"

#include <algorithm>

#include "web/thread_spares.h"

namespace web {

namespace {

// The same control block: the very entry, even one since let go of (a
// weak_ptr keeps its control block, so no later entry can take its place).
bool same_entry(const std::weak_ptr<const FileMemory::Entry>& a, const std::shared_ptr<const FileMemory::Entry>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

bool is_if_field(std::string_view name) {
    return name.size() > 3 && (name[0] | 0x20) == 'i' && (name[1] | 0x20) == 'f' && name[2] == '-';
}

constexpr std::string_view kDateLine = "\r\nDate: ";
constexpr std::size_t kDateLength = 29;  // "Mon, 02 Jan 2006 15:04:05 GMT"

}  // namespace

KeptHeads& KeptHeads::of_this_thread() {
    // Made on first use and never destroyed, as the threads' spares are.
    std::vector<KeptHeads>& mine = thread_spares<KeptHeads>();
    if (mine.empty()) mine.emplace_back();
    return mine.front();
}

bool KeptHeads::plain_get(const Request& r) {
    if (r.method != "GET") return false;
    for (const auto& [name, value] : r.headers.items)
        if (is_if_field(name) || iequals(name, "Range")) return false;
    return true;
}

bool KeptHeads::stands_for(const Block& b, const std::shared_ptr<const FileMemory::Entry>& entry,
                           const std::vector<std::pair<std::string, std::string>>& fields, bool http11, bool close) {
    return same_entry(b.entry, entry) && b.http11 == http11 && b.start.close == close && b.start.fields == fields;
}

KeptHeads::Block* KeptHeads::find(ResponseWriter& w, const Request& r,
                                  const std::shared_ptr<const FileMemory::Entry>& entry) {
    const bool http11 = r.version >= 11, close = w.must_close();
    for (Block& b : blocks_)
        if (stands_for(b, entry, w.header().items, http11, close)) return &b;
    return nullptr;
}

bool KeptHeads::answer(ResponseWriter& w, const Request& r, const std::shared_ptr<const FileMemory::Entry>& entry,
                       std::string_view date_now) {
    Block* b = find(w, r, entry);
    if (!b || date_now.size() != kDateLength) return false;
    if (std::string_view(b->bytes).substr(b->date_at, kDateLength) != date_now)
        b->bytes.replace(b->date_at, kDateLength, date_now);
    if (!w.send_head_block(b->bytes, entry->bytes.size(), b->closes)) return false;
    b->used = ++clock_;
    ++answered_;
    w.write_shared(entry, entry->bytes);
    return true;
}

void KeptHeads::keep(const ResponseWriter& w, const Request& r, const std::shared_ptr<const FileMemory::Entry>& entry,
                     Start start) {
    if (w.status() != 200 || w.failed()) return;
    // The whole file after the block and nothing else: attached as it is,
    // or nothing at all for an empty file.
    const std::string_view body = w.attached();
    if (entry->bytes.empty() ? !body.empty()
                             : (body.data() != entry->bytes.data() || body.size() != entry->bytes.size()))
        return;
    const std::string_view head = w.sent_head();
    if (head.empty()) return;
    // The Date must be the writer's own, to be rewritten each second: not
    // one a handler set.
    for (const auto& [name, value] : start.fields)
        if (iequals(name, "Date")) return;
    const std::size_t line = head.find(kDateLine);
    if (line == std::string_view::npos) return;
    const std::size_t date_at = line + kDateLine.size();
    if (head.size() < date_at + kDateLength + 2 || head.substr(date_at + kDateLength, 2) != "\r\n") return;

    Block fresh{entry, std::move(start), r.version >= 11, w.must_close(), std::string(head), date_at, ++clock_};
    // The same answer's block, one of a file let go of, else the least recently used.
    auto same = std::find_if(blocks_.begin(), blocks_.end(), [&](const Block& b) {
        return stands_for(b, entry, fresh.start.fields, fresh.http11, fresh.start.close);
    });
    if (same == blocks_.end())
        same = std::find_if(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.entry.expired(); });
    if (same != blocks_.end()) {
        *same = std::move(fresh);
    } else if (blocks_.size() < kBlocks) {
        blocks_.push_back(std::move(fresh));
    } else {
        *std::min_element(blocks_.begin(), blocks_.end(),
                          [](const Block& a, const Block& b) { return a.used < b.used; }) = std::move(fresh);
    }
}

}  // namespace web
