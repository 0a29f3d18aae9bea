// Base64: utils::Base64Decode and utils::Base64Encode.
//
// Properties, with s the input without its CR and LF bytes:
// - encode(decode(x)) gives back the valid prefix of s: exactly, for the
//   whole groups decoded before an error; for a text that decodes, all of s,
//   except that the last character before padding may differ in the bits the
//   padding leaves unused;
// - decode(encode(v)) == v without error, for the decoded value and for the
//   input taken as bytes;
// - an error reads "illegal base64 data at input byte N", N within the input
//   and not at a line break.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "utils/crypto/base64.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kPrefix = "illegal base64 data at input byte ";

void check_round_trip(const std::string& bytes) {
    const std::string text = utils::Base64Encode(bytes);
    FUZZ_CHECK(text.size() == (bytes.size() + 2) / 3 * 4);
    const base::TextResult back = utils::Base64Decode(text);
    FUZZ_CHECK(!back.err && back.value == bytes);
}

// s is a whole valid text (padding included) and value what it decodes to.
void check_decoded_whole(std::string_view s, const std::string& value) {
    const std::string again = utils::Base64Encode(value);
    FUZZ_CHECK(again.size() == s.size());
    const std::size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
    const std::size_t last = s.size() - pad - 1;  // the character next to the padding
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (pad == 0 || i != last) {
            FUZZ_CHECK(again[i] == s[i]);
        } else {
            // One '=' leaves the low 2 bits of the last sextet unused, two leave 4.
            const std::size_t unused = pad == 1 ? 0x03 : 0x0F;
            FUZZ_CHECK((kAlphabet.find(again[i]) | unused) == (kAlphabet.find(s[i]) | unused));
            FUZZ_CHECK((kAlphabet.find(again[i]) & unused) == 0);
        }
    }
}

std::string without_line_breaks(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '\r' && c != '\n') s.push_back(c);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const base::TextResult r = utils::Base64Decode(text);

    if (!r.err) {
        check_decoded_whole(without_line_breaks(text), r.value);
    } else {
        const std::string_view err = *r.err;
        FUZZ_CHECK(err.starts_with(kPrefix));
        const std::string_view digits = err.substr(kPrefix.size());
        FUZZ_CHECK(!digits.empty() && digits.size() < 20 &&
                   digits.find_first_not_of("0123456789") == std::string_view::npos);
        const std::size_t at = std::stoull(std::string(digits));
        FUZZ_CHECK(at <= text.size());
        if (at < text.size()) FUZZ_CHECK(text[at] != '\r' && text[at] != '\n');
        // What lies before the error: sextets, perhaps ending in padding.
        const std::string p = without_line_breaks(text.substr(0, at));
        const std::size_t eq = p.find('=');
        FUZZ_CHECK(std::string_view(p).substr(0, eq).find_first_not_of(kAlphabet) == std::string_view::npos);
        if (eq != std::string::npos)
            FUZZ_CHECK(p.find_first_not_of('=', eq) == std::string::npos && p.size() - eq <= 2);
        if (eq != std::string::npos && p.size() % 4 == 0) {
            // A padded text followed by more: its groups all decode.
            check_decoded_whole(p, r.value);
        } else {
            FUZZ_CHECK(r.value.size() == p.size() / 4 * 3);
            const std::string again = utils::Base64Encode(r.value);
            FUZZ_CHECK(std::string_view(p).substr(0, again.size()) == again);
        }
    }
    check_round_trip(r.value);
    check_round_trip(std::string(text));
    return 0;
}
