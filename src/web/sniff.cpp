#include "web/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace web {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

using namespace std::string_view_literals;

bool is_ws(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool is_tag_end(unsigned char c) { return c == 0x20 || c == 0x3E; }

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Rows that begin a document with an HTML tag; matched after white space, in
// any letter case, and only when a space or ">" follows.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// A pattern with a mask: a mask byte 00 lets any byte through at that place.
struct Masked {
    std::string_view pattern;
    std::string_view mask;  // empty: every byte must match exactly
    std::string_view type;
};

bool matches(std::string_view data, const Masked& m) {
    if (data.size() < m.pattern.size()) return false;
    for (size_t i = 0; i < m.pattern.size(); ++i) {
        unsigned char mask = m.mask.empty() ? 0xFF : byte_at(m.mask, i);
        if ((byte_at(data, i) & mask) != byte_at(m.pattern, i)) return false;
    }
    return true;
}

// Exact signatures, checked in order after the HTML and XML rows.
constexpr Masked kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"sv},
    {"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    {"BM"sv, {}, "image/bmp"sv},
    {"GIF87a"sv, {}, "image/gif"sv},
    {"GIF89a"sv, {}, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video (MP4 and WebM follow as algorithms).
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, {}, "audio/mpeg"sv},
    {"OggS\x00"sv, {}, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    // Fonts: Embedded OpenType carries "LP" after 34 bytes of header.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    {"OTTO"sv, {}, "font/otf"sv},
    {"ttcf"sv, {}, "font/collection"sv},
    {"wOFF"sv, {}, "font/woff"sv},
    {"wOF2"sv, {}, "font/woff2"sv},
    // Archives: the RAR 4 and RAR 5 marker blocks.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    {"PK\x03\x04"sv, {}, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
};

// Index of the first row after the audio/video signatures: MP4 and WebM are
// checked there, before the fonts.
constexpr size_t kFontRowsStart = 19;
static_assert(kSignatures[kFontRowsStart].type == "application/vnd.ms-fontobject");

bool is_mp4(std::string_view d) {
    if (d.size() < 12) return false;
    uint32_t box = (uint32_t{byte_at(d, 0)} << 24) | (uint32_t{byte_at(d, 1)} << 16) | (uint32_t{byte_at(d, 2)} << 8) |
                   uint32_t{byte_at(d, 3)};
    if (d.size() < box || box % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    if (d.substr(8, 3) == "mp4") return true;  // the major brand
    for (size_t at = 16; at < box; at += 4) {  // the compatible brands
        if (d.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// EBML header whose DocType element (42 82) names "webm" within the first 38 bytes.
bool is_webm(std::string_view d) {
    const size_t len = d.size();
    if (len < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
    for (size_t iter = 4; iter < len && iter < 38; ++iter) {
        if (iter + 1 >= len || byte_at(d, iter) != 0x42 || byte_at(d, iter + 1) != 0x82) continue;
        size_t at = iter + 2;
        if (at >= len) break;
        // The element size is a variable-length integer: its width is one
        // more than the count of leading zero bits of its first byte.
        unsigned mask = 0x80;
        size_t width = 1;
        while (width < 8 && (byte_at(d, at) & mask) == 0) {
            mask >>= 1;
            ++width;
        }
        at += width;
        if (at + 4 > len) break;
        while (at < len && byte_at(d, at) == 0) ++at;  // the value may be padded with zeros
        return len - at >= 4 && d.substr(at, 4) == "webm";
    }
    return false;
}

// Bytes that no text file holds: 00-08, 0B, 0E-1A, 1C-1F.
constexpr std::array<bool, 256> make_binary_table() {
    std::array<bool, 256> t{};
    for (int c = 0x00; c <= 0x08; ++c) t[c] = true;
    t[0x0B] = true;
    for (int c = 0x0E; c <= 0x1A; ++c) t[c] = true;
    for (int c = 0x1C; c <= 0x1F; ++c) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kBinary = make_binary_table();

}  // namespace

std::string_view sniff_content_type(std::string_view data) {
    if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

    size_t ws = 0;
    while (ws < data.size() && is_ws(byte_at(data, ws))) ++ws;
    const std::string_view rest = data.substr(ws);

    for (std::string_view tag : kHtmlTags) {
        if (rest.size() < tag.size() + 1) continue;
        bool same = true;
        for (size_t i = 0; i < tag.size() && same; ++i) same = upper(byte_at(rest, i)) == byte_at(tag, i);
        if (same && is_tag_end(byte_at(rest, tag.size()))) return kHtml;
    }
    if (rest.substr(0, 5) == "<?xml") return kXml;

    for (size_t i = 0; i < std::size(kSignatures); ++i) {
        if (i == kFontRowsStart) {
            if (is_mp4(data)) return "video/mp4";
            if (is_webm(data)) return "video/webm";
        }
        if (matches(data, kSignatures[i])) return kSignatures[i].type;
    }

    for (char c : data) {
        if (kBinary[static_cast<unsigned char>(c)]) return kOctets;
    }
    return kText;
}

}  // namespace web
