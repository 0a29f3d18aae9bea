#pragma once
// Console narration: one line per event, "LABEL VALUE\n", no timestamp.
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace utils {

inline void console_line(std::string_view label, std::string_view value) {
    std::string line;
    line.reserve(label.size() + value.size() + 2);
    line.append(label).append(" ").append(value).append("\n");
    platform::write_stdout(line);
}

}  // namespace utils
