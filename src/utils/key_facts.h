#pragma once
// What the check at start shows of the key files: the key store and the
// gateway certificate read as the operations read them, and their facts in
// plain text for the operator. Nothing here abandons a request: a file the
// operations would refuse comes back as the rule it broke.
#include <ctime>
#include <optional>
#include <string>

namespace utils {

// Where a certificate's validity stands at a moment.
struct Validity {
    enum class Kind { unreadable, expired, not_yet_valid, valid };
    Kind kind = Kind::unreadable;
    std::optional<int> days_left;  // whole days until it ends (valid only; none when not computable)
};

struct CertificateFacts {
    std::string subject, issuer;        // RFC 2253
    std::string serial;                 // hexadecimal, "0" for zero
    std::string key;                    // "RSA 2048-bit"
    std::string not_before, not_after;  // "YYYY-MM-DD", or "(unreadable date)"
    Validity validity;
};

// "subject S[, issuer I], serial N, valid A to B"
std::string CertificateText(const CertificateFacts& c, bool with_issuer);

struct KeyStoreFacts {
    // The rule it broke, in words for the operator; none when it opens.
    std::optional<std::string> refused;
    std::string key;  // the private key, as CertificateFacts::key
    CertificateFacts leaf;
    bool key_matches = false;  // the key is the certificate's pair
};

// The key store's bytes opened with the password, as `path` names it.
KeyStoreFacts ReadKeyStoreFacts(const std::string& bytes, const std::string& password, const char* path,
                                std::time_t now);

struct GatewayCertificateFacts {
    enum class Kind { ok, not_rsa, unparsed, unreadable };
    Kind kind = Kind::unreadable;
    std::string why;  // unparsed: the rule it broke
    std::string key;  // not_rsa: its key, when it has one it can say
    CertificateFacts cert;
};

// The gateway certificate's bytes (DER) read as the operations read them.
GatewayCertificateFacts ReadGatewayCertificateFacts(const std::string& bytes, const char* path, std::time_t now);

}  // namespace utils
