#pragma once
// Console narration: one line per event, "LABEL VALUE\n", no timestamp.
// Control characters in the value are shown as escapes, so a form value or an
// answer can never make a line that looks like one of ours.
#include <string>
#include <string_view>

#include "base/visible_text.h"
#include "platform/platform.h"

namespace utils {

inline void console_line(std::string_view label, std::string_view value) {
    std::string line = visible_text(value, InvalidBytes::keep);
    line.insert(0, " ").insert(0, label).append("\n");
    platform::write_stdout(line);
}

}  // namespace utils
