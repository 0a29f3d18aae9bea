#pragma once
// The certificates the gateway transport trusts: the system's store plus the
// extra CA file, made into one OpenSSL store when the transport starts and
// handed to every TLS connection it opens. Without it libcurl would read the
// file and the directory (and on Windows walk the system's root store, some
// 150 ms under Wine) again for every new connection.
#include <string>

#include <openssl/x509_vfy.h>

#include "base/result.h"
#include "utils/crypto/ossl.h"

namespace utils {

using X509Store = ossl::Owned<X509_STORE, X509_STORE_free>;

struct TrustStore {
    X509Store store;             // null when err is set
    base::Error err;             // the extra file (or the system store) can't be read: nothing is trusted
    int extra_certificates = 0;  // how many the extra file held
};

// `systemDir` names a hashed certificate directory (as "openssl rehash"
// makes) that stands in for the system store, "" for the system's own:
// Windows' root store there, elsewhere the directory libcurl was built with
// (its bundle file when it has no directory). A directory is looked into
// only for the certificates a handshake needs, and what it found stays in
// the store. The extra file is PEM; one that holds no certificate is refused.
TrustStore build_trust_store(const std::string& extraFile, const std::string& systemDir);

}  // namespace utils
