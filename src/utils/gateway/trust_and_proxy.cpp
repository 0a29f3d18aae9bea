#include "utils/gateway/trust_and_proxy.h"

#include <cstdlib>

#include <curl/curl.h>

namespace utils {

namespace {

std::string firstSet(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return "";
}

}  // namespace

ProxySettings readProxyEnvironment() {
    return {firstSet("HTTPS_PROXY", "https_proxy"), firstSet("HTTP_PROXY", "http_proxy"),
            firstSet("NO_PROXY", "no_proxy")};
}

const std::string& proxyFor(const ProxySettings& s, std::string_view scheme) {
    return scheme == "http" ? s.http : s.https;
}

std::string libcurlUserAgent() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return std::string("curl/") + (v != nullptr && v->version != nullptr ? v->version : "");
}

}  // namespace utils
