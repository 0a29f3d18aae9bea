#pragma once
// HTTP dates: written for Date and Last-Modified, read from the conditional
// request headers.
#include <optional>
#include <string>
#include <string_view>

namespace web {

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time, cached per second.
std::string_view http_date_now();

// "Mon, 02 Jan 2006 15:04:05 GMT" for a Unix time. The last one is kept per
// thread, and the text stays valid until the thread asks for another time.
std::string_view http_date(long long unix_seconds);
std::string format_http_date(long long unix_seconds);

// Unix seconds of an HTTP date in any of its three forms: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT")
// and asctime ("Sun Nov  6 08:49:37 1994"); nullopt for anything else.
std::optional<long long> parse_http_date(std::string_view s);

}  // namespace web
