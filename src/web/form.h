#pragma once
// Form parameters of a request: the URL-encoded body (for POST, PUT and
// PATCH), then the URL query. Failures while decoding are not reported; the
// pieces that decode are used.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"

namespace web {

struct Form {
    std::map<std::string, std::vector<std::string>, std::less<>> values;

    // Every value of the name in order, or nullptr when the name is absent.
    const std::vector<std::string>* get(std::string_view name) const;
};

// Adds the pieces of an application/x-www-form-urlencoded text to `into`.
// Pieces are split at '&' and then at their first '='; '+' is a space and
// %XX is decoded. Empty pieces, pieces holding ';' and pieces with a
// malformed escape are skipped.
void parse_urlencoded(std::string_view text, Form& into);

// The body's values first, then the query's. The body counts only for POST,
// PUT and PATCH with media type application/x-www-form-urlencoded, and only
// when it was read whole.
Form parse_form(const Request& req);

// True when the URL query holds ';', which no longer separates parameters.
bool query_has_semicolon(const Request& req);

}  // namespace web
