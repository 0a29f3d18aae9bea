#pragma once
// UTF-8 well-formedness as the JSON reader and the record writer need it:
// shortest form only, no surrogate code points, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at text[pos],
// or 0 when the byte there does not start one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// The text with every byte outside a well-formed sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

}  // namespace base
