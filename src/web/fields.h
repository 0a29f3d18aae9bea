#pragma once
// Header fields in arrival order, names compared without regard to ASCII case.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/ascii.h"

namespace web {

// Field names and the tokens in them compare this way.
using ascii::iequals;

struct Fields {
    std::vector<std::pair<std::string, std::string>> items;

    // First value of the name, or nullptr.
    const std::string* get(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string_view> values(std::string_view name) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }
    // How many fields have the name.
    size_t count(std::string_view name) const;
    // Replaces every value of the name with this one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);
    // Removes every field, keeping their strings' storage for the fields
    // added next: an answer's fields set again on a kept Fields cost no
    // allocation once the first answer has grown them.
    void clear();
    // The string storage held, of the fields and of those kept for reuse.
    size_t held_bytes() const;

private:
    std::vector<std::pair<std::string, std::string>> spare_;
};

}  // namespace web
