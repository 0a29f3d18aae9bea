// Form decoding: web::parse_urlencoded, and parse_form around it.
//
// Properties:
// - the form equals one built by a plain reading of the decoding rules
//   (split at '&', then at the first '='; '+' is a space, %XX a byte; empty
//   pieces, pieces holding ';' and pieces with a broken escape are skipped);
// - dropping every piece that holds ';' from the text changes nothing;
// - every name and value recorded, encoded again, decodes back to itself;
// - decoding two texts one after the other equals decoding them joined by '&';
// - parse_form takes the body (for POST with the form media type) before the
//   query, and ignores the body of a GET.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "web/form.h"

namespace {

std::optional<std::string> decode_component(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '%') {
            if (s.size() - i < 3) return std::nullopt;
            const std::string_view hex = s.substr(i + 1, 2);
            if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
            out.push_back(static_cast<char>(std::stoi(std::string(hex), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i] == '+' ? ' ' : s[i]);
            i += 1;
        }
    }
    return out;
}

using FormMap = std::map<std::string, std::vector<std::string>>;

FormMap reference_form(std::string_view text) {
    FormMap form;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = text.find('&', start);
        const std::string_view piece = text.substr(start, amp == std::string_view::npos ? text.npos : amp - start);
        if (!piece.empty() && piece.find(';') == std::string_view::npos) {
            const std::size_t eq = piece.find('=');
            const auto name = decode_component(piece.substr(0, eq));
            const auto value =
                decode_component(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
            if (name && value) form[*name].push_back(*value);
        }
        if (amp == std::string_view::npos) return form;
        start = amp + 1;
    }
}

std::string without_semicolon_pieces(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = text.find('&', start);
        const std::string_view piece = text.substr(start, amp == std::string_view::npos ? text.npos : amp - start);
        if (piece.find(';') == std::string_view::npos) out.append(piece).push_back('&');
        if (amp == std::string_view::npos) return out;
        start = amp + 1;
    }
}

// Unreserved bytes as they are, a space as '+', everything else as %XX.
std::string encode_component(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

web::Form parse(std::string_view text) {
    web::Form form;
    web::parse_urlencoded(text, form);
    return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const web::Form form = parse(text);

    const FormMap values = form.as_map();
    FUZZ_CHECK(values == reference_form(text));
    FUZZ_CHECK(parse(without_semicolon_pieces(text)).as_map() == values);

    for (const auto& [name, vs] : values) {
        FUZZ_CHECK(!vs.empty());
        FUZZ_CHECK(form.get(name) == vs);
        FUZZ_CHECK(form.first(name) == std::optional<std::string_view>(vs.front()));
        for (const std::string& value : vs) {
            const web::Form again = parse(encode_component(name) + "=" + encode_component(value));
            FUZZ_CHECK(again.as_map().size() == 1);
            const auto back = again.get(name);
            FUZZ_CHECK(back && back->size() == 1 && back->front() == value);
        }
    }

    // Split the text in two where its first byte says.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    const std::string_view head = text.substr(0, cut), tail = text.substr(cut);
    web::Form stepwise;
    web::parse_urlencoded(head, stepwise);
    web::parse_urlencoded(tail, stepwise);
    FUZZ_CHECK(stepwise.as_map() == parse(std::string(head) + "&" + std::string(tail)).as_map());

    web::Request post;
    post.method = "POST";
    post.headers.add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    post.body = std::string(head);
    post.raw_query = std::string(tail);
    FUZZ_CHECK(web::parse_form(post).as_map() == stepwise.as_map());
    FUZZ_CHECK(web::query_has_semicolon(post) == (tail.find(';') != std::string_view::npos));

    web::Request get = post;
    get.method = "GET";
    FUZZ_CHECK(web::parse_form(get).as_map() == parse(tail).as_map());
    return 0;
}
