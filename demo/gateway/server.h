#pragma once
// The HTTPS side of the demo gateway: HTTP/1.1 over TLS on one io_context,
// one coroutine per connection, persistent connections. Every request goes
// through Handle() and leaves one line on standard output.
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "envelope.h"
#include "order_book.h"

namespace demo_gateway {

// A TLS server context with the certificate chain and key from PEM files,
// TLS 1.2 at least, and "http/1.1" chosen when the client offers it by ALPN.
// The failure names the file and the reason.
std::optional<std::string> MakeTlsContext(boost::asio::ssl::context& tls, const std::string& certFile,
                                          const std::string& keyFile);

struct ServerContext {
    boost::asio::ssl::context& tls;
    OrderBook& book;
    const GatewayKeys& keys;
    std::chrono::milliseconds slowDelay;  // how long a "demo:slow" answer is held
};

// Accepts connections until the acceptor is closed, each served on its own
// coroutine on the acceptor's executor.
void StartAccepting(boost::asio::ip::tcp::acceptor& acceptor, ServerContext context);

}  // namespace demo_gateway
