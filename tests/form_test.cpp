#include "web/form.h"

#include <gtest/gtest.h>

#include "gomod/forms.h"
#include "models/record_json.h"

namespace {

using Values = std::vector<std::string>;
using Pairs = std::map<std::string, Values>;

TEST(ParseUrlencoded, DecodingTable) {
    const struct {
        const char* text;
        Pairs expected;
    } cases[] = {
        {"", {}},
        {"a=1", {{"a", {"1"}}}},
        {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a", {{"a", {""}}}},  // no '=': empty value
        {"a=", {{"a", {""}}}},
        {"=v", {{"", {"v"}}}},
        {"a=b=c", {{"a", {"b=c"}}}},  // split at the first '='
        {"a=x+y%20z", {{"a", {"x y z"}}}},
        {"a%2Bb=%2b%26%3D", {{"a+b", {"+&="}}}},
        {"k=%E4%B8%AD", {{"k", {"\xE4\xB8\xAD"}}}},
        {"a=1&&b=2&", {{"a", {"1"}}, {"b", {"2"}}}},  // empty pieces skipped
        {"a=1;b=2&c=3", {{"c", {"3"}}}},              // ';' drops the piece
        {"a=%zz&b=%4&c=%&d=ok", {{"d", {"ok"}}}},     // malformed escapes drop the piece
        {"%zz=1&e=%41", {{"e", {"A"}}}},
        {"a=1&a=2&b=x&a=3", {{"a", {"1", "2", "3"}}, {"b", {"x"}}}},
        {"a=%00", {{"a", {std::string("\0", 1)}}}},
    };
    for (const auto& c : cases) {
        web::Form f;
        web::parse_urlencoded(c.text, f);
        EXPECT_EQ(f.as_map(), c.expected) << c.text;
    }
}

web::Request post(std::string body, std::string query = "", std::string type = "application/x-www-form-urlencoded") {
    web::Request r;
    r.method = "POST";
    r.raw_query = std::move(query);
    r.body = std::move(body);
    if (!type.empty()) r.headers.add("Content-Type", type);
    return r;
}

TEST(ParseForm, BodyValuesComeBeforeQueryValues) {
    const web::Form f = web::parse_form(post("merchantId=B&x=1", "merchantId=A&y=2"));
    ASSERT_TRUE(f.get("merchantId"));
    EXPECT_EQ(*f.get("merchantId"), (Values{"B", "A"}));
    EXPECT_EQ(gomod::QueryFromForm(f).MerchantId, "B");
    EXPECT_EQ(*f.get("x"), Values{"1"});
    EXPECT_EQ(*f.get("y"), Values{"2"});
    EXPECT_FALSE(f.get("z"));
}

TEST(ParseForm, BodyReadOnlyForUrlencodedPostPutPatch) {
    const struct {
        const char* method;
        const char* type;
        bool body_read;
    } cases[] = {
        {"POST", "application/x-www-form-urlencoded", true},
        {"PUT", "application/x-www-form-urlencoded", true},
        {"PATCH", "application/x-www-form-urlencoded", true},
        {"POST", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", true},
        {"POST", "  application/x-www-form-urlencoded ;charset=gbk", true},
        {"GET", "application/x-www-form-urlencoded", false},
        {"DELETE", "application/x-www-form-urlencoded", false},
        {"post", "application/x-www-form-urlencoded", false},  // methods are case-sensitive
        {"POST", "multipart/form-data; boundary=xyz", false},
        {"POST", "application/json", false},
        {"POST", "text/plain", false},
        {"POST", "", false},
        {"POST", "application/x-www-form-urlencodedx", false},
    };
    for (const auto& c : cases) {
        web::Request r = post("remark=body", "merchantId=Q", c.type);
        r.method = c.method;
        const web::Form f = web::parse_form(r);
        EXPECT_EQ(f.get("remark").has_value(), c.body_read) << c.method << " " << c.type;
        ASSERT_TRUE(f.get("merchantId")) << c.method << " " << c.type;  // the query always counts
        EXPECT_EQ(*f.get("merchantId"), Values{"Q"});
    }
}

TEST(ParseForm, MultipartOrderSendsErrorUnlessTheQueryCarriesIt) {
    const std::string body = "--xyz\r\nContent-Disposition: form-data; name=\"merchantId\"\r\n\r\nM1\r\n--xyz--\r\n";
    const models::PayOrder o =
        gomod::OrderFromForm(web::parse_form(post(body, "amount=5", "multipart/form-data; boundary=xyz")));
    EXPECT_EQ(o.MerchantId, "error");
    EXPECT_EQ(o.Remark, "error");
    EXPECT_EQ(o.Amount, "5");
}

TEST(ParseForm, IncompleteBodyIsDroppedWhole) {
    web::Request r = post("merchantId=B&remark=r", "merchantId=A");
    r.body_complete = false;
    const web::Form f = web::parse_form(r);
    EXPECT_EQ(*f.get("merchantId"), Values{"A"});
    EXPECT_FALSE(f.get("remark"));
}

TEST(ParseForm, SemicolonInQuery) {
    web::Request r = post("", "a=1;b=2&c=3");
    EXPECT_TRUE(web::query_has_semicolon(r));
    const web::Form f = web::parse_form(r);
    EXPECT_FALSE(f.get("a"));
    EXPECT_EQ(*f.get("c"), Values{"3"});
    EXPECT_FALSE(web::query_has_semicolon(post("a=1;b=2", "c=3")));  // the body does not count
    EXPECT_FALSE(web::query_has_semicolon(post("", "a=%3B")));
}

TEST(FormRecords, OrderFieldsAbsentEmptyAndPresent) {
    web::Form f;
    web::parse_urlencoded(
        "merchantId=M1&requestId=R1&partnerId=P1&receiverId=RC&amount=100&currency=CNY&notifyUrl=N&deputeMark=d", f);
    models::PayOrder o = gomod::OrderFromForm(f);
    EXPECT_EQ(models::ToJson(o), R"({"merchantId":"M1","requestId":"R1","partnerId":"P1","receiverId":"RC",)"
                                 R"("amount":"100","currency":"CNY","notifyUrl":"N","remark":"error",)"
                                 R"("deputeMark":"d","hmac":""})");

    web::parse_urlencoded("remark=&hmac=forged", f);
    o = gomod::OrderFromForm(f);
    EXPECT_NE(models::ToJson(o).find(R"("remark":"")"), std::string::npos);
    EXPECT_EQ(o.Hmac, "");  // never taken from the form
}

TEST(FormRecords, QueryNeverCarriesAnOrderIdVoucherDoes) {
    web::Form f;
    web::parse_urlencoded("merchantId=M&requestId=R&partnerId=P&orderId=O1&orderId=O2", f);
    const models::PayQuery q = gomod::QueryFromForm(f);
    EXPECT_EQ(models::ToJson(q), R"({"merchantId":"M","requestId":"R","partnerId":"P","orderId":"","hmac":""})");
    const models::PayQuery v = gomod::VoucherFromForm(f);
    EXPECT_EQ(models::ToJson(v), R"({"merchantId":"M","requestId":"R","partnerId":"P","orderId":"O1","hmac":""})");
    EXPECT_EQ(gomod::VoucherFromForm(web::Form{}).OrderId, "error");
    EXPECT_EQ(gomod::QueryFromForm(web::Form{}).MerchantId, "error");
}

}  // namespace
