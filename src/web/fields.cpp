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

size_t Fields::count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : items)
        if (iequals(k, name)) ++n;
    return n;
}

void Fields::set(std::string_view name, std::string_view value) {
    del(name);
    add(name, value);
}

void Fields::add(std::string_view name, std::string_view value) {
    if (spare_.empty()) {
        items.emplace_back(std::string(name), std::string(value));
        return;
    }
    auto& kv = items.emplace_back(std::move(spare_.back()));
    spare_.pop_back();
    // Emptied and refilled: the room kept is reused with no overlap to allow for.
    kv.first.clear();
    kv.first.append(name);
    kv.second.clear();
    kv.second.append(value);
}

void Fields::clear() {
    // Last first, so that the next answer's first field takes the first
    // field's strings back: answers set their fields in the same order, and
    // each string then finds the room it had.
    for (auto it = items.rbegin(); it != items.rend(); ++it) spare_.push_back(std::move(*it));
    items.clear();
}

void Fields::del(std::string_view name) {
    items.erase(std::remove_if(items.begin(), items.end(), [&](const auto& kv) { return iequals(kv.first, name); }),
                items.end());
}

}  // namespace web

namespace web {

size_t Fields::held_bytes() const {
    size_t n = 0;
    for (const auto& [k, v] : items) n += k.capacity() + v.capacity();
    for (const auto& [k, v] : spare_) n += k.capacity() + v.capacity();
    return n;
}

}  // namespace web
