#pragma once
// The resident memory of this process, for tests that bound what a kind of
// client costs.
#include <cstddef>

namespace support {

// Bytes resident now; 0 where the system does not say (only Linux does here).
std::size_t residentBytes();

}  // namespace support
