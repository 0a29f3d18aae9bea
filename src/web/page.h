#pragma once
// Pages are static HTML looked at on disk at every request and sent with
// their comments removed; template syntax in them is not interpreted, since
// no page is ever given data. A page whose file is unchanged since it was
// last stripped (the same identity in one stat, see file_memory.h) is
// answered from memory; any other is read and stripped anew.
#include <memory>
#include <string>
#include <string_view>

#include "web/file_memory.h"

namespace web {

struct PageResult {
    bool ok = false;
    std::string_view body;  // the page without its comments, when ok (held by bytes)
    std::shared_ptr<const FileMemory::Entry> bytes;
    std::string error;  // why the file could not be read ("open view/x.html: no such file or directory")
    // The page reads, but something in it is left open: an HTML comment, a
    // tag or quoted attribute value, a CDATA section, a script, style,
    // textarea, title, xmp, iframe, noembed or noframes element without its
    // end tag, or inside a script a string (also one broken by a line end),
    // template literal, regular expression or block comment, inside a style a
    // string, comment or url(), still open where the element ends. The rest
    // of the page would be swallowed by it, so nothing of the page may be
    // sent. error stays empty; unsafe_reason says what and where, for a log.
    bool unsafe = false;
    std::string unsafe_reason;  // "template: view/index.html:12: unterminated comment"
};

// Reads the page file, relative to the working directory, and strips its
// comments; or finds it unchanged in memory.
PageResult render_page(const std::string& relative_path, FileMemory& memory = FileMemory::shared());

}  // namespace web
