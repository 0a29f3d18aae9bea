#pragma once
// The static file server: files of one directory under a URL prefix, with
// directory listings, conditional requests and byte ranges.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/file_memory.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace web {

// Serves the file of root_dir that the request path names once strip_prefix
// ("/js/") is taken off it; the prefix itself names root_dir. Paths that do
// not begin with the prefix, and paths that could reach outside root_dir (a
// NUL byte, a backslash, a ".." segment left after cleaning), get 404 like a
// missing file (strip_prefix must outlive the call). Reads the disk on the
// calling thread. A file of up to 64 KiB unchanged since it was last read is
// answered from memory (see file_memory.h), its stat the only look at the
// disk; any other body goes from the file to the socket through the writer's
// file sender where it has one, else in pieces, each drained before the next
// is read.
boost::asio::awaitable<void> serve_files(ResponseWriter& w, const Request& r, std::string root_dir,
                                         std::string_view strip_prefix, FileMemory& memory = FileMemory::shared());

}  // namespace web
