#include "gomod/build_info.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "tc_build_commit.h"  // made at build time by cmake/build_info.cmake

namespace gomod {

namespace {

std::string compilerName() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    return "unknown compiler";
#endif
}

BuildInfo gather() {
    BuildInfo b;
    b.version = TC_VERSION;
    b.commit = TC_BUILD_COMMIT;
    b.compiler = compilerName();
    b.openssl = OpenSSL_version(OPENSSL_VERSION);
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v != nullptr && v->version != nullptr) b.libcurl = std::string("libcurl ") + v->version;
    if (v != nullptr && v->age >= CURLVERSION_FIFTH && v->nghttp2_version != nullptr)
        b.nghttp2 = std::string("nghttp2 ") + v->nghttp2_version;
    return b;
}

}  // namespace

const BuildInfo& ProgramBuild() {
    static const BuildInfo info = gather();
    return info;
}

std::string VersionLine() {
    const BuildInfo& b = ProgramBuild();
    std::string line = "transfer-console " + b.version + " (commit " + b.commit + ", " + b.compiler + ", " + b.openssl;
    if (!b.libcurl.empty()) line += ", " + b.libcurl;
    if (!b.nghttp2.empty()) line += ", " + b.nghttp2;
    return line + ")";
}

}  // namespace gomod
