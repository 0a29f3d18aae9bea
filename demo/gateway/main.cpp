// demo-gateway: plays the payment gateway's side of the transfer protocol on
// a loopback HTTPS port, for trying transfer-console without a gateway
// account and for tests. Orders live in memory until the process ends.
#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/abandon.h"
#include "options.h"
#include "order_book.h"
#include "platform/platform.h"
#include "platform/whole_file.h"
#include "server.h"
#include "utils/crypto/certificate.h"
#include "utils/crypto/keystore.h"
#include "utils/crypto/ossl.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int fail(const std::string& message, int status = 1) {
    platform::write_stderr("demo-gateway: " + message + "\n");
    return status;
}

// Both key files are read again at every use; loading them once here only
// turns a wrong path or password into a message at start-up.
std::optional<std::string> checkKeyFiles(const demo_gateway::Options& o) {
    try {
        utils::loadPrivateKey(o.keyStore, o.password);
        platform::WholeFile cert = platform::read_whole_file(o.merchantCert, platform::FileKinds::any);
        if (cert.error) return "merchant certificate: " + *cert.error;
        utils::publicKeyFromCertificate(cert.bytes, o.merchantCert);
    } catch (const base::RequestAbandoned& e) {
        return e.what();
    }
    return std::nullopt;
}

int run(demo_gateway::Options& o) {
    if (auto err = checkKeyFiles(o)) return fail(*err);

    asio::ssl::context tls(asio::ssl::context::tls_server);
    if (auto err = demo_gateway::MakeTlsContext(tls, o.tlsCert, o.tlsKey)) return fail(*err);

    asio::io_context io(1);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(o.listen == "localhost" ? "127.0.0.1" : o.listen, ec);
    if (ec) return fail("bad listen address " + o.listen + ": " + ec.message(), 2);
    const tcp::endpoint endpoint(address, o.port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen on " + o.listen + ":" + std::to_string(o.port) + ": " + ec.message());

    demo_gateway::OrderBook book;
    const demo_gateway::GatewayKeys keys{o.keyStore, o.password, o.merchantCert};
    demo_gateway::StartAccepting(acceptor, {tls, book, keys, o.slowDelay});

    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](const boost::system::error_code&, int) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        io.stop();
    });

    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    platform::write_stdout("listening on https://" + host + ":" + std::to_string(acceptor.local_endpoint().port()) +
                           "\n");
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a closed stdout pipe must not end the server
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    demo_gateway::ParsedOptions parsed = demo_gateway::ParseOptions(args, std::getenv(demo_gateway::kPasswordVariable));
    if (auto* usage = std::get_if<demo_gateway::Usage>(&parsed)) {
        platform::write_stdout(usage->text);
        return 0;
    }
    if (auto* err = std::get_if<demo_gateway::OptionsError>(&parsed)) return fail(err->message, 2);
    auto& options = std::get<demo_gateway::Options>(parsed);
    const int status = run(options);
    utils::ossl::cleanse(options.password);
    return status;
}
