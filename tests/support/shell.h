#pragma once
// Running commands (the openssl command line, the demo's scripts) from tests.
//
// On POSIX a command line goes to /bin/sh. On Windows there is no shell: the
// first word names the program (found as CreateProcess finds programs: beside
// the test program, then on the PATH) and the rest are its arguments, quoted
// with shellQuote(); no redirection, pipe or "&&".
#include <string>
#include <string_view>

namespace support {

// Runs a command; throws std::runtime_error with its output when it exits
// non-zero. Returns standard output and error together.
std::string runOk(const std::string& command);
// Runs a command, its output discarded, and returns its exit status (-1 when
// it could not be started or did not exit by itself).
int runStatus(const std::string& command);
// One argument, quoted for the command line: single quotes for the shell,
// double quotes by Windows' rules on Windows.
std::string shellQuote(std::string_view s);

}  // namespace support
