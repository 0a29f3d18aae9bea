#include "support/environment.h"

#include <cstdlib>
#include <stdexcept>

namespace support {

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
    // An empty value would remove the variable on Windows.
    if (value.empty()) throw std::runtime_error("Windows has no empty environment variable: " + name);
    const int rc = ::_putenv_s(name.c_str(), value.c_str());
#else
    const int rc = ::setenv(name.c_str(), value.c_str(), 1);
#endif
    if (rc != 0) throw std::runtime_error("cannot set " + name);
}

void unsetEnv(const std::string& name) {
#ifdef _WIN32
    const int rc = ::_putenv_s(name.c_str(), "");
#else
    const int rc = ::unsetenv(name.c_str());
#endif
    if (rc != 0) throw std::runtime_error("cannot unset " + name);
}

std::string envDir(const char* name, const char* fallback) {
    const char* d = std::getenv(name);
    return d != nullptr && *d != '\0' ? d : fallback;
}

}  // namespace support
