#pragma once
// Request abandonment: a failure that no code path handles ends the request
// where it happens. The connection's request loop catches this one type, logs
// it with the client's address, discards buffered output and, when no byte of
// the answer has left yet, answers 500 naming the kind of failure (never its
// detail, which stays on the error log) before it closes that connection only.
#include <stdexcept>
#include <string>

namespace base {

// What the browser is told about an abandoned request.
inline constexpr const char* kInternalFailure = "an internal failure";
inline constexpr const char* kKeyStoreFailure = "the key store could not be used";
inline constexpr const char* kCertificateFailure = "the gateway certificate could not be used";
inline constexpr const char* kAnswerFailure = "the gateway's answer could not be opened";

struct RequestAbandoned : std::runtime_error {
    RequestAbandoned(const std::string& what, const char* kind_of_failure)
        : std::runtime_error(what), kind(kind_of_failure) {}
    const char* kind;
};

[[noreturn]] inline void abandon(const std::string& what, const char* kind = kInternalFailure) {
    throw RequestAbandoned(what, kind);
}

}  // namespace base
