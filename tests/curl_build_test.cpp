// The HTTPS client library as this build links it: TLS from OpenSSL 3,
// HTTP/2 and compressed answers, on Linux (Debian's libcurl) and in the
// static Windows build alike.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

namespace {

TEST(CurlBuild, HasOpensslTlsHttp2AndCompression) {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    const curl_version_info_data* d = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->features & CURL_VERSION_SSL, 0) << "no TLS";
    EXPECT_NE(d->features & CURL_VERSION_HTTP2, 0) << "no HTTP/2";
    EXPECT_NE(d->features & CURL_VERSION_LIBZ, 0) << "no compression";
    ASSERT_NE(d->ssl_version, nullptr);
    EXPECT_EQ(std::string(d->ssl_version).rfind("OpenSSL/3.", 0), 0u) << d->ssl_version;
    ASSERT_NE(d->nghttp2_version, nullptr);

    // An easy handle takes the TLS and HTTP/2 settings the gateway client uses.
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""), CURLE_OK);
    curl_easy_cleanup(h);
    curl_global_cleanup();
}

}  // namespace
