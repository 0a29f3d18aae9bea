#pragma once
// The line wrapping of PEM text, which the certificate's PEM block is made
// with; utils/ecb.h gives it to the toolkit's callers beside the block mode.
#include <cstddef>
#include <string_view>
#include <vector>

namespace utils {

// Cuts `buf` into pieces of `lim` bytes, the last one possibly shorter
// (64 gives the lines of a PEM block). An empty `buf` gives no pieces.
std::vector<std::string_view> split(std::string_view buf, std::size_t lim);

}  // namespace utils
