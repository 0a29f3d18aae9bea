#pragma once
// The outer envelope of the gateway's answer body.
#include <string>

namespace utils {

struct ResponseBack {
    std::string Data;  // "data": Base64 of the encrypted answer
};

}  // namespace utils
