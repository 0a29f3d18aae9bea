// The system's cryptographic random source: getrandom on Linux, rand_s
// (RtlGenRandom) on Windows.
#ifdef _WIN32
#define _CRT_RAND_S  // before any header brings in stdlib.h
#include <stdlib.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

#include <cstring>

#include "platform/platform.h"

namespace platform {

bool random_bytes(unsigned char* out, std::size_t n) {
#ifdef _WIN32
    while (n > 0) {
        unsigned int word = 0;
        if (rand_s(&word) != 0) return false;
        const std::size_t k = n < sizeof word ? n : sizeof word;
        std::memcpy(out, &word, k);
        out += k;
        n -= k;
    }
    return true;
#else
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
#endif
}

}  // namespace platform
