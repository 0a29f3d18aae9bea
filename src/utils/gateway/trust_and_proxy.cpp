#include "utils/gateway/trust_and_proxy.h"

#include <cstdlib>

#include <curl/curl.h>

#include "platform/whole_file.h"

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

TrustSettings chooseTrust(const std::string& extraFile, const std::string& systemDir) {
    TrustSettings t;
    if (!systemDir.empty()) t.caPath = systemDir;
#ifdef _WIN32
    // The system store is Windows' own, unless a directory stands in for it.
    t.nativeStore = systemDir.empty();
#endif
    if (extraFile.empty()) {
        if (!systemDir.empty()) t.caInfo = "";  // the named directory is the whole system store
        return t;
    }
    platform::WholeFile extra = platform::read_whole_file(extraFile, platform::FileKinds::any);
    if (extra.error) {
        t.err = "trusted CA file: " + *extra.error;
        return t;
    }
#ifdef _WIN32
    t.caInfo = extraFile;
#else
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (!systemDir.empty() || (v != nullptr && v->capath != nullptr)) {
        t.caInfo = extraFile;  // beside the system directory
        return t;
    }
    // No system directory: the system bundle and the extra file in one blob.
    if (v != nullptr && v->cainfo != nullptr) {
        platform::WholeFile system = platform::read_whole_file(v->cainfo, platform::FileKinds::any);
        if (!system.error) t.caBlob = std::move(system.bytes);
    }
    if (!t.caBlob.empty() && t.caBlob.back() != '\n') t.caBlob.push_back('\n');
    t.caBlob += extra.bytes;
#endif
    return t;
}

}  // namespace utils
