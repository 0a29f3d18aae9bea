#pragma once
// Text as a console or error-log line shows it. Values from the browser and
// the gateway reach those lines, so a control character (U+0000 to U+001F,
// U+007F, U+0080 to U+009F) is shown as a visible escape ("\n", "\x1b",
// "\u0085"): a value can neither end its line, so that what follows looks
// like a line of ours, nor move the cursor or erase a line. Format characters
// (Unicode's class Cf: the bidirectional marks, embeddings, overrides and
// isolates, zero-width characters, the byte-order mark) are shown the same
// way ("\u202e", "\U000e0001"): they are invisible, and a bidirectional one
// makes the text after it read in another order ("\u202e00.0001" as "1000.00").
#include <string>
#include <string_view>

namespace base {

enum class InvalidBytes {
    keep,   // bytes outside well-formed UTF-8 stay as they are
    escape  // each is shown as "\xHH" too
};

std::string visible_text(std::string_view text, InvalidBytes invalid);

}  // namespace base
