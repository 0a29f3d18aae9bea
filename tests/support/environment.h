#pragma once
// Setting and clearing this process's environment variables from tests, the
// same on POSIX and Windows (where names are the same in any letter case).
#include <string>

namespace support {

void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// The variable's value, or `fallback` when it is unset or empty.
std::string envDir(const char* name, const char* fallback);

}  // namespace support
