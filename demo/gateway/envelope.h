#pragma once
// The gateway's half of the envelope: opening a sealed, signed request with
// the gateway's key store and the merchant's certificate, and sealing a
// signed answer the other way. The toolkit is symmetric, so the same
// functions serve both sides; only the key files swap places.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace demo_gateway {

struct GatewayKeys {
    std::string keyStore;      // the gateway's PKCS#12 key store
    std::string password;      // its password; never printed
    std::string merchantCert;  // the merchant's DER certificate
};

// Why a request was refused, as the failure answer states it.
struct Refusal {
    std::string code;      // e.g. "SIGN_ERROR"
    std::string cause;     // a short category
    std::string error;     // the underlying error text, when there is one
    std::string errorMsg;  // a sentence for the operator
};

struct OpenedRequest {
    std::string json;                            // the request's plaintext, when it opened
    std::map<std::string, std::string> members;  // its top-level members (all strings)
    std::optional<Refusal> refusal;              // set when the request can't be trusted
};

// Opens the body under the session key from `encryptKey` (absent: nullopt)
// and checks its "hmac" against the merchant's certificate.
OpenedRequest OpenRequest(const std::optional<std::string>& encryptKey, std::string_view body, const GatewayKeys& keys);

// An answer's members in the order they are written; every value a string.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string WriteMembers(const Members& members);

enum class Signing {
    Signed,        // "hmac" over the sign string of the other members
    Unsigned,      // no "hmac" member at all
    BadSignature,  // an "hmac" of the right form that does not verify
};

// The answer JSON with its "hmac" last (unless unsigned).
base::TextResult SignAnswer(Members members, Signing signing, const GatewayKeys& keys);

struct SealedAnswer {
    std::string encryptKey;  // a fresh session key, sealed for the merchant's certificate
    std::string body;        // {"data":"<Base64 AES-ECB of the answer>"}
    base::Error err;
};

SealedAnswer SealAnswer(std::string_view json, const GatewayKeys& keys);

}  // namespace demo_gateway
