#include "utils/crypto/aes_block.h"

#include <climits>

#include "base/abandon.h"
#include "utils/crypto/crypto_errors.h"

namespace utils {

namespace {

const EVP_CIPHER* ecbCipherFor(std::size_t keyLen) {
    switch (keyLen) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        case 32: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

ossl::CipherCtx makeCtx(const EVP_CIPHER* cipher, std::string_view key, bool encrypt) {
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, ossl::uchars(key), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        ossl::clear_errors();
        base::abandon("the AES cipher could not be set up");
    }
    return ctx;
}

void run(EVP_CIPHER_CTX* ctx, unsigned char* dst, const unsigned char* src, std::size_t len) {
    // EVP takes int lengths; feed very large inputs in pieces (ECB has no state
    // between blocks, so the pieces join up exactly).
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    while (len > 0) {
        std::size_t piece = len < kChunk ? len : kChunk;
        int outl = 0;
        if (EVP_CipherUpdate(ctx, dst, &outl, src, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(outl) != piece) {
            ossl::clear_errors();
            base::abandon("the AES block transform failed");
        }
        dst += piece;
        src += piece;
        len -= piece;
    }
}

}  // namespace

void AesBlock::Encrypt(unsigned char* dst, const unsigned char* src, std::size_t len) {
    run(enc_.get(), dst, src, len);
}

void AesBlock::Decrypt(unsigned char* dst, const unsigned char* src, std::size_t len) {
    run(dec_.get(), dst, src, len);
}

AesBlockResult newAesCipher(std::string_view key) {
    const EVP_CIPHER* cipher = ecbCipherFor(key.size());
    if (cipher == nullptr) return {nullptr, aesInvalidKeySize(key.size())};
    auto enc = makeCtx(cipher, key, true);
    auto dec = makeCtx(cipher, key, false);
    return {std::shared_ptr<AesBlock>(new AesBlock(std::move(enc), std::move(dec))), std::nullopt};
}

}  // namespace utils
