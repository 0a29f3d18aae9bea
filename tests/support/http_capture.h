#pragma once
// Running a handler against a ResponseWriter that records the wire bytes, and
// reading one HTTP/1.x response back out of such bytes.
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/fields.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace testsupport {

struct ParsedResponse {
    std::string error;  // empty when the bytes were one well-formed response
    std::string version;
    int status = 0;
    std::string reason;
    web::Fields headers;
    std::string body;  // chunked bodies decoded
    bool chunked = false;
    size_t consumed = 0;  // bytes of the input this response took

    bool ok() const { return error.empty(); }
    // The first value of a header, or "" when absent.
    std::string header(std::string_view name) const;
};

// Parses one response. A response to HEAD, a 1xx, 204 or 304 has no body;
// otherwise Content-Length, chunked coding, or the rest of the bytes.
ParsedResponse parse_response(std::string_view wire, bool head_request = false);

// A request as the listener would hand it over: the target split and decoded
// by the server's own code. Fails the current test when the target is malformed.
web::Request make_request(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {}, int version = 11);

using Handler = std::function<void(web::ResponseWriter&, const web::Request&)>;
using AsyncHandler = std::function<boost::asio::awaitable<void>(web::ResponseWriter&, const web::Request&)>;

// The exact bytes the handler's answer put on the wire (finish() included).
std::string capture(const web::Request& req, const Handler& handler);
// The same for a coroutine handler, run to its end on a loop of its own.
std::string capture(const web::Request& req, const AsyncHandler& handler);

// capture() then parse_response(); a response that leaves bytes over is an error.
ParsedResponse run(const web::Request& req, const Handler& handler);
ParsedResponse run(const web::Request& req, const AsyncHandler& handler);

}  // namespace testsupport
