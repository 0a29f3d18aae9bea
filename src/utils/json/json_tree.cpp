#include "utils/json/json_tree.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/abandon.h"
#include "base/utf8.h"
#include "platform/large_stack.h"
#include "text/ascii.h"

namespace utils {

// ---- the tree -------------------------------------------------------------

namespace {

// Moves the children's containers out of `container` onto `pending`, so that
// destroying the container then destroys only leaves.
void detach_children(JsonArray& container, std::vector<std::unique_ptr<JsonArray>>& arrays,
                     std::vector<std::unique_ptr<JsonObject>>& objects) {
    for (auto& child : container) {
        if (child.array) arrays.push_back(std::move(child.array));
        if (child.object) objects.push_back(std::move(child.object));
    }
}

void detach_children(JsonObject& container, std::vector<std::unique_ptr<JsonArray>>& arrays,
                     std::vector<std::unique_ptr<JsonObject>>& objects) {
    for (auto& [name, child] : container) {
        if (child.array) arrays.push_back(std::move(child.array));
        if (child.object) objects.push_back(std::move(child.object));
    }
}

}  // namespace

JsonNode::~JsonNode() {
    if (!array && !object) return;
    std::vector<std::unique_ptr<JsonArray>> arrays;
    std::vector<std::unique_ptr<JsonObject>> objects;
    if (array) arrays.push_back(std::move(array));
    if (object) objects.push_back(std::move(object));
    while (!arrays.empty() || !objects.empty()) {
        if (!arrays.empty()) {
            std::unique_ptr<JsonArray> a = std::move(arrays.back());
            arrays.pop_back();
            detach_children(*a, arrays, objects);
        } else {
            std::unique_ptr<JsonObject> o = std::move(objects.back());
            objects.pop_back();
            detach_children(*o, arrays, objects);
        }
    }
}

JsonNode& JsonNode::operator=(JsonNode&& other) noexcept {
    if (this != &other) {
        JsonNode old(std::move(*this));  // the old value dies through the loop above
        kind = other.kind;
        boolean = other.boolean;
        number = other.number;
        string = std::move(other.string);
        array = std::move(other.array);
        object = std::move(other.object);
        position = other.position;
    }
    return *this;
}

JsonNode JsonNode::make_object() {
    JsonNode n;
    n.kind = JsonKind::Object;
    n.object = std::make_unique<JsonObject>();
    return n;
}

JsonNode JsonNode::make_array() {
    JsonNode n;
    n.kind = JsonKind::Array;
    n.array = std::make_unique<JsonArray>();
    return n;
}

// ---- text pre-pass --------------------------------------------------------

namespace {

// The code unit of a "\uXXXX" escape at text[pos], or -1 when there is none.
long utf16_escape_at(std::string_view text, std::size_t pos) {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const int h = ascii::hex_value(text[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Copies a number's exponent starting at text[pos] ('e' or 'E'), and returns
// the position after it. The parser refuses exponents beyond the range of an
// int, though any exponent of ten digits already means overflow or underflow
// to zero; such an exponent is written as 999999999, which reads the same.
std::size_t copy_exponent(const std::string& text, std::size_t pos, std::string& out) {
    out.push_back(text[pos++]);
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) out.push_back(text[pos++]);
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::string_view digits(text.data() + start, pos - start);
    if (digits.size() <= 9) {
        out.append(digits);
        return pos;
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits.size() <= 9 ? digits : std::string_view("999999999"));
    return pos;
}

}  // namespace

std::string normalize_json_text(std::string_view raw, std::size_t* max_depth) {
    const std::string text = base::utf8_replace_invalid(raw);
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    std::size_t depth = 0, deepest = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                deepest = std::max(deepest, ++depth);
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            } else if ((c == 'e' || c == 'E') && !out.empty() && out.back() >= '0' && out.back() <= '9') {
                i = copy_exponent(text, i, out);
                continue;
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        const long unit = utf16_escape_at(text, i);
        if (unit < 0) {
            // Some other escape (or a malformed one, left for the parser to
            // reject): keep the backslash and the character it escapes.
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = utf16_escape_at(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 12;
            } else {
                out.append("\\ufffd");
                i += 6;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.append("\\ufffd");
            i += 6;
        } else {
            out.append(text.substr(i, 6));
            i += 6;
        }
    }
    if (max_depth != nullptr) *max_depth = deepest;
    return out;
}

// ---- numbers --------------------------------------------------------------

namespace {

// Decimal exponent of the first significant digit of a JSON number text
// (1.5 gives 1, 0.05 gives -1), saturating; only its sign matters here.
long long magnitude_exponent(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    long long lead = 0;  // digits before the point, leading zeros dropped
    bool seen_nonzero = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (t[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++lead;
    }
    long long fraction_zeros = 0;
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (!seen_nonzero && t[i] == '0') ++fraction_zeros;
            if (t[i] != '0') seen_nonzero = true;
        }
    }
    long long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        constexpr long long cap = 1'000'000'000'000LL;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
            if (exp < cap) exp = exp * 10 + (t[i] - '0');
        if (neg) exp = -exp;
    }
    return (lead > 0 ? lead : -fraction_zeros) + exp;
}

// Converts a JSON number text, correctly rounded. Beyond the largest double
// is a failure; below the smallest subnormal reads as zero of the same sign.
std::optional<double> number_from_text(std::string_view t) {
    double d = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    if (ec == std::errc() && ptr == t.data() + t.size()) return d;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    if (magnitude_exponent(t) > 0) return std::nullopt;
    return (!t.empty() && t[0] == '-') ? -0.0 : 0.0;
}

// ---- the parser's handler -------------------------------------------------

class TreeBuilder {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::optional<JsonNode> root;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_array_begin(boost::json::error_code&) {
        open_.push_back(Frame{JsonNode::make_array(), {}, 0});
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_object_begin(boost::json::error_code&) {
        open_.push_back(Frame{JsonNode::make_object(), {}, 0});
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        JsonNode n;
        n.kind = JsonKind::String;
        n.string = std::move(text_);
        text_.clear();
        return add(std::move(n));
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        open_.back().key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        open_.back().key.append(s.data(), s.size());
        return true;
    }

    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    // The parser's own value is ignored: it is not always correctly rounded,
    // turns overflow into infinity and "-0" into 0; the text is converted again.
    bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }
    bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) { return number(s, ec); }

    bool on_bool(bool b, boost::json::error_code&) {
        JsonNode n;
        n.kind = JsonKind::Bool;
        n.boolean = b;
        return add(std::move(n));
    }
    bool on_null(boost::json::error_code&) { return add(JsonNode{}); }

    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    struct Frame {
        JsonNode node;
        std::string key;      // the pending member name of an object
        std::size_t members;  // members read so far, duplicates included
    };
    std::vector<Frame> open_;  // the containers being filled, innermost last
    std::string text_;         // the string or number being read

    bool number(boost::json::string_view s, boost::json::error_code& ec) {
        text_.append(s.data(), s.size());
        const std::optional<double> d = number_from_text(text_);
        text_.clear();
        if (!d) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        JsonNode n;
        n.kind = JsonKind::Number;
        n.number = *d;
        return add(std::move(n));
    }

    bool add(JsonNode n) {
        if (open_.empty()) {
            root.emplace(std::move(n));
            return true;
        }
        Frame& top = open_.back();
        if (top.node.kind == JsonKind::Array) {
            top.node.array->push_back(std::move(n));
        } else {
            n.position = top.members++;
            // A later duplicate replaces the earlier value.
            (*top.node.object)[std::move(top.key)] = std::move(n);
            top.key.clear();
        }
        return true;
    }

    bool close() {
        JsonNode n = std::move(open_.back().node);
        open_.pop_back();
        return add(std::move(n));
    }
};

std::optional<JsonNode> parse_prepared(const std::string& prepared) {
    boost::json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    boost::json::basic_parser<TreeBuilder> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, prepared.data(), prepared.size(), ec);
    if (ec || !parser.done() || used != prepared.size()) return std::nullopt;
    return std::move(parser.handler().root);
}

// The parser recurses once per level, about 250 bytes of stack each (arrays;
// objects take less): up to this depth any thread's stack will do.
constexpr std::size_t kInlineDepth = 256;
// Covers kJsonMaxDepth levels (about 2.5 MiB) with a wide margin, sanitizer
// builds included.
constexpr std::size_t kDeepParseStack = 16u << 20;

}  // namespace

std::optional<JsonNode> read_json(std::string_view text) {
    std::size_t depth = 0;
    const std::string prepared = normalize_json_text(text, &depth);
    // Nesting deeper than the limit fails in the parser anyway, wherever it
    // stands; saying so here spares the deep recursion.
    if (depth > kJsonMaxDepth) return std::nullopt;
    if (depth <= kInlineDepth) return parse_prepared(prepared);
    std::optional<JsonNode> result;
    if (!platform::run_with_stack(kDeepParseStack, [&] { result = parse_prepared(prepared); }))
        base::abandon("cannot start a thread with a large stack for a deeply nested JSON text");
    return result;
}

}  // namespace utils
