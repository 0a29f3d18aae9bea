#pragma once
// A JSON object of string members, written as the gateway writes its answers.
#include <string>
#include <utility>
#include <vector>

namespace support {

// {"k1":"v1",...}: the members in the order given, each value a JSON string.
std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace support
