#pragma once
// Gateways that never let a connection be made, on a loopback port: one that
// accepts TCP and never says a word of TLS, and one whose listening queue is
// full, so that the system drops every further SYN (POSIX only: Windows
// answers a full queue with a reset).
#include <string>
#include <vector>

#include "support/sockets.h"

namespace support {

class SilentGateway {
public:
    enum class Kind { no_tls, drops_syns };
    // Throws when the socket cannot be set up, or the queue does not fill.
    explicit SilentGateway(Kind kind);
    ~SilentGateway();
    SilentGateway(const SilentGateway&) = delete;
    SilentGateway& operator=(const SilentGateway&) = delete;

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    Socket listener_ = kNoSocket;
    std::vector<Socket> fillers_;  // the connections that fill the queue
    unsigned short port_ = 0;
};

}  // namespace support
