#pragma once
// Sending part of an open file to a client's socket with no buffer of ours:
// the kernel copies from its file cache into the socket (sendfile on Linux),
// and the coroutine waits through Asio for room whenever the socket is full.
// A client that stops reading then holds its descriptor and the kernel's send
// buffer, and no memory of the process.
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/file_info.h"

namespace web {

struct FileSendResult {
    enum Outcome {
        sent,          // every byte of the range went out
        unsupported,   // nothing sent: the system or this file cannot be sent this way
        peer_gone,     // the client went away part-way
        read_failed,   // reading the file failed part-way (err)
        file_shorter,  // the file ended before the range did
    };
    Outcome outcome = sent;
    int err = 0;  // an errno value, for read_failed
};

// Sends [offset, offset+length) of the file.
using FileSender =
    std::function<boost::asio::awaitable<FileSendResult>(platform::InputFile&, std::uint64_t, std::uint64_t)>;

boost::asio::awaitable<FileSendResult> send_file_range(boost::asio::ip::tcp::socket& sock, platform::InputFile& f,
                                                       std::uint64_t offset, std::uint64_t length);

}  // namespace web
