#include "web/http_time.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace web {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails once anything did not match.
struct Reader {
    std::string_view s;
    bool ok = true;

    void lit(std::string_view l) {
        if (ok && s.substr(0, l.size()) == l) s.remove_prefix(l.size());
        else ok = false;
    }
    int digits(size_t n) {
        int v = 0;
        if (!ok || s.size() < n) {
            ok = false;
            return 0;
        }
        for (size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    // "08:49:37"
    void clock(int& hh, int& mm, int& ss) {
        hh = digits(2);
        lit(":");
        mm = digits(2);
        lit(":");
        ss = digits(2);
    }
    template <size_t N>
    int name(const std::array<std::string_view, N>& names) {
        if (ok) {
            for (size_t i = 0; i < N; ++i) {
                if (s.substr(0, names[i].size()) == names[i]) {
                    s.remove_prefix(names[i].size());
                    return static_cast<int>(i);
                }
            }
        }
        ok = false;
        return 0;
    }
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<long long> assemble(int year, int month, int day, int hh, int mm, int ss) {
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11 || day < 1) return std::nullopt;
    int limit = mdays[month] + (month == 1 && leap(year) ? 1 : 0);
    if (day > limit || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    if (ss == 60) ss = 59;  // a leap second reads as the second before it
    return platform::days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400LL +
           hh * 3600LL + mm * 60LL + ss;
}

std::optional<long long> imf_fixdate(std::string_view s) {
    Reader r{s};
    r.name(kDays);
    r.lit(", ");
    int day = r.digits(2);
    r.lit(" ");
    int month = r.name(kMonths);
    r.lit(" ");
    int year = r.digits(4);
    r.lit(" ");
    int hh = 0, mm = 0, ss = 0;
    r.clock(hh, mm, ss);
    r.lit(" GMT");
    if (!r.ok || !r.s.empty()) return std::nullopt;
    return assemble(year, month, day, hh, mm, ss);
}

std::optional<long long> rfc850(std::string_view s) {
    Reader r{s};
    r.name(kLongDays);
    r.lit(", ");
    int day = r.digits(2);
    r.lit("-");
    int month = r.name(kMonths);
    r.lit("-");
    int yy = r.digits(2);
    r.lit(" ");
    int hh = 0, mm = 0, ss = 0;
    r.clock(hh, mm, ss);
    r.lit(" GMT");
    if (!r.ok || !r.s.empty()) return std::nullopt;
    // Two-digit years: 69-99 are the 1900s, the rest the 2000s.
    return assemble(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, hh, mm, ss);
}

std::optional<long long> asctime_date(std::string_view s) {
    Reader r{s};
    r.name(kDays);
    r.lit(" ");
    int month = r.name(kMonths);
    r.lit(" ");
    if (r.ok && !r.s.empty() && r.s[0] == ' ') r.s.remove_prefix(1);  // day padded with a space
    int day = 0;
    if (r.ok && r.s.size() >= 2 && r.s[1] >= '0' && r.s[1] <= '9') day = r.digits(2);
    else day = r.digits(1);
    r.lit(" ");
    int hh = 0, mm = 0, ss = 0;
    r.clock(hh, mm, ss);
    r.lit(" ");
    int year = r.digits(4);
    if (!r.ok || !r.s.empty()) return std::nullopt;
    return assemble(year, month, day, hh, mm, ss);
}

}  // namespace

std::string_view http_date(long long unix_seconds) {
    // Files and answers of one second share their text: format it once per thread.
    thread_local long long cached_for = -1;
    thread_local std::string cached;
    if (unix_seconds == cached_for) return cached;
    cached = format_http_date(unix_seconds);
    cached_for = unix_seconds;
    return cached;
}

std::string format_http_date(long long unix_seconds) {
    const std::tm tm = platform::utc_calendar(static_cast<std::time_t>(unix_seconds));
    // kDays starts on Monday, tm_wday on Sunday.
    const std::string_view day = kDays[static_cast<size_t>((tm.tm_wday + 6) % 7)];
    const std::string_view month = kMonths[static_cast<size_t>(tm.tm_mon)];
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", day.data(), tm.tm_mday, month.data(),
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string_view http_date_now() {
    thread_local std::time_t cached_at = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_at) {
        cached = format_http_date(now);
        cached_at = now;
    }
    return cached;
}

std::optional<long long> parse_http_date(std::string_view s) {
    if (auto t = imf_fixdate(s)) return t;
    if (auto t = rfc850(s)) return t;
    return asctime_date(s);
}

}  // namespace web
