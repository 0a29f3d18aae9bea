#pragma once
// The merchant's key store: its RSA private key, decoded once per distinct
// content (key_cache.h). The file is read whole at each use (key_file.h), so
// a replaced file takes effect at the next operation.
#include <string>
#include <string_view>

#include "utils/crypto/key_cache.h"
#include "utils/crypto/key_file.h"
#include "utils/crypto/ossl.h"

namespace utils {

// The merchant's RSA private key from a password-protected PKCS#12 key store.
// Any file that breaks the key store rules abandons the request; the message
// names the file and the broken rule, never the password.
ossl::PKey loadPrivateKey(const std::string& pfxPath, std::string_view password);
ossl::PKey loadPrivateKey(const KeyFile& keyStore, std::string_view password);

// Same rules, applied to key store bytes already in memory; `label` names the
// source in messages.
ossl::PKey privateKeyFromKeyStore(std::string_view der, std::string_view password, std::string_view label);

// What a key store that keeps every rule above holds: its key and its first
// certificate (the leaf). Not remembered; for the start-up check.
struct KeyStoreContents {
    ossl::PKey key;
    ossl::X509Cert leaf;
};
KeyStoreContents openKeyStore(std::string_view der, std::string_view password, std::string_view label);

// How often the remembered key stores were asked for since the start.
KeyCacheCounts keyStoreCacheCounts();

// The rule broken by a key store whose MAC does not verify under the password.
inline constexpr std::string_view kWrongPasswordReason = "MAC verification failed (wrong password or damaged file)";

}  // namespace utils
