#pragma once
// One parsed HTTP request as the handlers see it.
#include <string>

#include "web/fields.h"

namespace web {

struct Request {
    std::string method;     // as sent, case kept ("GET", "get", "POST")
    std::string target;     // the request-target as sent
    std::string raw_path;   // the target's path, still percent-encoded
    std::string path;       // the path, percent-decoded
    std::string raw_query;  // the text after the first '?', without it
    int version = 11;       // 10 for HTTP/1.0, 11 for HTTP/1.1
    Fields headers;
    std::string body;
    bool body_complete = true;  // false when the body was too large or its reading failed
    // The body did not arrive whole: the client stopped sending before its
    // end, or its chunked framing was malformed (a body over the form limit
    // is not cut short: it is judged by its size).
    bool body_cut_short = false;
    std::string remote_addr;  // the client's "host:port"
    std::string local_addr;   // the address the connection arrived on, "host:port"

    bool is_head() const { return method == "HEAD"; }
};

}  // namespace web
