#pragma once
// What the gateway transport takes from its surroundings: the proxy from the
// environment and the trusted certificates. Read once, when the transport
// starts.
#include <string>
#include <string_view>

#include "utils/result.h"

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

// The PEM bundle to trust: the system store's bundle followed by the extra CA
// file. "" when there is no extra file, so libcurl keeps its own defaults. An
// unreadable extra file is an error; a missing system bundle leaves the
// extra file alone (libcurl's certificate directory still applies).
std::string trustBundle(const std::string& systemFile, const std::string& extraFile, Error& err);

// The bundle file libcurl was built to use, "" when it has none.
std::string libcurlSystemBundle();

// "curl/<version>" of the libcurl in use.
std::string libcurlUserAgent();

}  // namespace utils
