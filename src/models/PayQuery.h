#pragma once
// The transfer query and voucher request; JSON members in the order of the fields.
#include <string>

namespace models {

struct PayQuery {
    std::string MerchantId;  // "merchantId"
    std::string RequestId;   // "requestId"
    std::string PartnerId;   // "partnerId"
    std::string OrderId;     // "orderId": voucher requests only, empty for a query
    std::string Hmac;        // "hmac": empty until signed
};

}  // namespace models
