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

// Days from 1970-01-01 to a proleptic Gregorian date (month 1-12): what
// turns calendar fields back into a Unix time without the local zone.
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Fills the buffer from the system's cryptographic random source; false
// when the source fails.
bool random_bytes(unsigned char* out, std::size_t n);

// An environment variable's value as UTF-8 ("" when it is unset).
std::string environment_text(const char* name);

// The machine's name and the name of the user the process runs as (UTF-8);
// "" when the system cannot say.
std::string host_name();
std::string user_name();

// The number of cores this process may run on (its CPU affinity where the
// system has one), at least 1.
unsigned usable_cores();

// "host/user": this machine's name and the user running the program, what
// names an operator's desk when the operator has not named it.

// The operating system's text for an errno value ("no such file or directory").
std::string os_reason(int err);

}  // namespace platform
