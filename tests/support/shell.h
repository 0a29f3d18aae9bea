#pragma once
// Running shell commands (the openssl command line, the demo's scripts) from tests.
#include <string>
#include <string_view>

namespace support {

// Runs a shell command; throws std::runtime_error with its output when it
// exits non-zero. Returns standard output and error together.
std::string runOk(const std::string& command);
// Runs a shell command, its output discarded, and returns its exit status.
int runStatus(const std::string& command);
// Single-quoted for the shell.
std::string shellQuote(std::string_view s);

}  // namespace support
