#pragma once
// The AES block cipher, one key, applied to independent 16-byte blocks. It
// knows no mode: no chaining, no IV, no padding; the block modes sit above it.
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "utils/crypto/ossl.h"

namespace utils {

struct AesBlockResult;

class AesBlock {
public:
    static constexpr std::size_t kBlockSize = 16;

    AesBlock(const AesBlock&) = delete;
    AesBlock& operator=(const AesBlock&) = delete;

    std::size_t BlockSize() const noexcept { return kBlockSize; }

    // Transform `len` bytes (a whole number of blocks), each block on its own.
    // `dst` may be `src` itself. Failures inside OpenSSL abandon the request.
    void Encrypt(unsigned char* dst, const unsigned char* src, std::size_t len);
    void Decrypt(unsigned char* dst, const unsigned char* src, std::size_t len);

private:
    friend AesBlockResult newAesCipher(std::string_view key);
    AesBlock(ossl::CipherCtx enc, ossl::CipherCtx dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}

    ossl::CipherCtx enc_;
    ossl::CipherCtx dec_;
};

struct AesBlockResult {
    std::shared_ptr<AesBlock> block;  // null when err is set
    base::Error err;
};

// 16, 24 or 32 key bytes select AES-128, -192 or -256; any other length gives
// the invalid-key-size error naming that length.
AesBlockResult newAesCipher(std::string_view key);

}  // namespace utils
