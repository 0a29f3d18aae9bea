#pragma once
// The server's own log lines (abandoned requests, failed accepts, warnings)
// go to standard error, each prefixed with the local "YYYY/MM/DD HH:MM:SS ".
#include <string_view>

namespace web {

void log_error(std::string_view message);

}  // namespace web
