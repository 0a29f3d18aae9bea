#pragma once
// Comment stripping for the pages: HTML comments, and JavaScript and CSS
// comments inside script and style elements, by a lexer that knows enough of
// each language (strings, template literals, regular expressions, url()) to
// tell a comment from text that only looks like one.
#include <cstddef>
#include <string>
#include <string_view>

namespace web {

struct StripResult {
    bool ok = false;
    std::string_view fault;   // a static text such as "unterminated comment", when !ok
    size_t fault_offset = 0;  // where the construct left open begins
    size_t fault_line = 0;    // its line, counted from 1
};

// Removes HTML comments, and JavaScript and CSS comments inside script and
// style elements, appending the rest of html to out as written. Each JavaScript
// or CSS comment leaves one space (a line feed when it spanned lines), so that
// tokens on either side never join. On a fault out holds a partial page.
StripResult strip_comments(std::string_view html, std::string& out);

}  // namespace web
