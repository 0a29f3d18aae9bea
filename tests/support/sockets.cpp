#include "support/sockets.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

namespace support {

#ifdef _WIN32

Socket openSocket(int family, int type) {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    return ::socket(family, type, 0);
}

void closeSocket(Socket s) { ::closesocket(s); }

void resetSocket(Socket s) {
    const linger now{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
    ::closesocket(s);
}

long long sendSome(Socket s, const char* data, std::size_t n) {
    return ::send(s, data, static_cast<int>(n > 0x40000000 ? 0x40000000 : n), 0);
}

long long recvSome(Socket s, char* buf, std::size_t n) {
    return ::recv(s, buf, static_cast<int>(n > 0x40000000 ? 0x40000000 : n), 0);
}

bool waitReadable(Socket s, int ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    return ::WSAPoll(&p, 1, ms) > 0;
}

std::string lastSocketError() { return "Winsock error " + std::to_string(::WSAGetLastError()); }

#else

Socket openSocket(int family, int type) { return ::socket(family, type, 0); }

void closeSocket(Socket s) { ::close(s); }

void resetSocket(Socket s) {
    const linger now{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(s);
}

long long sendSome(Socket s, const char* data, std::size_t n) { return ::send(s, data, n, MSG_NOSIGNAL); }

long long recvSome(Socket s, char* buf, std::size_t n) { return ::recv(s, buf, n, 0); }

bool waitReadable(Socket s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

std::string lastSocketError() { return std::strerror(errno); }

#endif

Socket connectTo(const std::string& address, unsigned short port) {
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage ss{};
    socklen_t len = 0;
    int parsed = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        parsed = ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        parsed = ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (parsed != 1) return kNoSocket;
    const Socket fd = openSocket(v6 ? AF_INET6 : AF_INET);
    if (fd == kNoSocket) return kNoSocket;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        closeSocket(fd);
        return kNoSocket;
    }
    return fd;
}

}  // namespace support
