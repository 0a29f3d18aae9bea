#include "web/page.h"

#include <utility>

#include "platform/whole_file.h"
#include "web/strip_comments.h"

namespace web {

PageResult render_page(const std::string& relative_path, FileMemory& memory) {
    PageResult result;
    // One stat: a page unchanged since it was stripped needs no open and no read.
    const platform::FileInfo now = platform::file_info(relative_path);
    if (memory.may_serve(now)) {
        if (auto kept = memory.find(FileMemory::Kind::page, relative_path, now.identity)) {
            result.ok = true;
            result.body = kept->bytes;
            result.bytes = std::move(kept);
            return result;
        }
    }

    platform::WholeFile file = platform::read_whole_file(relative_path, platform::FileKinds::regular);
    if (file.error) {
        result.error = std::move(*file.error);
        return result;
    }

    auto page = std::make_shared<FileMemory::Entry>();
    StripResult stripped = strip_comments(file.bytes, page->bytes);
    if (!stripped.ok) {
        result.unsafe = true;
        result.unsafe_reason = "template: " + relative_path + ":" + std::to_string(stripped.fault_line) + ": " +
                               std::string(stripped.fault);
        return result;
    }
    // Remembered under the identity of the file as it was opened, and only
    // when every byte it had then was read: an edit after the open gives the
    // file a new identity, so the next request misses and reads again.
    page->identity = file.info.identity;
    const bool whole = file.info.err == 0 && file.bytes.size() == file.info.size;
    result.ok = true;
    result.body = page->bytes;
    if (whole && memory.may_keep(file.info)) memory.keep(FileMemory::Kind::page, relative_path, page);
    result.bytes = std::move(page);
    return result;
}

}  // namespace web
