#pragma once
// gzip encoding of an answer body (RFC 1952), through zlib.
#include <optional>
#include <string>
#include <string_view>

namespace demo_gateway {

std::optional<std::string> GzipCompress(std::string_view data);

// True when an Accept-Encoding value lists gzip without "q=0".
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace demo_gateway
