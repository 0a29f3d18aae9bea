#pragma once
// The gateway's answer to all three operations. The ResponseObject members
// stand at the same level of the JSON object as the identifiers.
#include <string>

namespace models {

struct ResponseObject {
    std::string Hmac;      // "hmac"
    std::string Status;    // "status"
    std::string Code;      // "code"
    std::string Cause;     // "cause"
    std::string Error;     // "error"
    std::string ErrorMsg;  // "errorMsg"
};

struct OrderResponse : ResponseObject {
    std::string MerchantId;  // "merchantId"
    std::string RequestId;   // "requestId"
    std::string PartnerId;   // "partnerId"
};

}  // namespace models
