#include "utils/gateway_settings.h"

#include <cstdlib>

#include <curl/curl.h>

#include "utils/key_material.h"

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

std::string libcurlSystemBundle() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v != nullptr && v->cainfo != nullptr ? v->cainfo : "";
}

std::string libcurlUserAgent() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return std::string("curl/") + (v != nullptr && v->version != nullptr ? v->version : "");
}

std::string trustBundle(const std::string& systemFile, const std::string& extraFile, Error& err) {
    err.reset();
    if (extraFile.empty()) return "";
    FileContents extra = readWholeFile(extraFile);
    if (extra.err) {
        err = "trusted CA file: " + *extra.err;
        return "";
    }
    // A blob replaces libcurl's bundle file, so the system's certificates go
    // into it too.
    std::string bundle;
    if (!systemFile.empty()) {
        FileContents system = readWholeFile(systemFile);
        if (!system.err) bundle = std::move(system.bytes);
    }
    if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    bundle += extra.bytes;
    return bundle;
}

}  // namespace utils
