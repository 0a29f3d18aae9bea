// What a console or error-log line shows of a value: control characters as
// escapes, other text as it is; bytes that are not UTF-8 escaped only where asked.
#include <gtest/gtest.h>

#include <string>

#include "base/visible_text.h"

namespace {

using base::InvalidBytes;
using base::visible_text;

struct Case {
    std::string in;
    std::string console;  // base::InvalidBytes::keep
    std::string log;      // base::InvalidBytes::escape
};

TEST(VisibleText, ShowsControlCharactersAndOnlyThemAsEscapes) {
    const Case cases[] = {
        {"plain 订单 text ✓ 😀", "plain 订单 text ✓ 😀", "plain 订单 text ✓ 😀"},
        {"a\nb\r\tc", "a\\nb\\r\\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
        {"\x1b[2K\x7f\x1f", "\\x1b[2K\\x7f\\x1f", "\\x1b[2K\\x7f\\x1f"},
        // U+0080, U+0085 (next line), U+009B (the one-byte CSI) and U+00A0, which is not a control.
        {"\u0080\u0085\u009b\u00a0", "\\u0080\\u0085\\u009b\u00a0", "\\u0080\\u0085\\u009b\u00a0"},
        // Format characters: bidirectional marks, embeddings, overrides and
        // isolates, the Arabic letter mark, zero-width ones, the byte-order
        // mark, a tag character; not the letters and symbols beside them.
        {"YNC \u202e00.0001", "YNC \\u202e00.0001", "YNC \\u202e00.0001"},
        {"\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u061c",
         "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u061c",
         "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u061c"},
        {"a\u00adb\u200bc\ufeffd\U000e0041e", "a\\u00adb\\u200bc\\ufeffd\\U000e0041e",
         "a\\u00adb\\u200bc\\ufeffd\\U000e0041e"},
        {"\u2029\u2065\u2070\ufffa\U0001d173", "\u2029\u2065\u2070\\ufffa\\U0001d173",
         "\u2029\u2065\u2070\\ufffa\\U0001d173"},
        // Bytes outside UTF-8: a lone continuation, a lone lead, an overlong form, a surrogate.
        {"a\x85"
         "b\xc3"
         "c\xc0\xaf"
         "d\xed\xa0\x80",
         "a\x85"
         "b\xc3"
         "c\xc0\xaf"
         "d\xed\xa0\x80",
         "a\\x85b\\xc3c\\xc0\\xafd\\xed\\xa0\\x80"},
        // A backslash stays as it is: JSON text on the console keeps its own escapes.
        {"{\"a\":\"q\\\"\\n\"}", "{\"a\":\"q\\\"\\n\"}", "{\"a\":\"q\\\"\\n\"}"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::visible_text(c.in, base::InvalidBytes::keep), c.console) << c.in;
        EXPECT_EQ(base::visible_text(c.in, base::InvalidBytes::escape), c.log) << c.in;
    }
}

}  // namespace
