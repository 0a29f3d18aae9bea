#pragma once
// Pages are static HTML read from disk at every request and sent with their
// comments removed; template syntax in them is not interpreted, since no page
// is ever given data.
#include <cstddef>
#include <string>
#include <string_view>

namespace web {

struct PageResult {
    bool ok = false;
    std::string body;   // the page without its comments, when ok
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

// Reads the page file, relative to the working directory, and strips its comments.
PageResult render_page(const std::string& relative_path);

struct StripResult {
    bool ok = false;
    std::string_view fault;  // a static text such as "unterminated comment", when !ok
    size_t fault_offset = 0; // where the construct left open begins
    size_t fault_line = 0;   // its line, counted from 1
};

// Removes HTML comments, and JavaScript and CSS comments inside script and
// style elements, appending the rest of html to out as written. Each JavaScript
// or CSS comment leaves one space (a line feed when it spanned lines), so that
// tokens on either side never join. On a fault out holds a partial page.
StripResult strip_comments(std::string_view html, std::string& out);

}  // namespace web
