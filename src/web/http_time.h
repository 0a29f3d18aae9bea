#pragma once
// Reading the dates of conditional request headers.
#include <optional>
#include <string_view>

namespace web {

// Unix seconds of an HTTP date in any of its three forms: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT")
// and asctime ("Sun Nov  6 08:49:37 1994"); nullopt for anything else.
std::optional<long long> parse_http_date(std::string_view s);

}  // namespace web
