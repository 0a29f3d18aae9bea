#pragma once
// Reading HTTP/1.x answers back out of wire bytes, strictly: a body shorter
// than its Content-Length, a chunk without its line end, a chunked body
// without its last chunk and blank line, or bytes left after the answer are
// errors, never a body quietly cut or stretched. Every test reads answers
// with this parser, so a framing fault of the server cannot pass.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "web/fields.h"

namespace support {

struct ParsedResponse {
    std::string error;        // empty when the bytes held one well-formed answer
    bool incomplete = false;  // the bytes ended before the answer did (error says where)
    std::string version;      // "HTTP/1.1"
    int status = 0;
    std::string reason;
    web::Fields headers;
    std::string body;  // chunked bodies decoded; on an error, what was read of it
    bool chunked = false;
    bool close_delimited = false;  // neither a length nor chunks: the body ran to the end of the bytes
    size_t consumed = 0;           // bytes of the input this answer took

    bool ok() const { return error.empty(); }
    // The first value of a header, or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const { return headers.has(name); }
};

// Parses the answer at the start of wire and stops at its end: what follows
// (the next answer on a kept-alive connection) is left, and `consumed` says
// where it begins. An answer to HEAD, a 1xx, 204 or 304 has no body.
ParsedResponse parse_response_prefix(std::string_view wire, bool head_request = false);

// Parses wire as exactly one answer: a byte after its end is an error.
ParsedResponse parse_response(std::string_view wire, bool head_request = false);

// For failure messages: the status line, the error if any, and the start of the body.
std::ostream& operator<<(std::ostream& os, const ParsedResponse& r);

}  // namespace support
