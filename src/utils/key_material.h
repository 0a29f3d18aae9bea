#pragma once
// Loading the two keys of the exchange. Both files are read whole at each use,
// so a replaced file takes effect at the next call; what their contents decode
// to is remembered per distinct content (key_cache.h).
#include <string>
#include <string_view>

#include "platform/whole_file.h"
#include "utils/ossl.h"
#include "utils/result.h"

namespace utils {

// A key file as read once for one operation. Every later step of that
// operation uses these bytes, so a file that becomes unreadable (descriptors
// used up) or is replaced mid-operation cannot fail a step after the gateway
// has acted; a replaced file takes effect at the next operation.
struct KeyFile {
    std::string path;
    platform::WholeFile read;  // the bytes, or the error of reading them
};

KeyFile ReadKeyFile(const std::string& path);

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

// The rule broken by a key store whose MAC does not verify under the password.
inline constexpr std::string_view kWrongPasswordReason = "MAC verification failed (wrong password or damaged file)";

// The gateway's RSA public key from the bytes of its DER certificate file,
// taken through its PEM text. Contents that are not one certificate, or a key
// that is not RSA, abandon the request.
ossl::PKey publicKeyFromCertificate(std::string_view contents, std::string_view certPath);

// The PEM text of DER certificate bytes, Base64 lines of 64 characters.
std::string certificatePem(std::string_view der);

}  // namespace utils
