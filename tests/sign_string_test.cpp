#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_fd.h"

#include "base/abandon.h"
#include "utils/JsonUtils.h"

namespace {

struct SignCase {
    const char* json;
    const char* expected;
};

TEST(GetMapSortJson, SignStringTable) {
    const SignCase cases[] = {
        // The order record: names in byte order, empty values add nothing.
        {R"({"merchantId":"M1","requestId":"R1","partnerId":"P1","receiverId":"RC","amount":"100","currency":"CNY","notifyUrl":"N","remark":"","deputeMark":"error","hmac":""})",
         "100#CNY#error#M1#N#P1#RC#R1#"},
        {"{}", ""},
        {"not json", ""},
        {"", ""},
        {"{\"a\":\"x\"} trailing", ""},
        {"[\"a\"]", ""},
        {"\"s\"", ""},
        {"12", ""},
        {"null", ""},
        {R"({"a":"","b":"x"})", "x#"},
        {R"({"a":["","x"]})", "#x#"},
        {R"({"a":{"d":"2","c":"1"},"b":"3"})", "1#2#3#"},
        {R"({"a":[{"y":"2"},"z"]})", "2#z#"},
        {R"({"a":[]})", ""},
        {R"({"a":{}})", ""},
        {R"({"n":1.50,"t":true})", "1.5#true#"},
        {R"({"f":false})", "false#"},
        {R"({"Zeta":"z","alpha":"a"})", "z#a#"},
        {R"({"errorMsg":"m","error":"e"})", "e#m#"},
        {"{\"\xC3\xA9\":\"2\",\"z\":\"1\",\"\x7F\":\"3\"}", "1#3#2#"},  // names compared as unsigned bytes
        {R"({"b":"1","a":"2","b":"3"})", "2#3#"},                       // later duplicate wins
        {R"({"big":12345678901234567890,"e":1e21,"s":1.5e-7,"z":-0,"i":100})",
         "12345678901234567000#1000000000000000000000#100#0.00000015#-0#"},
        {R"({"x":{"y":{"z":[{"w":"deep"}]}}})", "deep#"},
        {R"({"u":"\u00e9\ud800"})", "\xC3\xA9\xEF\xBF\xBD#"},
        {"{\"bad\":\"a\xFF\"}", "a\xEF\xBF\xBD#"},
        {R"({"n":1e400})", ""},  // out of range: not JSON at all
    };
    for (const auto& c : cases) EXPECT_EQ(utils::GetMapSortJson(c.json), c.expected) << c.json;
}

TEST(GetMapSortJson, NullPrintsItsConsoleLine) {
    support::CaptureFd capture(1);
    const std::string sign = utils::GetMapSortJson(R"({"k":null,"m":"v","o":{"inner":null}})");
    const std::string printed = capture.finish();
    EXPECT_EQ(sign, "v#");
    EXPECT_EQ(printed, "k is nil null\ninner is nil null\n");
}

// Given a sink of its own, a caller gets those lines instead of the console.
TEST(GetMapSortJson, NullLinesGoToTheSinkItIsGiven) {
    std::vector<std::string> lines;
    const base::LineSink keep = [&](std::string_view label, std::string_view value) {
        lines.push_back(std::string(label) + "|" + std::string(value));
    };
    support::CaptureFd capture(1);
    EXPECT_EQ(utils::GetMapSortJson(R"({"k":null,"m":"v"})", keep), "v#");
    EXPECT_EQ(utils::GetDelJson(R"({"k":"x","hmac":"h","n":null})", "hmac", keep), "x#");
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(lines, (std::vector<std::string>{"k|is nil null", "n|is nil null"}));
}

TEST(GetMapSortJson, UnsupportedArrayElementsAbandonTheRequest) {
    for (const char* json : {R"({"a":[1]})", R"({"a":["x",true]})", R"({"a":[null]})", R"({"a":[["x"]]})",
                             R"({"o":{"a":[{"b":[false]}]}})"}) {
        support::CaptureFd capture(1);  // keep any console lines out of the test log
        EXPECT_THROW(utils::GetMapSortJson(json), base::RequestAbandoned) << json;
    }
}

TEST(GetMapSortJson, DeepNestingNeedsNoDeepStack) {
    std::string json;
    for (int i = 0; i < 9999; ++i) json += "{\"a\":";
    json += "\"leaf\"";
    json.append(9999, '}');
    EXPECT_EQ(utils::GetMapSortJson(json), "leaf#");
}

TEST(GetDelJson, RemovesOnlyTheTopLevelMember) {
    const struct {
        const char* json;
        const char* name;
        const char* expected;
    } cases[] = {
        {R"({"hmac":"s","status":"SUCCESS","code":"0"})", "hmac", "0#SUCCESS#"},
        {R"({"status":"SUCCESS","code":"0"})", "hmac", "0#SUCCESS#"},
        {R"({"hmac":"s","o":{"hmac":"inner"}})", "hmac", "inner#"},
        {R"({"HMAC":"s","code":"0"})", "hmac", "s#0#"},  // the name is matched exactly
        {R"({"hmac":"a","hmac":"b","x":"1"})", "hmac", "1#"},
        {"garbage", "hmac", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::GetDelJson(c.json, c.name), c.expected) << c.json;
}

TEST(GetDelJson, RemovingTheOffendingMemberAvoidsAbandonment) {
    EXPECT_EQ(utils::GetDelJson(R"({"a":[1],"b":"x"})", "a"), "x#");
    EXPECT_THROW(utils::GetDelJson(R"({"a":[1],"b":"x"})", "b"), base::RequestAbandoned);
}

TEST(IsNull, FirstValueOrError) {
    const std::vector<std::string> none;
    const std::vector<std::string> empty_value{""};
    const std::vector<std::string> two{"first", "second"};
    EXPECT_EQ(utils::IsNull(nullptr), "error");
    EXPECT_EQ(utils::IsNull(&none), "error");
    EXPECT_EQ(utils::IsNull(&empty_value), "");
    EXPECT_EQ(utils::IsNull(&two), "first");
}

}  // namespace
