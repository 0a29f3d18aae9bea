#include "utils/ecb.h"

#include "base/abandon.h"

namespace utils {

namespace {

// Decryption only ever opens the gateway's answers, so its failures name those.
void checkBlocks(std::size_t blockSize, std::span<char> dst, std::span<const char> src, const char* kind) {
    if (src.size() % blockSize != 0) base::abandon("crypto/ecb: input not full blocks", kind);
    if (dst.size() < src.size()) base::abandon("crypto/ecb: output smaller than input", kind);
}

unsigned char* out(std::span<char> s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* in(std::span<const char> s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

ecb newECB(std::shared_ptr<AesBlock> b) {
    if (!b) base::abandon("crypto/ecb: no block cipher");
    std::size_t size = b->BlockSize();
    return ecb{std::move(b), size};
}

void ecbEncryptEr::CryptBlocks(std::span<char> dst, std::span<const char> src) {
    checkBlocks(x_.blockSize, dst, src, base::kInternalFailure);
    // ECB keeps no state between blocks, so one pass over all of them is the
    // same as block after block, first to last.
    if (!src.empty()) x_.b->Encrypt(out(dst), in(src), src.size());
}

void ecbDecryptEr::CryptBlocks(std::span<char> dst, std::span<const char> src) {
    checkBlocks(x_.blockSize, dst, src, base::kAnswerFailure);
    if (!src.empty()) x_.b->Decrypt(out(dst), in(src), src.size());
}

std::unique_ptr<BlockMode> NewECBEncryptEr(std::shared_ptr<AesBlock> b) {
    return std::make_unique<ecbEncryptEr>(newECB(std::move(b)));
}

std::unique_ptr<BlockMode> NewECBDecryptEr(std::shared_ptr<AesBlock> b) {
    return std::make_unique<ecbDecryptEr>(newECB(std::move(b)));
}

std::string PKCS7Padding(std::string_view ciphertext, std::size_t blockSize) {
    // The padding byte carries the count, so a block can be at most 255 bytes.
    if (blockSize == 0 || blockSize > 255) base::abandon("PKCS7Padding: block size must be 1 to 255");
    std::size_t padding = blockSize - ciphertext.size() % blockSize;
    std::string padded;
    padded.reserve(ciphertext.size() + padding);
    padded.append(ciphertext);
    padded.append(padding, static_cast<char>(padding));
    return padded;
}

std::string PKCS7UnPadding(std::string_view origData) {
    if (origData.empty()) base::abandon("PKCS7UnPadding: nothing to unpad (empty plaintext)", base::kAnswerFailure);
    std::size_t unpadding = static_cast<unsigned char>(origData.back());
    if (unpadding > origData.size())
        base::abandon("PKCS7UnPadding: padding count " + std::to_string(unpadding) + " exceeds the plaintext length " +
                          std::to_string(origData.size()),
                      base::kAnswerFailure);
    return std::string(origData.substr(0, origData.size() - unpadding));
}

}  // namespace utils
