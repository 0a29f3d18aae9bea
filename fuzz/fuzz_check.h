#pragma once
// What the fuzz targets share: the input as text, and a property check that
// ends the run (so libFuzzer keeps the input as a crash artifact) with the
// failed condition named.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void property_failed(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition)                                                      \
    do {                                                                           \
        if (!(condition)) ::fuzz::property_failed(__FILE__, __LINE__, #condition); \
    } while (0)
