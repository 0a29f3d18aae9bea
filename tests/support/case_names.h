#pragma once
// Names and printed forms for the cases of table-driven tests, so that
// GoogleTest's output reads as a list of named cases, not byte dumps.
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// A GoogleTest parameter name made from arbitrary text: letters and digits
// kept, '/' as '_', '.' as "dot", anything else as 'x' and its hex value;
// "empty" for the empty text.
std::string readable_name(std::string_view text);

// The text in double quotes with C escapes for control and non-ASCII bytes,
// cut after `max` bytes with a note of the full length.
std::string printable(std::string_view text, size_t max = 120);

}  // namespace support
