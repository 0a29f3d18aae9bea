#include "utils/HttpClient.h"

#include <memory>

#include "base/waits.h"
#include "text/ascii.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/ResponseBack.h"
#include "utils/crypto/ossl.h"
#include "utils/gateway/curl_handles.h"

namespace utils {

namespace {

constexpr std::string_view kContentType = "application/vnd.zelqa-v3.0+json";

// A line break typed into a form field must not start a header of its own.
bool validHeaderValue(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

base::Error checkAddress(std::string_view url) {
    const std::string text(url);
    const curl::Url u(curl_url());
    if (!u) return std::string("out of memory");
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return "parse \"" + text + "\": " + curl_url_strerror(rc);
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr)
        return "unsupported protocol scheme \"\"";
    const curl::Text scheme(raw);
    if (!ascii::iequals(raw, "https") && !ascii::iequals(raw, "http"))
        return "unsupported protocol scheme \"" + std::string(raw) + "\"";
    raw = nullptr;
    const CURLUcode hostRc = curl_url_get(u.get(), CURLUPART_HOST, &raw, 0);
    const curl::Text host(raw);
    if (hostRc != CURLUE_OK || raw == nullptr || *raw == '\0') return "no host in request URL \"" + text + "\"";
    return std::nullopt;
}

}  // namespace

GatewayRequest BuildPostRequest(std::string_view url, std::string_view encryptKey, std::string_view merchantId,
                                std::string_view requestId, std::string_view partnerId, std::string_view body,
                                base::Error& err) {
    err.reset();
    GatewayRequest req;
    if ((err = checkAddress(url))) return req;
    // Canonical names, in ascending order.
    const std::pair<std::string_view, std::string_view> headers[] = {
        {"Content-Type", kContentType}, {"Encryptkey", encryptKey}, {"Merchantid", merchantId},
        {"Partnerid", partnerId},       {"Requestid", requestId},
    };
    for (const auto& [name, value] : headers) {
        if (!validHeaderValue(value)) {
            err = "invalid header field value for \"" + std::string(name) + "\"";
            return GatewayRequest{};
        }
        req.headers.emplace_back(name, value);
    }
    req.url = url;
    req.body = body;
    return req;
}

base::TextResult OpenAnswer(const GatewayReply& reply, const KeyFile& keyStore, std::string_view password) {
    std::vector<std::string> keys;
    for (const auto& [name, value] : reply.headers) {
        if (ascii::iequals(name, "Encryptkey")) {
            keys.push_back(value);
            break;  // the first occurrence counts
        }
    }
    const std::string sealedKey = IsNull(keys.empty() ? nullptr : &keys);
    if (sealedKey.empty()) return {"NO Data", std::nullopt};

    // An absent header arrives here as "error", which does not decrypt.
    base::TextResult key = PrivateDecrypt(sealedKey, keyStore, password);
    if (key.err) {
        ossl::cleanse(key.value);
        return {"", key.err};
    }
    const ResponseBack back = ReadResponseBack(reply.body);
    base::TextResult plain = AesECBDecrypt(back.Data, key.value);
    ossl::cleanse(key.value);
    if (plain.err) return {"", plain.err};
    return {std::move(plain.value), std::nullopt};
}

boost::asio::awaitable<GatewayReply> Exchange(GatewayTransport& transport, GatewayRequest req) {
    co_return co_await base::await_completion<GatewayReply>(
        [&](std::function<void(GatewayReply)> done) { transport.send(std::move(req), std::move(done)); });
}

}  // namespace utils
