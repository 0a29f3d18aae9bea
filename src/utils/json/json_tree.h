#pragma once
// The generic JSON tree that the sign string and the answer readers work on.
// Objects keep their members in byte order of the names (a later duplicate
// replaces the earlier one); numbers are doubles read correctly rounded from
// their text; strings are always well-formed UTF-8.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

struct JsonNode;
using JsonObject = std::map<std::string, JsonNode, std::less<>>;
using JsonArray = std::vector<JsonNode>;

enum class JsonKind { Null, Bool, Number, String, Array, Object };

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kJsonMaxDepth = 10000;

struct JsonNode {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::unique_ptr<JsonArray> array;    // set when kind == Array
    std::unique_ptr<JsonObject> object;  // set when kind == Object
    // Index of this member within its object, counting every member read
    // (duplicates included), so a reader can tell which of two names came later.
    std::size_t position = 0;

    JsonNode() = default;
    JsonNode(JsonNode&& other) noexcept = default;
    JsonNode& operator=(JsonNode&& other) noexcept;
    JsonNode(const JsonNode&) = delete;
    JsonNode& operator=(const JsonNode&) = delete;
    // Tears the tree down with a loop rather than by recursion, so a deep tree
    // costs no stack.
    ~JsonNode();

    static JsonNode make_object();
    static JsonNode make_array();
};

// Reads the text as one JSON value (white space around it allowed). Empty
// when the text is not exactly one valid value: syntax error, empty text,
// trailing text, nesting deeper than kJsonMaxDepth, a number beyond the range
// of a double. Invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD.
// Deeply nested texts are parsed on a helper thread with a large stack, so
// the caller's stack needs only a few hundred KiB whatever the input.
std::optional<JsonNode> read_json(std::string_view text);

// The text with every byte outside a well-formed UTF-8 sequence replaced by
// U+FFFD, and inside strings every \uD800-\uDFFF escape that is not part of a
// high+low pair replaced by \ufffd. Step one of read_json. When max_depth is
// given it receives the deepest nesting of brackets outside strings.
std::string normalize_json_text(std::string_view text, std::size_t* max_depth = nullptr);

}  // namespace utils
