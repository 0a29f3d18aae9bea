#pragma once
// The merchant's settings, read once from the environment at start-up.
#include <string>

namespace gomod {

struct Settings {
    std::string gateway_url;        // TRANSFER_CONSOLE_GATEWAY_URL: the gateway's HTTPS base address
    std::string keystore_password;  // TRANSFER_CONSOLE_KEYSTORE_PASSWORD: never printed or logged
    std::string ca_file;            // TRANSFER_CONSOLE_CA_FILE: extra trusted CA certificates (PEM)
};

Settings ReadSettings();

}  // namespace gomod
