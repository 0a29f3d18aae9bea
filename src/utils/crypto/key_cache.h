#pragma once
// Decoded keys remembered per distinct file content. The files are still read
// whole at every use; only the decoding (three PBKDF2 runs for a key store) is
// saved. The identity of an entry is a SHA-256 over the bytes (and, for a key
// store, the password), so a replaced or edited file, or another password,
// misses and is decoded afresh. Only successes are remembered: a refused file
// is judged again at each use. Thread-safe; key material is never logged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>

#include "utils/crypto/ossl.h"

namespace utils {

using ContentId = std::array<unsigned char, 32>;

// How often a cache was asked: a hit saved a decoding, a miss led to one.
struct KeyCacheCounts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

// SHA-256 over the length-prefixed parts, so ("ab", "c") and ("a", "bc") differ.
ContentId contentId(std::string_view first, std::string_view second = {});

class KeyCache {
public:
    explicit KeyCache(std::size_t capacity);
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // A reference of the caller's own to the remembered key, or null.
    ossl::PKey find(const ContentId& id);

    // Remembers the key (taking a reference of its own), dropping the least
    // recently used entry when full.
    void remember(const ContentId& id, EVP_PKEY* key);

    KeyCacheCounts counts();

private:
    struct Entry {
        ContentId id;
        ossl::PKey key;
    };
    const std::size_t capacity_;
    std::mutex lock_;
    std::list<Entry> entries_;  // most recently used first
    KeyCacheCounts counts_;
};

}  // namespace utils
