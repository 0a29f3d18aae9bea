#pragma once
// Running a handler against a ResponseWriter that records the wire bytes,
// sync or coroutine, and reading its answer back with the strict parser.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/http_response.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace support {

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

// The same through a connection's wire buffer, as the session's writer
// works: the header block and what follows it in the buffer, then the bytes
// in memory the writer attached after them.
std::string capture_as_connection(const web::Request& req, const AsyncHandler& handler);

// capture() then parse_response(): the bytes must be exactly one answer.
ParsedResponse run(const web::Request& req, const Handler& handler);
ParsedResponse run(const web::Request& req, const AsyncHandler& handler);
ParsedResponse run_as_connection(const web::Request& req, const AsyncHandler& handler);

}  // namespace support
