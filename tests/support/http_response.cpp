#include "support/http_response.h"

#include <charconv>
#include <ostream>

#include "support/case_names.h"

namespace support {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One CRLF-terminated line at pos; false when the bytes end first.
bool next_line(std::string_view wire, size_t& pos, std::string_view& line) {
    size_t end = wire.find("\r\n", pos);
    if (end == std::string_view::npos) return false;
    line = wire.substr(pos, end - pos);
    pos = end + 2;
    return true;
}

ParsedResponse& fail(ParsedResponse& r, std::string why, bool incomplete = false) {
    r.error = std::move(why);
    r.incomplete = incomplete;
    return r;
}

}  // namespace

std::string ParsedResponse::header(std::string_view name) const {
    const std::string* v = headers.get(name);
    return v ? *v : std::string();
}

ParsedResponse parse_response_prefix(std::string_view wire, bool head_request) {
    ParsedResponse r;
    size_t pos = 0;
    std::string_view line;
    if (!next_line(wire, pos, line))
        return fail(r, wire.empty() ? "no bytes at all" : "status line not terminated", true);
    const size_t sp1 = line.find(' ');
    r.version = std::string(line.substr(0, sp1));
    if (sp1 == std::string_view::npos || (r.version != "HTTP/1.1" && r.version != "HTTP/1.0"))
        return fail(r, "bad status line: " + printable(line));
    std::string_view rest = line.substr(sp1 + 1);
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), r.status);
    if (ec != std::errc() || p != rest.data() + 3 || r.status < 100 || (rest.size() > 3 && rest[3] != ' '))
        return fail(r, "bad status code: " + printable(line));
    r.reason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    for (;;) {
        if (!next_line(wire, pos, line)) return fail(r, "header not terminated", true);
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail(r, "bad header line: " + printable(line));
        for (char c : line.substr(0, colon))
            if (!is_token_char(c)) return fail(r, "bad header name: " + printable(line));
        const std::string_view value = line.substr(colon + 1);
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return fail(r, "control character in header value: " + printable(line));
        r.headers.add(line.substr(0, colon), trim(value));
    }

    const bool no_body = head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    const std::string te = r.header("Transfer-Encoding");
    if (no_body) {
        // nothing follows the header
    } else if (r.headers.has("Transfer-Encoding")) {
        if (te != "chunked" || r.headers.values("Transfer-Encoding").size() != 1)
            return fail(r, "unexpected Transfer-Encoding: " + te);
        if (r.headers.has("Content-Length")) return fail(r, "both Content-Length and chunked");
        r.chunked = true;
        for (;;) {
            if (!next_line(wire, pos, line)) return fail(r, "chunk size line missing", true);
            const std::string_view size_text = line.substr(0, line.find(';'));
            size_t n = 0;
            auto [q, e] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
            if (size_text.empty() || e != std::errc() || q != size_text.data() + size_text.size())
                return fail(r, "bad chunk size: " + printable(line));
            if (n == 0) break;
            if (wire.size() - pos < n + 2) {
                r.body.append(wire.substr(pos, std::min(n, wire.size() - pos)));
                return fail(r, "chunk data short or not terminated", true);
            }
            if (wire.substr(pos + n, 2) != "\r\n") return fail(r, "chunk data not followed by CRLF");
            r.body.append(wire.substr(pos, n));
            pos += n + 2;
        }
        for (;;) {  // the trailer section and the blank line that ends the body
            if (!next_line(wire, pos, line)) return fail(r, "chunked body not terminated", true);
            if (line.empty()) break;
        }
    } else if (r.headers.has("Content-Length")) {
        if (r.headers.values("Content-Length").size() != 1) return fail(r, "several Content-Length fields");
        const std::string cl = r.header("Content-Length");
        size_t n = 0;
        auto [q, e] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (cl.empty() || e != std::errc() || q != cl.data() + cl.size()) return fail(r, "bad Content-Length: " + cl);
        if (wire.size() - pos < n) {
            r.body = std::string(wire.substr(pos));
            return fail(r, "body shorter than Content-Length (" + std::to_string(wire.size() - pos) + " < " + cl + ")",
                        true);
        }
        r.body = std::string(wire.substr(pos, n));
        pos += n;
    } else {
        r.close_delimited = true;
        r.body = std::string(wire.substr(pos));  // delimited by the end of the connection
        pos = wire.size();
    }
    r.consumed = pos;
    return r;
}

ParsedResponse parse_response(std::string_view wire, bool head_request) {
    ParsedResponse r = parse_response_prefix(wire, head_request);
    if (r.ok() && r.consumed != wire.size())
        r.error = std::to_string(wire.size() - r.consumed) +
                  " bytes after the end of the answer: " + printable(wire.substr(r.consumed), 60);
    return r;
}

std::ostream& operator<<(std::ostream& os, const ParsedResponse& r) {
    os << r.version << ' ' << r.status << ' ' << r.reason;
    if (!r.ok()) os << " [" << r.error << "]";
    return os << ", body " << printable(r.body, 80);
}

}  // namespace support
