#pragma once
// Request abandonment: a failure that no code path handles ends the request
// where it happens. The connection's request loop catches this one type, logs
// it with the client's address, discards buffered output and closes that
// connection only.
#include <stdexcept>
#include <string>

namespace utils {

struct RequestAbandoned : std::runtime_error {
    explicit RequestAbandoned(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] inline void abandon(const std::string& what) { throw RequestAbandoned(what); }

}  // namespace utils
