#pragma once
// One gateway request in, one answer out: routing, opening the envelope, the
// operation, the demo remarks' answer shapes, and sealing. Knows nothing of
// sockets, so the listener only moves bytes.
#include <chrono>
#include <optional>
#include <string>

#include "envelope.h"
#include "order_book.h"

namespace demo_gateway {

inline constexpr const char* kContentType = "application/vnd.zelqa-v3.0+json";
// Added to the path of a "demo:redirect" order; its repeat is answered normally.
inline constexpr const char* kRedirectMarker = "demo-redirected=1";

struct GatewayRequest {
    std::string method;
    std::string target;  // path and query
    std::string contentType;
    std::optional<std::string> encryptKey;  // nullopt: no such header
    std::string merchantId;                 // the identifier headers
    std::string requestId;
    std::string partnerId;
    std::string acceptEncoding;
    std::string body;
};

struct GatewayReply {
    unsigned status = 200;
    std::string contentType;
    std::optional<std::string> encryptKey;  // nullopt: no Encryptkey header
    std::string location;                   // for a redirect
    std::string allow;                      // for 405
    bool gzip = false;                      // body is gzip-encoded
    std::string body;
    bool held = false;   // answered after the server's slow delay ("demo:slow")
    bool reset = false;  // no answer: the connection is reset ("demo:lost")

    // For the request's log line.
    std::string merchantId;
    std::string requestId;
    std::string outcome;
};

GatewayReply Handle(const GatewayRequest& request, OrderBook& book, const GatewayKeys& keys);

}  // namespace demo_gateway
