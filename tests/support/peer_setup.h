#pragma once
// What every TLS peer of the tests does first: take its certificate and key,
// and listen on 127.0.0.1 at a port the system picks.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "support/test_ca.h"

namespace support {

inline void useCertificate(boost::asio::ssl::context& tls, const ServerCertificate& cert) {
    tls.use_certificate_chain_file(cert.certFile);
    tls.use_private_key_file(cert.keyFile, boost::asio::ssl::context::pem);
}

inline void listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor) {
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
}

}  // namespace support
