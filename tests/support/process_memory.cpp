#include "support/process_memory.h"

#include <fstream>
#include <string>

namespace support {

std::size_t residentBytes() {
#ifdef __linux__
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
#endif
    return 0;
}

}  // namespace support
