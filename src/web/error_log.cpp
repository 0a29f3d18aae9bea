#include "web/error_log.h"

#include <string>

#include "platform/platform.h"

namespace web {

void log_error(std::string_view message) {
    std::string line = platform::local_timestamp();
    line.push_back(' ');
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    platform::write_stderr(line);
}

}  // namespace web
