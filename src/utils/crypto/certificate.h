#pragma once
// The gateway's certificate: its RSA public key, decoded once per distinct
// content (key_cache.h).
#include <string>
#include <string_view>

#include "utils/crypto/key_cache.h"
#include "utils/crypto/ossl.h"

namespace utils {

// The gateway's RSA public key from the bytes of its DER certificate file,
// taken through its PEM text. Contents that are not one certificate, or a key
// that is not RSA, abandon the request.
ossl::PKey publicKeyFromCertificate(std::string_view contents, std::string_view certPath);

// How often the remembered certificates were asked for since the start.
KeyCacheCounts certificateCacheCounts();

// The PEM text of DER certificate bytes, Base64 lines of 64 characters.
std::string certificatePem(std::string_view der);

}  // namespace utils
