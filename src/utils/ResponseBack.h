#pragma once
// The outer envelope of the gateway's answer body.
#include <string>
#include <string_view>

namespace utils {

struct ResponseBack {
    std::string Data;  // "data": Base64 of the encrypted answer
};

// Never fails: a text that is not one JSON object, or a "data" that is not a
// string, leaves Data empty.
ResponseBack ReadResponseBack(std::string_view json);

}  // namespace utils
