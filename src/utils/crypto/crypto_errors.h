#pragma once
// The fixed failure texts of the RSA and AES layers. Each failure has one
// text, with no detail from the library beneath (a decryption failure must not
// tell an attacker why the block was bad).
#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr std::string_view kRsaDecryptionError = "crypto/rsa: decryption error";
inline constexpr std::string_view kRsaVerificationError = "crypto/rsa: verification error";
inline constexpr std::string_view kRsaMessageTooLong = "crypto/rsa: message too long for RSA key size";
inline constexpr std::string_view kRsaSigningError = "crypto/rsa: signing error";
inline constexpr std::string_view kRsaEncryptionError = "crypto/rsa: encryption error";
inline constexpr std::string_view kAesInvalidKeySizePrefix = "crypto/aes: invalid key size ";

inline std::string aesInvalidKeySize(std::size_t len) {
    return std::string(kAesInvalidKeySizePrefix) + std::to_string(len);
}

}  // namespace utils
