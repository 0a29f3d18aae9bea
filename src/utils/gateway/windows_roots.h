#pragma once
// Windows' own trusted roots, read from the system's "ROOT" certificate
// store for the transport's trust store. Kept apart from OpenSSL: the Windows
// headers define names (X509_NAME and others) that OpenSSL's use too.
#include <optional>
#include <string>
#include <vector>

namespace utils {

// The DER bytes of each root fit to vouch for a TLS server now: encoded as
// X.509, within its validity, allowed to sign certificates when it names its
// key usage, and allowed server authentication when it names its extended
// key usage. None when the store cannot be opened. (Not Windows: none.)
std::optional<std::vector<std::string>> windows_root_certificates();

}  // namespace utils
