#include "support/silent_gateway.h"

#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace support {

namespace {

#ifndef _WIN32
// A connection attempt that has not completed within ms stays pending: its
// SYN was dropped. True when it completed.
bool connects_within(Socket fd, const sockaddr_in& to, int ms) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, ms) == 1;
}
#endif

}  // namespace

SilentGateway::SilentGateway(Kind kind) {
    listener_ = openSocket(AF_INET);
    if (listener_ == kNoSocket) throw std::runtime_error("socket: " + lastSocketError());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("bind: " + lastSocketError());
    port_ = ntohs(a.sin_port);
    // Never accepted: the system completes the TCP handshakes into the queue.
    if (::listen(listener_, kind == Kind::no_tls ? 128 : 0) != 0)
        throw std::runtime_error("listen: " + lastSocketError());
    if (kind == Kind::no_tls) return;
#ifdef _WIN32
    throw std::runtime_error("a full listening queue resets connections on Windows");
#else
    // Connections until one stays pending: from then on every SYN is dropped.
    for (int i = 0; i < 16; ++i) {
        const Socket fd = openSocket(AF_INET);
        if (fd == kNoSocket) throw std::runtime_error("socket: " + lastSocketError());
        fillers_.push_back(fd);
        if (!connects_within(fd, a, 300)) return;
    }
    throw std::runtime_error("the listening queue did not fill");
#endif
}

SilentGateway::~SilentGateway() {
    for (Socket fd : fillers_) closeSocket(fd);
    closeSocket(listener_);
}

std::string SilentGateway::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace support
