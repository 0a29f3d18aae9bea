#pragma once
// The server's own log lines (abandoned requests, failed accepts, warnings)
// go to standard error, each prefixed with the local "YYYY/MM/DD HH:MM:SS ".
// Header values and targets reach them as the client sent them, so control
// characters and bytes that are not UTF-8 are shown as escapes.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// One line; a detail (the failing request) follows on a line of its own,
// indented by a tab.
void log_error(std::string_view message, std::string_view detail = {});

// The completion handler of a spawned coroutine: the exception it ended with,
// if any, goes to the error log as "<what> ended: <reason>".
std::function<void(std::exception_ptr)> log_failed_end(std::string what);

}  // namespace base
