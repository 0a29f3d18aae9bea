#include "web/file_send.h"

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// At most this much per call, and the loop's other connections get their turn
// between calls, so a fast reader of a large file does not hold the thread.
constexpr std::uint64_t kTurn = 1 << 20;

bool connection_error(int err) {
    switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
#ifdef ESHUTDOWN
        case ESHUTDOWN:
#endif
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EBADF:  // closed under us
            return true;
        default: return false;
    }
}

// Errors meaning that this file cannot be sent this way at all.
bool unsupported_error(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP; }

}  // namespace

asio::awaitable<FileSendResult> send_file_range(tcp::socket& sock, platform::InputFile& f, std::uint64_t offset,
                                                std::uint64_t length) {
#ifdef _WIN32
    // Nothing to send with here (see InputFile::send_to): the socket is left as it is.
    co_return FileSendResult{FileSendResult::unsupported};
#endif
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) co_return FileSendResult{FileSendResult::unsupported};
    bool any = false;
    while (length > 0) {
        const long long n = f.send_to(static_cast<std::intptr_t>(sock.native_handle()), offset,
                                      static_cast<std::size_t>(std::min(length, kTurn)));
        if (n > 0) {
            any = true;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
            if (length > 0) co_await asio::post(sock.get_executor(), asio::use_awaitable);
            continue;
        }
        if (n == 0) co_return FileSendResult{FileSendResult::file_shorter};
        const int err = f.err();
        if (err == EAGAIN) {
            // The socket is full: wait until the client has read some of it.
            co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return FileSendResult{FileSendResult::peer_gone};
            continue;
        }
        if (!any && unsupported_error(err)) co_return FileSendResult{FileSendResult::unsupported};
        if (connection_error(err)) co_return FileSendResult{FileSendResult::peer_gone};
        co_return FileSendResult{FileSendResult::read_failed, err};
    }
    co_return FileSendResult{FileSendResult::sent};
}

}  // namespace web
