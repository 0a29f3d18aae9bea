#pragma once
// Times as the operator reads them: the journal keeps UTC in ISO 8601
// ("2027-01-02T12:41:05.123Z"); the export shows local time with its zone
// named ("2027-01-02 20:41:05", zone "UTC+8"), as the pages do.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace gomod {

// The Unix time of "YYYY-MM-DDTHH:MM:SS[.fff]Z"; none for any other text.
std::optional<std::time_t> UtcSeconds(std::string_view iso);

// Minutes the local zone is ahead of UTC at that moment (480 in Beijing, -180 in São Paulo).
int ZoneMinutes(std::time_t t);

// "UTC" for 0, "UTC+8", "UTC+5:30", "UTC-3", "UTC-9:30".
std::string ZoneText(int minutes_east);

// The local time of a journal time, "2027-01-02 20:41:05", with " UTC+5:30"
// after it when its zone is not `zone_minutes` (a daylight-saving change
// between the row and the export); a text that is no time as it stands.
std::string LocalTimeText(std::string_view iso, int zone_minutes);

}  // namespace gomod
