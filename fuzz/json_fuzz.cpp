// The JSON reader and what is built on it: utils::read_json,
// utils::getMapFromJson, utils::GetMapSortJson, utils::GetDelJson,
// models::ReadOrderResponse and utils::ReadResponseBack.
//
// Properties:
// - acceptance matches Boost.JSON's strict parser run on the reader's own
//   pre-pass output (which turns invalid UTF-8 and lone surrogate escapes into
//   U+FFFD: the superset the reader accepts), except where Boost.JSON reads a
//   number as infinity, which the reader refuses; the trees agree member by
//   member (later duplicates win), numbers within rounding;
// - every string and name in the tree is well-formed UTF-8, every number
//   finite, and its sign-string form reads back as the same double;
// - a string written by the record writer reads back as itself;
// - the sign string (built with an explicit stack) equals a plain recursive
//   one, and both refuse the same texts: base::RequestAbandoned for an array element
//   that is neither a string nor an object is an expected outcome;
// - GetDelJson is the sign string without the named member;
// - the record readers fill each field from the latest member whose name
//   matches it (exactly or without regard to ASCII case), when a string.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/abandon.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "models/record_json.h"
#include "utils/JsonUtils.h"
#include "utils/ResponseBack.h"
#include "utils/json/json_number.h"
#include "utils/json/json_tree.h"
#include "web/fields.h"

namespace {

// Boost.JSON and the recursive helpers below recurse once per level; texts
// nested deeper are still read by ours, only not compared.
constexpr std::size_t kCompareDepth = 200;

bool well_formed(std::string_view s) { return base::utf8_replace_invalid(s) == s; }

bool near(double a, double b) {
    if (a == b) return true;
    return std::fabs(a - b) <= 1e-14 * std::fmax(std::fabs(a), std::fabs(b)) || std::fabs(a - b) < 1e-300;
}

// True when Boost.JSON read some number as infinity or at the edge of the
// double range, where its rounding and ours may disagree about overflow.
bool has_extreme_number(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::double_: return !(std::fabs(v.get_double()) < 1.7e308);
        case boost::json::kind::array:
            for (const auto& e : v.get_array())
                if (has_extreme_number(e)) return true;
            return false;
        case boost::json::kind::object:
            for (const auto& m : v.get_object())
                if (has_extreme_number(m.value())) return true;
            return false;
        default: return false;
    }
}

bool same_tree(const utils::JsonNode& ours, const boost::json::value& ref) {
    using utils::JsonKind;
    switch (ref.kind()) {
        case boost::json::kind::null: return ours.kind == JsonKind::Null;
        case boost::json::kind::bool_: return ours.kind == JsonKind::Bool && ours.boolean == ref.get_bool();
        case boost::json::kind::int64:
            return ours.kind == JsonKind::Number && ours.number == static_cast<double>(ref.get_int64());
        case boost::json::kind::uint64:
            return ours.kind == JsonKind::Number && ours.number == static_cast<double>(ref.get_uint64());
        case boost::json::kind::double_: return ours.kind == JsonKind::Number && near(ours.number, ref.get_double());
        case boost::json::kind::string:
            return ours.kind == JsonKind::String && ours.string == std::string_view(ref.get_string());
        case boost::json::kind::array: {
            if (ours.kind != JsonKind::Array || !ours.array || ours.array->size() != ref.get_array().size())
                return false;
            for (std::size_t i = 0; i < ours.array->size(); ++i)
                if (!same_tree((*ours.array)[i], ref.get_array()[i])) return false;
            return true;
        }
        case boost::json::kind::object: {
            const boost::json::object& o = ref.get_object();
            if (ours.kind != JsonKind::Object || !ours.object || ours.object->size() != o.size()) return false;
            for (const auto& [name, node] : *ours.object) {
                const boost::json::value* r = o.if_contains(name);
                if (r == nullptr || !same_tree(node, *r)) return false;
            }
            return true;
        }
    }
    return false;
}

// Well-formed strings and names, finite numbers that survive the sign-string
// form, distinct member positions; returns the depth.
std::size_t check_tree(const utils::JsonNode& n) {
    using utils::JsonKind;
    switch (n.kind) {
        case JsonKind::String: FUZZ_CHECK(well_formed(n.string)); return 0;
        case JsonKind::Number: {
            FUZZ_CHECK(std::isfinite(n.number));
            const std::string text = utils::plain_decimal(n.number);
            FUZZ_CHECK(text.find_first_of("eE") == std::string::npos);
            FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == n.number);
            FUZZ_CHECK(std::signbit(std::strtod(text.c_str(), nullptr)) == std::signbit(n.number));
            return 0;
        }
        case JsonKind::Array: {
            FUZZ_CHECK(n.array && !n.object);
            std::size_t depth = 0;
            for (const auto& e : *n.array) depth = std::max(depth, check_tree(e));
            return depth + 1;
        }
        case JsonKind::Object: {
            FUZZ_CHECK(n.object && !n.array);
            std::size_t depth = 0;
            std::vector<std::size_t> positions;
            for (const auto& [name, member] : *n.object) {
                FUZZ_CHECK(well_formed(name));
                positions.push_back(member.position);
                depth = std::max(depth, check_tree(member));
            }
            std::sort(positions.begin(), positions.end());
            FUZZ_CHECK(std::adjacent_find(positions.begin(), positions.end()) == positions.end());
            return depth + 1;
        }
        default: FUZZ_CHECK(!n.array && !n.object); return 0;
    }
}

struct Unsupported : std::exception {};

void reference_sign(const utils::JsonObject& object, std::string& out, std::string_view skip = {}, bool top = false) {
    using utils::JsonKind;
    for (const auto& [name, v] : object) {
        if (top && name == skip) continue;
        switch (v.kind) {
            case JsonKind::String:
                if (!v.string.empty()) out.append(v.string).append("#");
                break;
            case JsonKind::Number: out.append(utils::plain_decimal(v.number)).append("#"); break;
            case JsonKind::Bool: out.append(v.boolean ? "true#" : "false#"); break;
            case JsonKind::Null: break;
            case JsonKind::Object: reference_sign(*v.object, out); break;
            case JsonKind::Array:
                for (const auto& e : *v.array) {
                    if (e.kind == JsonKind::String) out.append(e.string).append("#");
                    else if (e.kind == JsonKind::Object) reference_sign(*e.object, out);
                    else throw Unsupported{};
                }
                break;
        }
    }
}

std::optional<std::string> reference_sign_string(const utils::JsonObject& object, std::string_view skip,
                                                 bool use_skip) {
    std::string out;
    try {
        reference_sign(object, out, skip, use_skip);
    } catch (const Unsupported&) {
        return std::nullopt;
    }
    return out;
}

template <class F>
std::optional<std::string> sign_or_refusal(F&& f) {
    try {
        return f();
    } catch (const base::RequestAbandoned& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("sign string: unsupported element at index "));
        return std::nullopt;
    }
}

// The value of the latest member naming the field (in any letter case), when a string.
std::string reference_field(const utils::JsonObject& object, std::string_view field) {
    const utils::JsonNode* chosen = nullptr;
    for (const auto& [name, v] : object)
        if (web::iequals(name, field) && (chosen == nullptr || v.position > chosen->position)) chosen = &v;
    return chosen != nullptr && chosen->kind == utils::JsonKind::String ? chosen->string : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A null member is narrated on standard output; libFuzzer writes to standard error.
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::close(devnull);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::optional<utils::JsonNode> root = utils::read_json(text);

    std::size_t depth = 0;
    const std::string prepared = utils::normalize_json_text(text, &depth);
    FUZZ_CHECK(well_formed(prepared));
    // Deeper texts go through every call below, unchecked against the references.
    const bool compare = depth <= kCompareDepth;

    if (compare) {
        // A later duplicate may replace a deeper value: the tree is never deeper than the text.
        if (root) FUZZ_CHECK(check_tree(*root) <= depth);
        boost::json::parse_options options;
        options.max_depth = kCompareDepth + 1;
        boost::json::error_code ec;
        const boost::json::value ref = boost::json::parse(prepared, ec, {}, options);
        if (!ec && !has_extreme_number(ref)) {
            FUZZ_CHECK(root.has_value());
            FUZZ_CHECK(same_tree(*root, ref));
        } else if (ec) {
            FUZZ_CHECK(!root.has_value());
        }
    }

    const bool is_object = root && root->kind == utils::JsonKind::Object;
    const utils::JsonObject empty;
    const utils::JsonObject& object = is_object ? *root->object : empty;
    const utils::JsonObject map = utils::getMapFromJson(text);
    FUZZ_CHECK(map.size() == object.size());
    FUZZ_CHECK(std::equal(map.begin(), map.end(), object.begin(), object.end(), [](const auto& a, const auto& b) {
        return a.first == b.first && a.second.kind == b.second.kind;
    }));

    const std::optional<std::string> sign = sign_or_refusal([&] { return utils::GetMapSortJson(text); });
    if (compare) FUZZ_CHECK(sign == reference_sign_string(object, {}, false));
    // A member that is there, one whose name only differs in case, and one that is not.
    std::vector<std::string> names = {"hmac", "HMAC", std::string("\0", 1)};
    if (!object.empty()) names.push_back(object.begin()->first);
    for (const std::string& name : names) {
        const std::optional<std::string> del = sign_or_refusal([&] { return utils::GetDelJson(text, name); });
        if (compare) FUZZ_CHECK(del == reference_sign_string(object, name, true));
        if (object.find(name) == object.end()) FUZZ_CHECK(del == sign);
    }

    // Strings written by the record writer read back as themselves.
    for (const auto& [name, v] : object) {
        if (v.kind != utils::JsonKind::String) continue;
        std::string written;
        models::append_json_string(written, v.string);
        const std::optional<utils::JsonNode> back = utils::read_json(written);
        FUZZ_CHECK(back && back->kind == utils::JsonKind::String && back->string == v.string);
    }

    const models::OrderResponse r = models::ReadOrderResponse(text);
    FUZZ_CHECK(r.MerchantId == reference_field(object, "merchantId"));
    FUZZ_CHECK(r.RequestId == reference_field(object, "requestId"));
    FUZZ_CHECK(r.PartnerId == reference_field(object, "partnerId"));
    FUZZ_CHECK(r.Hmac == reference_field(object, "hmac"));
    FUZZ_CHECK(r.Status == reference_field(object, "status"));
    FUZZ_CHECK(r.Code == reference_field(object, "code"));
    FUZZ_CHECK(r.Cause == reference_field(object, "cause"));
    FUZZ_CHECK(r.Error == reference_field(object, "error"));
    FUZZ_CHECK(r.ErrorMsg == reference_field(object, "errorMsg"));
    FUZZ_CHECK(utils::ReadResponseBack(text).Data == reference_field(object, "data"));
    return 0;
}
