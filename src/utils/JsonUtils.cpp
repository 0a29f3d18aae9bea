#include "utils/JsonUtils.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <variant>

#include "base/abandon.h"
#include "base/console.h"
#include "utils/json/json_number.h"

namespace utils {

JsonObject getMapFromJson(std::string_view json) {
    std::optional<JsonNode> root = read_json(json);
    if (!root || root->kind != JsonKind::Object) return {};
    return std::move(*root->object);
}

namespace {

// Builds the sign string with an explicit stack of open objects and arrays,
// so nesting depth costs heap, not call stack. A nested object contributes its
// own sign string (values only, no separator of its own), exactly as if it
// were written out as JSON and read back.
std::string sign_string(const JsonObject& top, const base::LineSink& lines) {
    struct ObjectCursor {
        const JsonObject* object;
        JsonObject::const_iterator next;
    };
    struct ArrayCursor {
        const JsonArray* array;
        std::size_t next;
        const std::string* name;  // the member holding the array, for messages
    };
    std::vector<std::variant<ObjectCursor, ArrayCursor>> stack;
    stack.emplace_back(ObjectCursor{&top, top.begin()});
    std::string out;

    while (!stack.empty()) {
        if (auto* oc = std::get_if<ObjectCursor>(&stack.back())) {
            if (oc->next == oc->object->end()) {
                stack.pop_back();
                continue;
            }
            const auto& [name, value] = *oc->next++;
            switch (value.kind) {
                case JsonKind::String:
                    if (!value.string.empty()) out.append(value.string).append("#");
                    break;
                case JsonKind::Number: out.append(plain_decimal(value.number)).append("#"); break;
                case JsonKind::Bool: out.append(value.boolean ? "true#" : "false#"); break;
                case JsonKind::Null: lines(name, "is nil null"); break;
                case JsonKind::Object:
                    stack.emplace_back(ObjectCursor{value.object.get(), value.object->begin()});
                    break;
                case JsonKind::Array: stack.emplace_back(ArrayCursor{value.array.get(), 0, &name}); break;
            }
            continue;
        }
        auto& ac = std::get<ArrayCursor>(stack.back());
        if (ac.next == ac.array->size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t index = ac.next++;
        const JsonNode& element = (*ac.array)[index];
        if (element.kind == JsonKind::String) {
            // Unlike a member value, an empty string element still adds its "#".
            out.append(element.string).append("#");
        } else if (element.kind == JsonKind::Object) {
            stack.emplace_back(ObjectCursor{element.object.get(), element.object->begin()});
        } else {
            base::abandon("sign string: unsupported element at index " + std::to_string(index) + " of array \"" +
                          *ac.name + "\" (only strings and objects can be signed)");
        }
    }
    return out;
}

}  // namespace

std::string GetMapSortJson(std::string_view json, const base::LineSink& lines) {
    return sign_string(getMapFromJson(json), lines);
}

std::string GetDelJson(std::string_view json, std::string_view name, const base::LineSink& lines) {
    JsonObject object = getMapFromJson(json);
    if (auto it = object.find(name); it != object.end()) object.erase(it);
    // Writing the object out and reading it back would give this same tree.
    return sign_string(object, lines);
}

std::string IsNull(const std::vector<std::string>* values) {
    if (values == nullptr || values->empty()) return "error";
    return values->front();
}

std::string IsNull(const std::optional<std::string_view>& first) { return first ? std::string(*first) : "error"; }

std::string GetRandomString(std::size_t n) {
    static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // 248 = 4 * 62: bytes at or above it are dropped so every character is
    // equally likely.
    constexpr unsigned limit = 4 * alphabet.size();
    std::string out;
    out.reserve(n);
    std::array<unsigned char, 64> buf;
    while (out.size() < n) {
        if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
            OPENSSL_cleanse(buf.data(), buf.size());
            ERR_clear_error();
            base::abandon("session key: the random generator failed");
        }
        for (unsigned char b : buf) {
            if (out.size() == n) break;
            if (b < limit) out.push_back(alphabet[b % alphabet.size()]);
        }
    }
    OPENSSL_cleanse(buf.data(), buf.size());
    return out;
}

}  // namespace utils
