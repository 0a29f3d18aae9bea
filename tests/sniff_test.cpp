#include "web/sniff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include "support/case_names.h"

namespace {

using namespace std::string_literals;

struct Case {
    const char* name;
    std::string data;
    std::string_view want;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << ": " << support::printable(c.data, 40) << " -> " << c.want;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

// A WebM start: EBML magic, header size, then the DocType element 42 82 with
// a one-byte size (0x84) and its value.
std::string webm(std::string_view doctype) {
    return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84"s + std::string(doctype) + "\x42\x87\x81\x02"s;
}

// An ISO media file: a box of the given size, "ftyp", a major brand, a
// version and compatible brands.
std::string mp4(uint32_t box, std::string_view major, std::string_view compatible) {
    std::string s;
    s += static_cast<char>(box >> 24);
    s += static_cast<char>(box >> 16);
    s += static_cast<char>(box >> 8);
    s += static_cast<char>(box);
    s += "ftyp";
    s += major;
    s += "\x00\x00\x02\x00"s;
    s += compatible;
    s.resize(std::max<size_t>(s.size(), 32), '\0');
    return s;
}

const Case kCases[] = {
    // HTML rows: white space first, any case, a space or ">" after.
    {"doctype", "<!DOCTYPE HTML>\n<html>", kHtml},
    {"doctype_lower", "<!doctype html><p>x", kHtml},
    {"doctype_space", "<!DOCTYPE html PUBLIC \"x\">", kHtml},
    {"leading_spaces", "  <html>", kHtml},
    {"leading_all_ws", "\t\n\x0C\r <HEAD>", kHtml},
    {"p_upper", "<P>", kHtml},
    {"p_space", "<p class=x>", kHtml},
    {"comment", "<!-- x -->", kHtml},
    {"comment_no_space", "<!--x", kText},
    {"pb_not_p", "<pb", kText},
    {"tag_at_end_only", "<p", kText},
    {"script", "<script>x</script>", kHtml},
    {"iframe", "<IFRAME src=x>", kHtml},
    {"h1", "<h1>t</h1>", kHtml},
    {"div", "<div>", kHtml},
    {"font", "<font>", kHtml},
    {"table", "<table>", kHtml},
    {"a", "<a href=x>", kHtml},
    {"style", "<style>", kHtml},
    {"title", "<title>", kHtml},
    {"b", "<b>", kHtml},
    {"body", "<body>", kHtml},
    {"br", "<br>", kHtml},
    {"meta_not_html", "<meta charset=\"utf-8\">", kText},
    {"slash_not_end", "<br/>", kText},
    {"vertical_tab_not_ws", "\x0B<html>", kOctets},
    {"bom_then_html", "\xEF\xBB\xBF<html>", kText},
    {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
    {"xml_after_ws", "\n <?xml", "text/xml; charset=utf-8"},
    // No white space skipped for the other rows.
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"pdf_after_ws", " %PDF-1.7", kText},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf16be", "\xFE\xFF\x00<"s, "text/plain; charset=utf-16be"},
    {"utf16le", "\xFF\xFE<\x00"s, "text/plain; charset=utf-16le"},
    {"utf8_bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    // Images.
    {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"bmp", "BM\x36\x00"s, "image/bmp"},
    {"gif87", "GIF87a\x01\x00", "image/gif"},
    {"gif89", "GIF89a\x01\x00", "image/gif"},
    {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    // Audio and video.
    {"aiff",
     "FORM\x00\x00\x10\x00"
     "AIFF"s,
     "audio/aiff"},
    {"mp3_id3", "ID3\x04\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"avi",
     "RIFF\x00\x10\x00\x00"
     "AVI LIST"s,
     "video/avi"},
    {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp4_major", mp4(24, "mp42", "isom"), "video/mp4"},
    {"mp4_compatible", mp4(24, "isom", "mp41"), "video/mp4"},
    {"mp4_no_brand", mp4(24, "isom", "avc1"), kOctets},
    {"mp4_box_not_multiple_of_4", mp4(25, "mp42", "isom"), kOctets},
    {"mp4_box_longer_than_data", mp4(1024, "mp42", "isom"), kOctets},
    {"webm", webm("webm"), "video/webm"},
    {"matroska_not_webm", webm("matroska"), kOctets},
    // Fonts.
    {"eot", std::string(34, '\x01') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
    {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
    {"otf", "OTTO\x00\x10"s, "font/otf"},
    {"ttc", "ttcf\x00\x01"s, "font/collection"},
    {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
    {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
    // Archives.
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"gzip_other_method", "\x1F\x8B\x07\x00"s, kOctets},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    // Text or binary.
    {"chinese_text", "订单状态成功\n{\"status\":\"SUCCESS\"}", kText},
    {"json", "{\"merchantId\":\"M1\"}", kText},
    {"template_error", "parse template error: open view/x.html: no such file or directory", kText},
    {"text_controls_allowed", "a\tb\nc\x0C\rd\x1B e", kText},
    {"nul_is_binary", "ab\x00"s, kOctets},
    {"x1f_is_binary", "ab\x1F", kOctets},
    {"x0e_is_binary", "ab\x0E", kOctets},
    {"del_is_text", "ab\x7F", kText},
    {"invalid_utf8_is_text", "\xC3\x28\xFF", kText},
    // The empty answer: no binary byte, so text by the last rule. The writer
    // sends an empty answer without a type, so this never reaches the wire.
    {"empty", "", kText},
    {"only_ws", "  \n", kText},
};

class Sniff : public testing::TestWithParam<Case> {};

TEST_P(Sniff, Type) {
    const Case& c = GetParam();
    EXPECT_EQ(web::sniff_content_type(c.data), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, Sniff, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(SniffLimit, LooksAtNoMoreThan512Bytes) {
    // A binary byte beyond the first 512 bytes does not count.
    std::string text(512, 'a');
    EXPECT_EQ(web::sniff_content_type(text + '\x00'), kText);
    text[511] = '\x00';
    EXPECT_EQ(web::sniff_content_type(text), kOctets);
}

TEST(SniffLimit, HtmlTagMustEndWithin512Bytes) {
    // 506 spaces + "<html" fills the window; the ">" after it is not seen.
    std::string padded(507, ' ');
    EXPECT_EQ(web::sniff_content_type(padded + "<html>"), kText);
    padded.pop_back();
    EXPECT_EQ(web::sniff_content_type(padded + "<html>"), kHtml);
}

TEST(SniffLimit, Mp4BoxBeyondWindow) {
    // A brand listed after byte 512 is outside what is looked at.
    std::string s = mp4(1024, "isom", "avc1");
    s.resize(1024, '\0');
    s.replace(600, 4, "mp41");
    EXPECT_EQ(web::sniff_content_type(s), kOctets);
}

}  // namespace
