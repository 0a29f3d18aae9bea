#pragma once
// What the gateway transport takes from its surroundings: the proxy from the
// environment and the trusted certificates. Read once, when the transport
// starts.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace utils {

struct ProxySettings {
    std::string https;    // HTTPS_PROXY, else https_proxy; "" for none
    std::string http;     // HTTP_PROXY, else http_proxy, for plain http addresses
    std::string noProxy;  // NO_PROXY, else no_proxy
};

// The upper-case name wins; an empty value counts as unset.
ProxySettings readProxyEnvironment();

// The proxy for an address of the given scheme ("https" or "http"), "" for none.
const std::string& proxyFor(const ProxySettings& s, std::string_view scheme);

// Where the transport's trust comes from: the system's store plus the extra
// CA file. Each option left unset keeps libcurl's default; "" sets none.
struct TrustSettings {
    std::optional<std::string> caInfo;  // CURLOPT_CAINFO (a PEM file)
    std::optional<std::string> caPath;  // CURLOPT_CAPATH (a hashed certificate directory)
    std::string caBlob;                 // CURLOPT_CAINFO_BLOB when nothing else can say it
    bool nativeStore = false;           // CURLSSLOPT_NATIVE_CA (Windows' own store)
    base::Error err;                    // the extra file can't be read
};

// `systemDir` names the system store's hashed certificate directory, "" for
// the one libcurl was built with. The system store is kept as a directory
// because libcurl parses a bundle file or blob again for every new
// connection (some 35 ms for the full system bundle), while a directory is
// looked into only for the certificates a handshake needs.
TrustSettings chooseTrust(const std::string& extraFile, const std::string& systemDir);

// "curl/<version>" of the libcurl in use.
std::string libcurlUserAgent();

}  // namespace utils
