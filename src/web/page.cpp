#include "web/page.h"

#include <utility>

#include "platform/whole_file.h"
#include "web/strip_comments.h"

namespace web {

PageResult render_page(const std::string& relative_path) {
    PageResult result;
    platform::WholeFile file = platform::read_whole_file(relative_path, platform::FileKinds::regular);
    if (file.error) {
        result.error = std::move(*file.error);
        return result;
    }

    StripResult stripped = strip_comments(file.bytes, result.body);
    if (!stripped.ok) {
        result.body.clear();
        result.unsafe = true;
        result.unsafe_reason = "template: " + relative_path + ":" + std::to_string(stripped.fault_line) + ": " +
                               std::string(stripped.fault);
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace web
