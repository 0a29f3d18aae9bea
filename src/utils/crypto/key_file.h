#pragma once
// A key file as read once for one operation. Every later step of that
// operation uses these bytes, so a file that becomes unreadable (descriptors
// used up) or is replaced mid-operation cannot fail a step after the gateway
// has acted; a replaced file takes effect at the next operation.
#include <string>

#include "platform/whole_file.h"

namespace utils {

struct KeyFile {
    std::string path;
    platform::WholeFile read;  // the bytes, or the error of reading them
};

KeyFile ReadKeyFile(const std::string& path);

}  // namespace utils
