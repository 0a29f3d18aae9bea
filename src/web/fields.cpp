#include "web/fields.h"

#include <algorithm>

namespace web {

const std::string* Fields::get(std::string_view name) const {
    for (const auto& [k, v] : items)
        if (iequals(k, name)) return &v;
    return nullptr;
}

std::vector<std::string_view> Fields::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : items)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

void Fields::set(std::string_view name, std::string_view value) {
    del(name);
    add(name, value);
}

void Fields::add(std::string_view name, std::string_view value) { items.emplace_back(std::string(name), std::string(value)); }

void Fields::del(std::string_view name) {
    items.erase(std::remove_if(items.begin(), items.end(), [&](const auto& kv) { return iequals(kv.first, name); }),
                items.end());
}

}  // namespace web
