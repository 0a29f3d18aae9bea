#include <gtest/gtest.h>

#include <string>

#include "models/record_json.h"
#include "utils/JsonUtils.h"
#include "utils/ResponseBack.h"
#include "utils/json/json_tree.h"

namespace {

std::string json_literal(std::string_view s) {
    std::string out;
    models::append_json_string(out, s);
    return out;
}

// The answer as read, every field, as one JSON object (in the order of the
// fields), to compare whole.
std::string fields_of(const models::OrderResponse& r) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"merchantId", &r.MerchantId}, {"requestId", &r.RequestId}, {"partnerId", &r.PartnerId}, {"hmac", &r.Hmac},
        {"status", &r.Status},         {"code", &r.Code},           {"cause", &r.Cause},         {"error", &r.Error},
        {"errorMsg", &r.ErrorMsg},
    };
    std::string out = "{";
    for (const auto& [name, value] : fields) {
        if (out.size() > 1) out += ",";
        out += json_literal(name) + ":" + json_literal(*value);
    }
    return out + "}";
}

TEST(RecordWriter, EscapingTable) {
    const struct {
        std::string raw;
        std::string json;
    } cases[] = {
        {"", R"("")"},
        {"plain text 123", R"("plain text 123")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"/", R"("/")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x08\x0b\x0c\x1f", R"("\u0001\u0008\u000b\u000c\u001f")"},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"\x7f", "\"\x7f\""},                                                                  // DEL as itself
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},  // é 中 😀
        {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
        {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not escaped
        {"a\xFFz", R"("a\ufffdz")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong, one per byte
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated
        {"\xE2\x82"
         "A",
         R"("\ufffd\ufffdA")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(json_literal(c.raw), c.json) << c.json;
}

TEST(RecordWriter, EscapedStringsReadBackAsTheValidText) {
    for (std::string raw :
         {std::string("<&>\"\\\n\x01\x7f"), std::string("\xE2\x80\xA8x\xE2\x80\xA9"), std::string("caf\xC3\xA9")}) {
        auto root = utils::read_json(json_literal(raw));
        ASSERT_TRUE(root) << raw;
        EXPECT_EQ(root->string, raw);
    }
}

TEST(RecordWriter, PayOrderMembersInTableOrder) {
    models::PayOrder o;
    o.MerchantId = "M1";
    o.RequestId = "R1";
    o.PartnerId = "P1";
    o.ReceiverId = "RC";
    o.Amount = "100";
    o.Currency = "CNY";
    o.NotifyUrl = "https://n.example/cb?a=1&b=<2>";
    o.Remark = "";
    o.DeputeMark = "error";
    EXPECT_EQ(models::ToJson(o),
              R"({"merchantId":"M1","requestId":"R1","partnerId":"P1","receiverId":"RC","amount":"100",)"
              R"("currency":"CNY","notifyUrl":"https://n.example/cb?a=1\u0026b=\u003c2\u003e","remark":"",)"
              R"("deputeMark":"error","hmac":""})");
    o.Hmac = "c2ln+/=";
    EXPECT_NE(models::ToJson(o).find(R"("hmac":"c2ln+/="})"), std::string::npos);
}

TEST(RecordWriter, PayQueryMembersInTableOrderAndSignString) {
    models::PayQuery q;
    q.MerchantId = "M1";
    q.RequestId = "R1";
    q.PartnerId = "P1";
    EXPECT_EQ(models::ToJson(q), R"({"merchantId":"M1","requestId":"R1","partnerId":"P1","orderId":"","hmac":""})");
    q.OrderId = "O9";
    EXPECT_EQ(utils::GetMapSortJson(models::ToJson(q)), "M1#O9#P1#R1#");
}

TEST(RecordWriter, WorkedOrderExampleSignString) {
    models::PayOrder o{"M1", "R1", "P1", "RC", "100", "CNY", "N", "", "error", ""};
    EXPECT_EQ(utils::GetMapSortJson(models::ToJson(o)), "100#CNY#error#M1#N#P1#RC#R1#");
}

TEST(AnswerReader, FillsEveryField) {
    const auto r = models::ReadOrderResponse(
        R"({"merchantId":"M","requestId":"R","partnerId":"P","hmac":"H","status":"SUCCESS","code":"0000",)"
        R"("cause":"C","error":"E","errorMsg":"EM","orderId":"ignored","amount":"1.00"})");
    EXPECT_EQ(fields_of(r), R"({"merchantId":"M","requestId":"R","partnerId":"P","hmac":"H","status":"SUCCESS",)"
                            R"("code":"0000","cause":"C","error":"E","errorMsg":"EM"})");
}

TEST(AnswerReader, NameMatchingAndDuplicates) {
    const struct {
        const char* json;
        const char* hmac;
    } cases[] = {
        {R"({"HMAC":"b"})", "b"},  // case-insensitive match
        {R"({"hMaC":"b"})", "b"},
        {R"({"hmac":"a","HMAC":"b"})", "b"},  // of all spellings, the later member counts
        {R"({"HMAC":"b","hmac":"a"})", "a"},
        {R"({"hmac":"a","HMAC":"b","hmac":"z"})", "z"},
        {R"({"HMAC":"b","Hmac":"c"})", "c"},  // no exact name: the later one
        {R"({"Hmac":"c","HMAC":"b"})", "b"},
        {R"({"hmac":"a","hmac":"z"})", "z"},  // repeated name: the later value
        {R"({"hmac":"a","hmac":null})", ""},
        {R"({"hmac":1,"HMAC":"b"})", "b"},
        {R"({"HMAC":"b","Hmac":2})", ""},  // the later spelling decides
        {R"({"hmac ":"x"})", ""},          // other names are ignored
    };
    for (const auto& c : cases) EXPECT_EQ(models::ReadOrderResponse(c.json).Hmac, c.hmac) << c.json;
    // Only ASCII letters fold: U+017F (long s) is not "s".
    EXPECT_EQ(models::ReadOrderResponse(R"({"\u017ftatus":"x"})").Status, "");
    EXPECT_EQ(models::ReadOrderResponse(R"({"STATUS":"x"})").Status, "x");
    // "error" and "errorMsg" stay apart whatever their case.
    EXPECT_EQ(fields_of(models::ReadOrderResponse(R"({"ERRORMSG":"m","Error":"e"})")),
              R"({"merchantId":"","requestId":"","partnerId":"","hmac":"","status":"",)"
              R"("code":"","cause":"","error":"e","errorMsg":"m"})");
}

TEST(AnswerReader, NonStringValuesLeaveOnlyTheirFieldEmpty) {
    const auto r = models::ReadOrderResponse(
        R"({"merchantId":12,"requestId":true,"partnerId":null,"hmac":{"a":"b"},"status":["x"],"code":"0"})");
    EXPECT_EQ(fields_of(r), R"({"merchantId":"","requestId":"","partnerId":"","hmac":"","status":"",)"
                            R"("code":"0","cause":"","error":"","errorMsg":""})");
}

TEST(AnswerReader, TextThatIsNotOneObjectLeavesEverythingEmpty) {
    for (const char* json :
         {"", "  ", "{\"status\":\"SUCCESS\"", "{\"status\":\"SUCCESS\"} x", "[{\"status\":\"SUCCESS\"}]", "\"status\"",
          "null", "{\"status\":\"SUCCESS\",\"n\":1e999}"}) {
        EXPECT_EQ(fields_of(models::ReadOrderResponse(json)), fields_of(models::OrderResponse{})) << json;
        EXPECT_EQ(utils::ReadResponseBack(json).Data, "") << json;
    }
    EXPECT_EQ(models::ReadOrderResponse(" {\"status\":\"SUCCESS\"}\n").Status, "SUCCESS");
}

TEST(ResponseBackReader, ReadsData) {
    EXPECT_EQ(utils::ReadResponseBack(R"({"data":"QUJD+/=="})").Data, "QUJD+/==");
    EXPECT_EQ(utils::ReadResponseBack(R"({"DATA":"x","other":1})").Data, "x");
    EXPECT_EQ(utils::ReadResponseBack(R"({"data":"a","Data":"b"})").Data, "b");  // the later member
    EXPECT_EQ(utils::ReadResponseBack(R"({"data":5})").Data, "");
    EXPECT_EQ(utils::ReadResponseBack(R"({"data":"\u00e9\ud800"})").Data, "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
