#pragma once
// The transfer order request; JSON members in the order of the fields.
#include <string>

namespace models {

struct PayOrder {
    std::string MerchantId;  // "merchantId"
    std::string RequestId;   // "requestId"
    std::string PartnerId;   // "partnerId"
    std::string ReceiverId;  // "receiverId"
    std::string Amount;      // "amount"
    std::string Currency;    // "currency"
    std::string NotifyUrl;   // "notifyUrl"
    std::string Remark;      // "remark"
    std::string DeputeMark;  // "deputeMark"
    std::string Hmac;        // "hmac": empty until signed
};

}  // namespace models
