// Content sniffing: web::sniff_content_type.
//
// Properties:
// - the answer is one of the known types;
// - only the first 512 bytes count: sniff(x) == sniff(x[:512]), and bytes
//   added after them change nothing;
// - HTML only for text that begins, after white space, with "<"; XML only for
//   "<?xml"; plain UTF-8 text only when no binary byte is among the first 512
//   bytes or they begin with the UTF-8 byte-order mark; octets only when one is.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "web/sniff.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

constexpr std::array<std::string_view, 31> kKnown = {
    kHtml,
    kXml,
    kText,
    kOctets,
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "application/pdf",
    "application/postscript",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "video/webm",
    "application/vnd.ms-fontobject",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
};

bool known(std::string_view type) { return std::find(kKnown.begin(), kKnown.end(), type) != kKnown.end(); }

bool is_binary_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all = fuzz::as_text(data, size);
    const std::string_view type = web::sniff_content_type(all);
    FUZZ_CHECK(known(type));

    const std::string_view head = all.substr(0, 512);
    FUZZ_CHECK(web::sniff_content_type(head) == type);
    if (head.size() == 512) {
        FUZZ_CHECK(web::sniff_content_type(std::string(head).append("\x00\x89PNG\r\n\x1a\n<html>"sv)) == type);
    }

    const std::size_t lead = std::min(head.find_first_not_of("\t\n\f\r "), head.size());
    const std::string_view rest = head.substr(lead);
    if (type == kHtml) FUZZ_CHECK(rest.starts_with('<'));
    if (type == kXml) FUZZ_CHECK(rest.starts_with("<?xml"));
    const bool binary =
        std::any_of(head.begin(), head.end(), [](char c) { return is_binary_byte(static_cast<unsigned char>(c)); });
    if (type == kText && !head.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(!binary);
    if (type == kOctets) FUZZ_CHECK(binary);
    return 0;
}
