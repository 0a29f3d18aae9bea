#include "gzip.h"

#include <memory>

#include <zlib.h>

#include "text/ascii.h"

namespace demo_gateway {

namespace {

void endDeflate(z_stream* z) { deflateEnd(z); }

}  // namespace

std::optional<std::string> GzipCompress(std::string_view data) {
    z_stream z{};
    // windowBits 15 + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::unique_ptr<z_stream, void (*)(z_stream*)> owner(&z, endDeflate);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    out.resize(z.total_out);
    return out;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
    const std::string value = ascii::to_lower(acceptEncoding);
    ascii::CommaList items(value);
    for (std::string_view item; items.next(item);) {
        const std::size_t semi = item.find(';');
        const std::string_view coding = ascii::trim(item.substr(0, semi));
        if (coding != "gzip" && coding != "x-gzip") continue;
        if (semi == std::string_view::npos) return true;
        std::string_view params = ascii::trim(item.substr(semi + 1));
        if (params.rfind("q=", 0) == 0) {
            params.remove_prefix(2);
            // q=0, q=0.0, q=0.00 and q=0.000 refuse the coding.
            return params.find_first_not_of("0.") != std::string_view::npos;
        }
        return true;
    }
    return false;
}

}  // namespace demo_gateway
