#pragma once
// The few calls that differ between POSIX and Windows live behind this header.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// Writes the whole text to standard output in one call, so that lines of
// concurrent requests never tear. On a Windows console the UTF-8 text is
// written as Unicode so the Chinese labels show whatever the code page.
void write_stdout(std::string_view text);

// Same for standard error.
void write_stderr(std::string_view text);

// The local time as "YYYY/MM/DD HH:MM:SS".
std::string local_timestamp();

// The calendar fields of a Unix time in UTC, and in the local time zone.
std::tm utc_calendar(std::time_t t);
std::tm local_calendar(std::time_t t);

// Fills the buffer from the system's cryptographic random source; false
// when the source fails.
bool random_bytes(unsigned char* out, std::size_t n);

// The number of cores this process may run on (its CPU affinity where the
// system has one), at least 1.
unsigned usable_cores();

// The operating system's text for an errno value ("no such file or directory").
std::string os_reason(int err);

}  // namespace platform
