#pragma once
// Where the running test program lives, to start programs built beside it.
#include <filesystem>

namespace support {

// The running program's own file (/proc/self/exe; on Windows its module name).
std::filesystem::path thisProgram();

}  // namespace support
