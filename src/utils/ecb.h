#pragma once
// ECB block mode over the AES block, PKCS#7 padding, and the line wrapping of
// PEM text.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/crypto/aes_block.h"
#include "utils/crypto/pem_lines.h"

namespace utils {

// split (PEM line wrapping) comes with this header, from utils/crypto/pem_lines.h.

// The state both mode objects share: the block cipher and its block size,
// fixed at construction.
struct ecb {
    std::shared_ptr<AesBlock> b;
    std::size_t blockSize;
};

ecb newECB(std::shared_ptr<AesBlock> b);

// The two block-mode objects: each block of the source is transformed on its
// own into the same block of the destination.
class BlockMode {
public:
    virtual ~BlockMode() = default;
    virtual std::size_t BlockSize() const = 0;
    // Abandons the request when `src` is not a whole number of blocks, or,
    // failing that, when `dst` is shorter than `src`.
    virtual void CryptBlocks(std::span<char> dst, std::span<const char> src) = 0;
};

class ecbEncryptEr final : public BlockMode {
public:
    explicit ecbEncryptEr(ecb state) : x_(std::move(state)) {}
    std::size_t BlockSize() const override { return x_.blockSize; }
    void CryptBlocks(std::span<char> dst, std::span<const char> src) override;

private:
    ecb x_;
};

class ecbDecryptEr final : public BlockMode {
public:
    explicit ecbDecryptEr(ecb state) : x_(std::move(state)) {}
    std::size_t BlockSize() const override { return x_.blockSize; }
    void CryptBlocks(std::span<char> dst, std::span<const char> src) override;

private:
    ecb x_;
};

std::unique_ptr<BlockMode> NewECBEncryptEr(std::shared_ptr<AesBlock> b);
std::unique_ptr<BlockMode> NewECBDecryptEr(std::shared_ptr<AesBlock> b);

// Appends n bytes of value n, n = blockSize - len % blockSize (1..blockSize).
std::string PKCS7Padding(std::string_view ciphertext, std::size_t blockSize);

// Drops as many bytes from the end as the last byte says; the padding bytes
// themselves are not checked and a count of 0 drops nothing. An empty input,
// or a count larger than the input, abandons the request.
std::string PKCS7UnPadding(std::string_view origData);

}  // namespace utils
