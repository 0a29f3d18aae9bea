#pragma once
// The process-wide HTTPS transport to the gateway: one libcurl multi handle
// owned by one client thread, started at the first exchange. Requests reach
// that thread through a locked queue; each completion is handed back by calling
// the request's callback on that thread, so no caller ever blocks on the
// network. All exchanges share its pool of connections.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace utils {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct GatewayRequest {
    std::string url;
    HeaderList headers;  // sent as given, in this order, after Host and User-Agent
    std::string body;
    // A reachability probe: only the connection (proxy tunnel and TLS
    // handshake, verified as for an exchange) is made, within this many
    // milliseconds, on a fresh connection that is closed afterwards.
    long connect_only_ms = 0;
};

struct GatewayReply {
    Error err;        // a failed exchange: no connection, TLS, redirects, reading
    long status = 0;  // of the final answer, after redirects
    HeaderList headers;  // of the final answer only, in arrival order, names as received
    std::string body;    // whole, gzip already decoded
    int failure = 0;     // libcurl's code of a failed exchange, 0 otherwise
    // Whether bytes of the request may have left: false only when no
    // connection to the gateway was ready to carry it (a refused connection,
    // a failed TLS handshake, an address that did not resolve).
    bool sent = false;
    bool trust_failed = false;  // the gateway's certificate chain was not trusted
};

// Once at start-up, before the first exchange: an extra trusted CA file (PEM),
// "" for none. Trust is the system's store plus this file.
void ConfigureGatewayTransport(std::string ca_file);

// The same with the system store named explicitly: a hashed certificate
// directory (as made by "openssl rehash"), "" for the one libcurl was built
// with. For systems that keep their store elsewhere.
void ConfigureGatewayTransport(std::string ca_file, std::string system_ca_dir);

// Hands the request to the transport's thread; `done` runs exactly once, on
// that thread, and must not block it. The POST carries, in this order, the
// body's Content-Length, the request's headers and "Accept-Encoding: gzip".
void SendToGateway(GatewayRequest req, std::function<void(GatewayReply)> done);

}  // namespace utils
