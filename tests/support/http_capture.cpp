#include "support/http_capture.h"

#include <gtest/gtest.h>

#include "support/run_on_loop.h"
#include "web/request_target.h"

namespace support {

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
    return capture(req, [&handler](web::ResponseWriter& w, const web::Request& r) { runOnLoop(handler(w, r)); });
}

std::string capture_as_connection(const web::Request& req, const AsyncHandler& handler) {
    std::string wire;
    web::ResponseWriter w(req, wire);
    runOnLoop(handler(w, req));
    w.finish();
    return wire.append(w.attached());
}

ParsedResponse run(const web::Request& req, const Handler& handler) {
    return parse_response(capture(req, handler), req.is_head());
}

ParsedResponse run(const web::Request& req, const AsyncHandler& handler) {
    return parse_response(capture(req, handler), req.is_head());
}

ParsedResponse run_as_connection(const web::Request& req, const AsyncHandler& handler) {
    return parse_response(capture_as_connection(req, handler), req.is_head());
}

}  // namespace support
