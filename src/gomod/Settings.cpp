#include "gomod/Settings.h"

#include <cstdlib>

namespace gomod {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

Settings ReadSettings() {
    Settings s;
    s.gateway_url = env("TRANSFER_CONSOLE_GATEWAY_URL");
    s.keystore_password = env("TRANSFER_CONSOLE_KEYSTORE_PASSWORD");
    s.ca_file = env("TRANSFER_CONSOLE_CA_FILE");
    return s;
}

}  // namespace gomod
