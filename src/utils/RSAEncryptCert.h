#pragma once
// The message toolkit's cryptography: the digest text, the signature over it,
// and the envelope (an AES-ECB body under a session key that travels
// RSA-encrypted). Keys come from a file's bytes read once for the whole
// operation (KeyFile).
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/result.h"
#include "utils/crypto/crypto_errors.h"
#include "utils/crypto/key_file.h"

namespace utils {

// Base64 of the 20-byte SHA-1 digest of the text's bytes.
std::string Sha1(std::string_view text);

// MD5-with-RSA PKCS#1 v1.5 signature over the raw bytes the digest text
// encodes, with the merchant's key from the key store.
base::TextResult Sign(std::string_view digest, const KeyFile& keyStore, std::string_view password);

// Checks a signature made as by Sign against the gateway certificate's key.
// An unreadable certificate file is returned as the error.
base::Error VerifySign(std::string_view digest, const KeyFile& cert, std::string_view signature);

// RSAES-PKCS1-v1_5 encryption of the text under the certificate's key, as
// Base64. Gives `lines` "perr:" when the file can't be read and "cherr:" when
// the encryption fails.
base::TextResult PublicEncrypt(std::string_view text, const KeyFile& cert,
                               const base::LineSink& lines = base::console_sink());

// Opens a Base64 RSAES-PKCS1-v1_5 ciphertext with the merchant's key. A bad
// Base64 character stops decoding, and the bytes before it are still used.
base::TextResult PrivateDecrypt(std::string_view text, const KeyFile& keyStore, std::string_view password);

// AES-ECB with PKCS#7 padding under the key's bytes (16, 24 or 32 of them),
// as Base64.
base::TextResult AesECBEncrypt(std::string_view plaintext, std::string_view key);
base::TextResult AesECBDecrypt(std::string_view text, std::string_view key);

}  // namespace utils
