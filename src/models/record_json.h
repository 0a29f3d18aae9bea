#pragma once
// The records as JSON: our own compact writer for the requests, and the reader
// of the gateway's answer (utils/json_record.h).
#include <string>
#include <string_view>

#include "models/OrderResponse.h"
#include "models/PayOrder.h"
#include "models/PayQuery.h"

namespace models {

// One compact object, every member present in field order, each a string.
std::string ToJson(const PayOrder& order);
std::string ToJson(const PayQuery& query);

// Appends the JSON string literal of `value` (quotes included) to `out`:
// \" \\ \n \r \t; other bytes below 0x20 and < > & as \u00xx; U+2028 and
// U+2029 escaped; each byte outside a valid UTF-8 sequence as \ufffd.
void append_json_string(std::string& out, std::string_view value);

// Never fails: a text that is not one JSON object leaves every field empty.
OrderResponse ReadOrderResponse(std::string_view json);

}  // namespace models
