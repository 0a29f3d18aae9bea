/*
 * Joins the members into one object; a text longer than its opening brace means a comma is due,
 * and no members give {}.
 */
#include "support/json_object.h"

#include "models/record_json.h"

namespace support {

std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (const auto& [k, v] : members) {
        if (out.size() > 1) out += ",";
        models::append_json_string(out, k);
        out += ":";
        models::append_json_string(out, v);
    }
    return out + "}";
}

}  // namespace support
