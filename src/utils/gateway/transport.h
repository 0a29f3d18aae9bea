#pragma once
// The HTTPS transport to the gateway: one libcurl multi handle owned by one
// client thread, made from the settings at start and handed to whatever
// talks to the gateway. Requests reach that thread through a locked queue;
// each completion is handed back by calling the request's callback on that
// thread, so no caller ever blocks on the network. All exchanges through one
// transport share its pool of connections and its TLS session cache.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "utils/gateway/trust_and_proxy.h"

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
    base::Error err;     // a failed exchange: no connection, TLS, redirects, reading
    long status = 0;     // of the final answer, after redirects
    HeaderList headers;  // of the final answer only, in arrival order, names as received
    std::string body;    // whole, gzip already decoded
    int failure = 0;     // libcurl's code of a failed exchange, 0 otherwise
    // Whether bytes of the request may have left: false only when no
    // connection to the gateway was ready to carry it (a refused connection,
    // a failed TLS handshake, an address that did not resolve).
    bool sent = false;
    bool trust_failed = false;  // the gateway's certificate chain was not trusted
};

// What a transport is made from, fixed for its life.
struct TransportSettings {
    std::string ca_file;  // extra trusted CA certificates (PEM), "" for none
    // The system store named explicitly: a hashed certificate directory (as
    // made by "openssl rehash"), "" for the one libcurl was built with. For
    // systems that keep their store elsewhere.
    std::string system_ca_dir;
    ProxySettings proxies;  // none unless given (see readProxyEnvironment)
    // How long a new connection may take: its TCP connection (with a proxy's
    // tunnel) and then its TLS handshake, each timed on its own. An exchange
    // that finds no idle connection opens one of its own, so exchanges never
    // wait on each other's connection.
    long connect_timeout_ms = 30'000;
    long tls_handshake_timeout_ms = 10'000;
    // How many idle connections per host the pool keeps for later exchanges;
    // an exchange that starts while this many others to its host are in
    // flight closes its connection when done. A host that answers over HTTP/2
    // shares one connection instead.
    std::size_t idle_connections = 2;
};

class GatewayTransport {
public:
    // Starts the client thread. Trust is the system's store plus the extra
    // file; a file that can't be read fails every exchange, naming it.
    explicit GatewayTransport(TransportSettings settings);
    // Whatever is still in flight ends with an error; its callbacks run first.
    ~GatewayTransport();
    GatewayTransport(const GatewayTransport&) = delete;
    GatewayTransport& operator=(const GatewayTransport&) = delete;

    // Hands the request to the transport's thread; `done` runs exactly once,
    // on that thread, and must not block it. The POST carries, in this order,
    // the body's Content-Length, the request's headers and
    // "Accept-Encoding: gzip".
    void send(GatewayRequest req, std::function<void(GatewayReply)> done);

private:
    class Client;
    std::unique_ptr<Client> client_;
};

}  // namespace utils
