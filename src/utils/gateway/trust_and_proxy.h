#pragma once
// What the gateway transport takes from its surroundings: the proxy from the
// environment, read once when the transport starts (its trusted certificates:
// trust_store.h).
#include <string>
#include <string_view>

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

// "curl/<version>" of the libcurl in use.
std::string libcurlUserAgent();

}  // namespace utils
