#pragma once
// Console narration: one line per event, "LABEL VALUE\n", no timestamp.
// Control characters in the value are shown as escapes, so a form value or an
// answer can never make a line that looks like one of ours.
#include <functional>
#include <string>
#include <string_view>

#include "base/visible_text.h"
#include "platform/platform.h"

namespace base {

inline void console_line(std::string_view label, std::string_view value) {
    std::string line = visible_text(value, InvalidBytes::keep);
    line.insert(0, " ").insert(0, label).append("\n");
    platform::write_stdout(line);
}

// Where a step's narration goes, one (label, value) at a time: the console,
// or a caller that passes each line on to the console and keeps it too.
using LineSink = std::function<void(std::string_view label, std::string_view value)>;

// The console itself: each line through console_line.
inline const LineSink& console_sink() {
    static const LineSink sink = [](std::string_view label, std::string_view value) { console_line(label, value); };
    return sink;
}

}  // namespace base
