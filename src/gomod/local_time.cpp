#include "gomod/local_time.h"

#include <charconv>
#include <cstdio>

#include "platform/platform.h"

namespace gomod {

namespace {

long long seconds_of(const std::tm& t) {
    return platform::days_from_civil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1),
                                     static_cast<unsigned>(t.tm_mday)) *
               86400LL +
           t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

// The digits at [at, at + n) of text as a number; -1 when they are not all digits.
int digits(std::string_view text, size_t at, size_t n) {
    int v = 0;
    const char* first = text.data() + at;
    auto r = std::from_chars(first, first + n, v);
    return r.ec == std::errc() && r.ptr == first + n && first[0] != '-' && first[0] != '+' ? v : -1;
}

}  // namespace

std::optional<std::time_t> UtcSeconds(std::string_view iso) {
    // 2027-01-02T12:41:05Z, with an optional fraction before the Z.
    if (iso.size() < 20 || iso.back() != 'Z' || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' ||
        iso[16] != ':')
        return std::nullopt;
    const std::string_view fraction = iso.substr(19, iso.size() - 20);
    if (!fraction.empty() &&
        (fraction[0] != '.' || fraction.size() < 2 || digits(fraction, 1, fraction.size() - 1) < 0))
        return std::nullopt;
    const int y = digits(iso, 0, 4), mo = digits(iso, 5, 2), d = digits(iso, 8, 2);
    const int h = digits(iso, 11, 2), mi = digits(iso, 14, 2), s = digits(iso, 17, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
        return std::nullopt;
    return static_cast<std::time_t>(platform::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                                        86400LL +
                                    h * 3600LL + mi * 60LL + s);
}

int ZoneMinutes(std::time_t t) {
    return static_cast<int>((seconds_of(platform::local_calendar(t)) - seconds_of(platform::utc_calendar(t))) / 60);
}

std::string ZoneText(int minutes_east) {
    if (minutes_east == 0) return "UTC";
    const int abs = minutes_east < 0 ? -minutes_east : minutes_east;
    std::string out = std::string("UTC") + (minutes_east < 0 ? "-" : "+") + std::to_string(abs / 60);
    if (abs % 60) {
        char minutes[8];
        std::snprintf(minutes, sizeof minutes, ":%02d", abs % 60);
        out += minutes;
    }
    return out;
}

std::string LocalTimeText(std::string_view iso, int zone_minutes) {
    const std::optional<std::time_t> t = UtcSeconds(iso);
    if (!t) return std::string(iso);
    const std::tm l = platform::local_calendar(*t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday,
                  l.tm_hour, l.tm_min, l.tm_sec);
    std::string out = buf;
    const int zone = ZoneMinutes(*t);
    if (zone != zone_minutes) out += " " + ZoneText(zone);
    return out;
}

}  // namespace gomod
