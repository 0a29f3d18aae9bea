#pragma once
// The message of the request abandonment a call ends in.
#include <string>

#include "base/abandon.h"

namespace support {

// Runs f; returns what its base::RequestAbandoned says, or "(not abandoned)" when
// it returns normally.
template <typename F>
std::string abandonMessage(F&& f) {
    try {
        f();
    } catch (const base::RequestAbandoned& e) {
        return e.what();
    }
    return "(not abandoned)";
}

}  // namespace support
