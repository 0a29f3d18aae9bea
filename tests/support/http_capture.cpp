#include "support/http_capture.h"

#include <gtest/gtest.h>

#include <charconv>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "web/request_target.h"

namespace testsupport {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One CRLF-terminated line at pos; false when there is none.
bool next_line(std::string_view wire, size_t& pos, std::string_view& line) {
    size_t end = wire.find("\r\n", pos);
    if (end == std::string_view::npos) return false;
    line = wire.substr(pos, end - pos);
    pos = end + 2;
    return true;
}

}  // namespace

std::string ParsedResponse::header(std::string_view name) const {
    const std::string* v = headers.get(name);
    return v ? *v : std::string();
}

ParsedResponse parse_response(std::string_view wire, bool head_request) {
    ParsedResponse r;
    size_t pos = 0;
    std::string_view line;
    if (!next_line(wire, pos, line)) {
        r.error = "no status line";
        return r;
    }
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || line.substr(0, 5) != "HTTP/") {
        r.error = "bad status line: " + std::string(line);
        return r;
    }
    r.version = std::string(line.substr(0, sp1));
    std::string_view rest = line.substr(sp1 + 1);
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), r.status);
    if (ec != std::errc() || p != rest.data() + 3 || (rest.size() > 3 && rest[3] != ' ')) {
        r.error = "bad status code: " + std::string(line);
        return r;
    }
    r.reason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    for (;;) {
        if (!next_line(wire, pos, line)) {
            r.error = "header not terminated";
            return r;
        }
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            r.error = "bad header line: " + std::string(line);
            return r;
        }
        r.headers.add(line.substr(0, colon), trim(line.substr(colon + 1)));
    }

    const bool no_body = head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    const std::string te = r.header("Transfer-Encoding");
    if (no_body) {
        // nothing follows
    } else if (!te.empty()) {
        if (te != "chunked") {
            r.error = "unexpected Transfer-Encoding: " + te;
            return r;
        }
        if (r.headers.has("Content-Length")) {
            r.error = "both Content-Length and chunked";
            return r;
        }
        r.chunked = true;
        for (;;) {
            if (!next_line(wire, pos, line)) {
                r.error = "chunk size line missing";
                return r;
            }
            std::string_view size_text = line.substr(0, line.find(';'));
            size_t n = 0;
            auto [q, e] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
            if (e != std::errc() || q != size_text.data() + size_text.size() || size_text.empty()) {
                r.error = "bad chunk size: " + std::string(line);
                return r;
            }
            if (n == 0) break;
            if (wire.size() - pos < n + 2 || wire.substr(pos + n, 2) != "\r\n") {
                r.error = "chunk data short or not terminated";
                return r;
            }
            r.body.append(wire.substr(pos, n));
            pos += n + 2;
        }
        for (;;) {  // trailer section
            if (!next_line(wire, pos, line)) {
                r.error = "chunked body not terminated";
                return r;
            }
            if (line.empty()) break;
        }
    } else if (r.headers.has("Content-Length")) {
        if (r.headers.values("Content-Length").size() != 1) {
            r.error = "several Content-Length fields";
            return r;
        }
        const std::string cl = r.header("Content-Length");
        size_t n = 0;
        auto [q, e] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (e != std::errc() || q != cl.data() + cl.size() || cl.empty()) {
            r.error = "bad Content-Length: " + cl;
            return r;
        }
        if (wire.size() - pos < n) {
            r.error = "body shorter than Content-Length (" + std::to_string(wire.size() - pos) + " < " + cl + ")";
            return r;
        }
        r.body = std::string(wire.substr(pos, n));
        pos += n;
    } else {
        r.body = std::string(wire.substr(pos));  // delimited by the end of the connection
        pos = wire.size();
    }
    r.consumed = pos;
    return r;
}

web::Request make_request(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, int version) {
    web::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.version = version;
    req.remote_addr = "127.0.0.1:50000";
    for (auto& [k, v] : headers) req.headers.add(k, v);
    if (!web::split_request_target(req)) ADD_FAILURE() << "malformed request target: " << req.target;
    return req;
}

std::string capture(const web::Request& req, const Handler& handler) {
    std::string wire;
    web::ResponseWriter w(req, [&wire](std::string_view bytes) {
        wire.append(bytes);
        return true;
    });
    handler(w, req);
    w.finish();
    return wire;
}

std::string capture(const web::Request& req, const AsyncHandler& handler) {
    return capture(req, [&handler](web::ResponseWriter& w, const web::Request& r) {
        boost::asio::io_context loop;
        std::exception_ptr failure;
        boost::asio::co_spawn(loop, handler(w, r), [&failure](std::exception_ptr e) { failure = e; });
        loop.run();
        if (failure) std::rethrow_exception(failure);
    });
}

namespace {
ParsedResponse parse_whole(const web::Request& req, const std::string& wire) {
    ParsedResponse r = parse_response(wire, req.is_head());
    if (r.ok() && r.consumed != wire.size())
        r.error = std::to_string(wire.size() - r.consumed) + " bytes after the end of the response";
    return r;
}
}  // namespace

ParsedResponse run(const web::Request& req, const Handler& handler) { return parse_whole(req, capture(req, handler)); }

ParsedResponse run(const web::Request& req, const AsyncHandler& handler) {
    return parse_whole(req, capture(req, handler));
}

}  // namespace testsupport
