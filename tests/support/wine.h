#pragma once
// Whether a Windows test program runs under Wine rather than Windows, for the
// few cases where Wine does not do what Windows does.
#include <string>

namespace support {

// True on Windows builds running under Wine (ntdll exports wine_get_version);
// false everywhere else.
bool runningUnderWine();

// "Wine 8.0" under Wine, "" elsewhere: for the reason a skipped test prints.
std::string wineVersion();

}  // namespace support
