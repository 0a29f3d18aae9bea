// Comment stripping of pages: web::strip_comments (what render_page sends).
//
// Properties:
// - the text is appended to what the output already holds;
// - a page that strips is never longer afterwards, and stripping the result
//   again changes nothing and finds nothing left open;
// - a page with no "<!--", "<script" or "<style" (in any letter case) comes
//   out as it went in;
// - a fault points into the page, at the line it names.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "web/strip_comments.h"

namespace {

bool has_strippable_part(std::string_view page) {
    std::string lower(page);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower.find("<!--") != std::string::npos || lower.find("<script") != std::string::npos ||
           lower.find("<style") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page = fuzz::as_text(data, size);

    std::string out;
    const web::StripResult r = web::strip_comments(page, out);

    std::string appended = "kept";
    const web::StripResult r_appended = web::strip_comments(page, appended);
    FUZZ_CHECK(r_appended.ok == r.ok && r_appended.fault == r.fault && r_appended.fault_offset == r.fault_offset);
    FUZZ_CHECK(appended.starts_with("kept") && std::string_view(appended).substr(4) == out);

    if (!r.ok) {
        FUZZ_CHECK(!r.fault.empty());
        FUZZ_CHECK(r.fault_offset < page.size());
        FUZZ_CHECK(r.fault_line ==
                   1 + static_cast<std::size_t>(std::count(page.begin(), page.begin() + r.fault_offset, '\n')));
        return 0;
    }
    FUZZ_CHECK(r.fault.empty());
    FUZZ_CHECK(out.size() <= page.size());
    if (!has_strippable_part(page)) FUZZ_CHECK(out == page);

    std::string twice;
    const web::StripResult r2 = web::strip_comments(out, twice);
    FUZZ_CHECK(r2.ok);
    FUZZ_CHECK(twice == out);
    return 0;
}
