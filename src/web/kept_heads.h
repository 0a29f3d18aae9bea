#pragma once
// The header blocks of answers sent whole from memory, kept on each loop
// thread, so that the common answer (a plain GET of a remembered file) is a
// block copied into the wire buffer and the file's bytes after it: no fields
// set, no header written, no type looked up, no date formatted.
//
// A block is the writer's own output, captured the first time the answer
// was made in full, and it is used again only where that answer would come
// out the same to the byte: for the very entry remembered (so the same file,
// bytes, type and Last-Modified), the same fields set before the file server
// ran, the same closing of the connection and the same HTTP version. The
// Date in it is rewritten when the second has moved on. Any other request
// (HEAD, a range, a condition) is answered in full, as before.
//
// Bounded: a few dozen blocks per thread, the least recently used replaced;
// a block holds its entry weakly, so it keeps no file's bytes alive.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/file_memory.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace web {

class KeptHeads {
public:
    static constexpr std::size_t kBlocks = 32;

    // The calling thread's blocks.
    static KeptHeads& of_this_thread();

    // Whether the request asks for the whole file with no condition: a GET
    // with no Range and no If-... field. Only such answers are kept.
    static bool plain_get(const Request& r);

    // Answers the plain GET from a kept block and the entry's bytes, and
    // true; false, with nothing done, when no block fits. date_now is the
    // Date the answer is to carry (http_date_now()).
    bool answer(ResponseWriter& w, const Request& r, const std::shared_ptr<const FileMemory::Entry>& entry,
                std::string_view date_now);

    // What a full answer started from, taken before the file server set any field.
    struct Start {
        std::vector<std::pair<std::string, std::string>> fields;
        bool close = false;
    };
    static Start start_of(ResponseWriter& w) { return Start{w.header().items, w.must_close()}; }

    // After a full answer of a plain GET of the entry: keeps its header
    // block, when the answer is one a block can stand for (200, the
    // entry's bytes whole after the block, a Date of the writer's own).
    void keep(const ResponseWriter& w, const Request& r, const std::shared_ptr<const FileMemory::Entry>& entry,
              Start start);

    // How many blocks this thread keeps, and how many answers they made.
    std::size_t size() const { return blocks_.size(); }
    unsigned long long answered() const { return answered_; }

private:
    struct Block {
        std::weak_ptr<const FileMemory::Entry> entry;
        Start start;
        bool http11 = true;
        bool closes = false;  // the answer closed the connection
        std::string bytes;
        std::size_t date_at = 0;  // where the Date's text begins in bytes
        unsigned long long used = 0;
    };
    // Whether the block is the answer for this entry, these fields set
    // before the file server, this version and this closing.
    static bool stands_for(const Block& b, const std::shared_ptr<const FileMemory::Entry>& entry,
                           const std::vector<std::pair<std::string, std::string>>& fields, bool http11, bool close);
    Block* find(ResponseWriter& w, const Request& r, const std::shared_ptr<const FileMemory::Entry>& entry);

    std::vector<Block> blocks_;
    unsigned long long clock_ = 0;
    unsigned long long answered_ = 0;
};

}  // namespace web
