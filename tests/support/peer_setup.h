#pragma once
// What every loopback peer of the tests does: take its certificate and key,
// listen on 127.0.0.1 at a port the system picks, run its loop on a thread
// of its own from its accepting coroutine on, and stop it when it goes.
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

inline void startPeer(boost::asio::io_context& loop, boost::asio::awaitable<void> accept, std::thread& thread) {
    boost::asio::co_spawn(loop, std::move(accept), boost::asio::detached);
    thread = std::thread([&loop] { loop.run(); });
}

// Before the peer's parts go: nothing of it runs once this returns.
inline void stopPeer(boost::asio::io_context& loop, std::thread& thread) {
    loop.stop();
    thread.join();
}

}  // namespace support
