#pragma once
// The few socket calls the tests make as a raw client, the same on POSIX and
// Windows (Winsock is started on first use).
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace support {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// socket(2), after starting Winsock where that is needed; kNoSocket on failure.
Socket openSocket(int family, int type = SOCK_STREAM);
void closeSocket(Socket s);
// Closes with SO_LINGER set to zero, so the peer sees a reset instead of an
// orderly end of stream.
void resetSocket(Socket s);
// Bytes sent or received, or -1; a send never raises SIGPIPE.
long long sendSome(Socket s, const char* data, std::size_t n);
long long recvSome(Socket s, char* buf, std::size_t n);
// True when the socket has something to read (data or end of stream) within ms.
bool waitReadable(Socket s, int ms);
// A stream connected to address:port (an IPv4 or IPv6 literal), or kNoSocket
// when the connection is refused or the address is not one.
Socket connectTo(const std::string& address, unsigned short port);
// The system's text for the last failed socket call.
std::string lastSocketError();

}  // namespace support
