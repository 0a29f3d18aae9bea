#include "models/record_json.h"

#include <utility>
#include <vector>

#include "base/utf8.h"
#include "text/ascii.h"
#include "utils/json/json_record.h"

namespace models {

namespace {

using utils::FieldTable;
using utils::read_record;

const FieldTable<PayOrder>& pay_order_fields() {
    static const FieldTable<PayOrder> table = {
        {"merchantId", &PayOrder::MerchantId}, {"requestId", &PayOrder::RequestId},
        {"partnerId", &PayOrder::PartnerId},   {"receiverId", &PayOrder::ReceiverId},
        {"amount", &PayOrder::Amount},         {"currency", &PayOrder::Currency},
        {"notifyUrl", &PayOrder::NotifyUrl},   {"remark", &PayOrder::Remark},
        {"deputeMark", &PayOrder::DeputeMark}, {"hmac", &PayOrder::Hmac},
    };
    return table;
}

const FieldTable<PayQuery>& pay_query_fields() {
    static const FieldTable<PayQuery> table = {
        {"merchantId", &PayQuery::MerchantId}, {"requestId", &PayQuery::RequestId}, {"partnerId", &PayQuery::PartnerId},
        {"orderId", &PayQuery::OrderId},       {"hmac", &PayQuery::Hmac},
    };
    return table;
}

const FieldTable<OrderResponse>& order_response_fields() {
    static const FieldTable<OrderResponse> table = {
        {"merchantId", &OrderResponse::MerchantId}, {"requestId", &OrderResponse::RequestId},
        {"partnerId", &OrderResponse::PartnerId},   {"hmac", &OrderResponse::Hmac},
        {"status", &OrderResponse::Status},         {"code", &OrderResponse::Code},
        {"cause", &OrderResponse::Cause},           {"error", &OrderResponse::Error},
        {"errorMsg", &OrderResponse::ErrorMsg},
    };
    return table;
}

template <class Record>
std::string write_record(const Record& record, const FieldTable<Record>& fields) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, member] : fields) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        append_json_string(out, record.*member);
    }
    out.push_back('}');
    return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < value.size()) {
        const std::size_t n = base::utf8_sequence_length(value, i);
        if (n == 0) {
            out.append("\\ufffd");
            ++i;
            continue;
        }
        if (n == 3 && value[i] == '\xE2' && value[i + 1] == '\x80' &&
            (value[i + 2] == '\xA8' || value[i + 2] == '\xA9')) {
            out.append(value[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            i += 3;
            continue;
        }
        if (n > 1) {
            out.append(value.substr(i, n));
            i += n;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(value[i++]);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out.append("\\u00");
                    out.push_back(ascii::kHexLower[c >> 4]);
                    out.push_back(ascii::kHexLower[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string ToJson(const PayOrder& order) { return write_record(order, pay_order_fields()); }
std::string ToJson(const PayQuery& query) { return write_record(query, pay_query_fields()); }

OrderResponse ReadOrderResponse(std::string_view json) {
    OrderResponse r;
    read_record(r, order_response_fields(), json);
    return r;
}

}  // namespace models
