#include "base/error_log.h"

#include <string>

#include "base/visible_text.h"
#include "platform/platform.h"

namespace base {

void log_error(std::string_view message, std::string_view detail) {
    using utils::InvalidBytes;
    std::string line = platform::local_timestamp();
    line.push_back(' ');
    line.append(utils::visible_text(message, InvalidBytes::escape));
    if (!detail.empty()) line.append("\n\t").append(utils::visible_text(detail, InvalidBytes::escape));
    line.push_back('\n');
    platform::write_stderr(line);
}

std::function<void(std::exception_ptr)> log_failed_end(std::string what) {
    return [what = std::move(what)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            log_error(what + " ended: " + x.what());
        } catch (...) {
            log_error(what + " ended: unknown failure");
        }
    };
}

}  // namespace base
