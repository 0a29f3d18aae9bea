/*
 * Turns a file's raw bytes into UTF-8 text or a refusal. decode_file tests in a fixed order: size,
 * UTF-16 marks, zero bytes, encoding, and last whether the decoded text holds anything. The first
 * failure returns through refused, which leaves text and encoding empty, so refusal_code tells the
 * two outcomes apart.
 */
#include "batch/decode.h"

#include <optional>

#include "base/utf8.h"
#include "batch/check.h"
#include "platform/gb18030.h"

namespace batch {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

Decoded refused(std::string code, std::string zh, std::string en) {
    Decoded d;
    d.refusal_code = std::move(code);
    d.zh = std::move(zh);
    d.en = std::move(en);
    return d;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs are most of a file: stepped over a byte at a time without the call.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = base::utf8_sequence_length(text, i);
        // Zero means no valid sequence starts here; going on would add 0 to i and never end.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Nothing but spaces, tabs and line breaks.
bool is_empty_text(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

Decoded decode_file(std::string_view bytes) {
    // Size comes first so that no later scan runs over more than kMaxBytes; exactly 5242880 bytes
    // still pass.
    if (bytes.size() > kMaxBytes)
        return refused("too_large", "文件超过 5 MiB 的上限（" + std::to_string(bytes.size()) + " 字节）",
                       "the file is over the 5 MiB bound (" + std::to_string(bytes.size()) + " bytes)");
    // Excel's "Unicode text" is UTF-16 with its mark: named, rather than called binary for its zero bytes.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
        return refused("encoding", "文件是 UTF-16 编码，请另存为 CSV（UTF-8）",
                       "the file is in UTF-16: save it as CSV (UTF-8)");
    if (bytes.find('\0') != std::string_view::npos)
        return refused("binary", "这不是文本文件（含有零字节），可能是 Excel 工作簿：请另存为 CSV",
                       "this is not a text file (it holds zero bytes), perhaps an Excel workbook: save it as CSV");
    Decoded d;
    if (bytes.starts_with(kUtf8Bom)) {
        const std::string_view rest = bytes.substr(kUtf8Bom.size());
        // The mark settles the encoding: a failure here does not fall back to GB18030.
        if (!is_utf8(rest))
            return refused("encoding", "文件以 UTF-8 标记开头，内容却不是 UTF-8",
                           "the file begins with a UTF-8 byte-order mark but is not UTF-8");
        d.text.assign(rest);
        d.encoding = "UTF-8 with BOM";
    } else if (is_utf8(bytes)) {
        d.text.assign(bytes);
        d.encoding = "UTF-8";
    } else if (std::optional<std::string> text = platform::gb18030_to_utf8(bytes)) {
        // Reached only after the UTF-8 test fails. Much Chinese text in UTF-8 also decodes as
        // GB18030, into the wrong characters, so the two tests must keep this order.
        d.text = std::move(*text);
        d.encoding = "GB18030";
    } else {
        return refused(
            "encoding", "无法识别文件的编码：只接受 UTF-8（可带 BOM）或 GB18030",
            "the file's encoding is not recognised: only UTF-8 (with or without a BOM) and GB18030 are read");
    }
    // Tested with the mark already removed, so a file of just the mark and a line break is empty
    // too.
    if (is_empty_text(d.text)) return refused("empty", "文件是空的", "the file is empty");
    return d;
}

}  // namespace batch
