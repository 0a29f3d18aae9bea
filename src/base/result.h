#pragma once
// Toolkit operations hand back their value together with an error, which is
// either none or a message text; a value comes back even beside an error.
#include <optional>
#include <string>

namespace base {

using Error = std::optional<std::string>;

struct TextResult {
    std::string value;
    Error err;
};

}  // namespace base
