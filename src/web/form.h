#pragma once
// Form parameters of a request: the URL-encoded body (for POST, PUT and
// PATCH), then the URL query. Failures while decoding are not reported; the
// pieces that decode are used.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/request.h"

namespace web {

// The pieces are kept in one block, in order, each name and value behind its
// length, so that a body of many tiny pieces costs little more than its own
// size once decoded.
class Form {
public:
    void add(std::string_view name, std::string_view value);
    void reserve_more(size_t bytes) { data_.reserve(data_.size() + bytes); }

    // The first value of the name, or nothing when the name is absent.
    std::optional<std::string_view> first(std::string_view name) const;
    // Every value of the name in order, or nothing when the name is absent.
    std::optional<std::vector<std::string>> get(std::string_view name) const;
    // Every piece in order: fn(name, value).
    void each(const std::function<void(std::string_view, std::string_view)>& fn) const;
    // Names to their values, for inspection.
    std::map<std::string, std::vector<std::string>> as_map() const;

    size_t stored_bytes() const { return data_.capacity(); }

private:
    std::string data_;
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
// Puts the warning for such a query on the error log, once its request is served.
void warn_of_query_semicolon(const Request& req);

}  // namespace web
