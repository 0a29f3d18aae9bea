#pragma once
// The gateway client as the operations see it: one sealed request out, the
// answer opened back to its JSON text. The HTTP details live behind it in the
// transport it is given (utils/gateway/transport.h).
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "utils/crypto/key_file.h"
#include "utils/gateway/transport.h"

namespace utils {

// The POST of one sealed request: "Content-Type: application/vnd.zelqa-v3.0+json",
// then "Encryptkey", "Merchantid", "Partnerid", "Requestid". Fails, with
// nothing sent, on an address that is not http or https with a host, and on a
// header value holding a control character other than tab.
GatewayRequest BuildPostRequest(std::string_view url, std::string_view encryptKey, std::string_view merchantId,
                                std::string_view requestId, std::string_view partnerId, std::string_view body,
                                base::Error& err);

// Opens the gateway's answer: the key from the first "Encryptkey" header (any
// letter case; "error" when absent) decrypted with the merchant's key, then
// the "data" member of the body decrypted under it. An empty key gives
// "NO Data". CPU work; abandons the request where the envelope does.
base::TextResult OpenAnswer(const GatewayReply& reply, const KeyFile& keyStore, std::string_view password);

// The exchange: the built request out, the gateway's reply back, on
// the transport's thread (no thread held meanwhile).
boost::asio::awaitable<GatewayReply> Exchange(GatewayTransport& transport, GatewayRequest req);

}  // namespace utils
