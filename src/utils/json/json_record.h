#pragma once
// Records of string fields read from a JSON object: the gateway's answer and
// the envelope around it. Each record names its fields in a table.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/ascii.h"
#include "utils/json/json_tree.h"

namespace utils {

// A record's fields in order: the member name and the field it fills.
template <class Record>
using FieldTable = std::vector<std::pair<std::string_view, std::string Record::*>>;

// Which member fills which field. A member belongs to the field of exactly its
// name, else to the first field (in record order) whose name matches it without
// regard to ASCII case. Of the members that belong to one field, the latest in
// the text counts, whatever its spelling ("hmac" then "HMAC" gives the HMAC
// value), as it does for a repeated name. That member's value fills the field
// only when it is a string; otherwise the field stays empty.
template <class Record>
void read_record(Record& record, const FieldTable<Record>& fields, std::string_view json) {
    std::optional<JsonNode> root = read_json(json);
    if (!root || root->kind != JsonKind::Object) return;
    const JsonObject& object = *root->object;

    // The field index each member belongs to, or npos.
    const auto owner = [&](std::string_view name) -> std::size_t {
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].first == name) return f;
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (ascii::iequals(fields[f].first, name)) return f;
        return static_cast<std::size_t>(-1);
    };

    std::vector<const JsonNode*> chosen(fields.size(), nullptr);
    for (const auto& [name, value] : object) {
        const std::size_t f = owner(name);
        if (f == static_cast<std::size_t>(-1)) continue;
        if (chosen[f] == nullptr || value.position > chosen[f]->position) chosen[f] = &value;
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (chosen[f] != nullptr && chosen[f]->kind == JsonKind::String) record.*(fields[f].second) = chosen[f]->string;
}

}  // namespace utils
