#include "utils/json/json_tree.h"

#include "platform/large_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

using utils::JsonKind;
using utils::JsonNode;
using utils::read_json;

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "") {
    std::string s(depth, open);
    s += inner;
    s.append(depth, close);
    return s;
}

// Nested objects {"a":{"a":...{}...}} of the given depth.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 1; i < depth; ++i) s += "{\"a\":";
    s += "{}";
    s.append(depth - 1, '}');
    return s;
}

TEST(JsonTreeRead, RejectsTextThatIsNotExactlyOneValue) {
    const char* cases[] = {
        "",
        " \n\t ",
        "{",
        "}",
        "{}x",
        "{} {}",
        "[1,]",
        "{\"a\":1,}",
        "{'a':1}",
        "{\"a\"}",
        "nul",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "NaN",
        "Infinity",
        "\"abc",
        "\"a\x01\"",
        "\"\\x\"",
        "\"\\u12\"",
        "/*c*/{}",
        "{}//c",
        "\xEF\xBB\xBF{}",  // a BOM is not white space
        "{\"a\":1e400}",
        "[-1e400]",
        "1.7976931348623159e308",
    };
    for (const char* text : cases) EXPECT_FALSE(read_json(text).has_value()) << "text: " << text;
}

TEST(JsonTreeRead, AcceptsWhiteSpaceAroundTheValue) {
    for (const char* text : {" {} ", "\r\n{}\t", "[]", " null ", "\"s\"", "0", "true"}) {
        EXPECT_TRUE(read_json(text).has_value()) << text;
    }
    EXPECT_EQ(read_json("\t{ \"a\" : [ 1 , \"x\" ] }\n")->object->at("a").array->size(), 2u);
}

TEST(JsonTreeRead, BuildsEveryKind) {
    auto root = read_json(
        R"({"s":"t\"\\\/\b\f\n\r\t\u00e9","n":-12.5e1,"t":true,"f":false,"z":null,"a":[1,"x",{}],"o":{"k":"v"}})");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->kind, JsonKind::Object);
    const auto& o = *root->object;
    EXPECT_EQ(o.at("s").kind, JsonKind::String);
    EXPECT_EQ(o.at("s").string, "t\"\\/\b\f\n\r\t\xC3\xA9");
    EXPECT_EQ(o.at("n").kind, JsonKind::Number);
    EXPECT_EQ(o.at("n").number, -125.0);
    EXPECT_EQ(o.at("t").kind, JsonKind::Bool);
    EXPECT_TRUE(o.at("t").boolean);
    EXPECT_FALSE(o.at("f").boolean);
    EXPECT_EQ(o.at("z").kind, JsonKind::Null);
    ASSERT_EQ(o.at("a").kind, JsonKind::Array);
    ASSERT_EQ(o.at("a").array->size(), 3u);
    EXPECT_EQ((*o.at("a").array)[1].string, "x");
    EXPECT_EQ((*o.at("a").array)[2].kind, JsonKind::Object);
    EXPECT_EQ(o.at("o").object->at("k").string, "v");
}

TEST(JsonTreeRead, MembersInByteOrderAndLaterDuplicateWins) {
    auto root = read_json(R"({"b":"1","Zeta":"2","a":"3","b":"4","errorMsg":"5","error":"6"})");
    ASSERT_TRUE(root);
    std::vector<std::string> names;
    for (const auto& [k, v] : *root->object) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "a", "b", "error", "errorMsg"}));
    EXPECT_EQ(root->object->at("b").string, "4");
    // Positions count every member read, so the later "b" is member 3.
    EXPECT_EQ(root->object->at("b").position, 3u);
    EXPECT_EQ(root->object->at("Zeta").position, 1u);
    // A duplicate may change kind, and the nested tree it replaces is dropped.
    auto again = read_json(R"({"x":{"y":[1,2]},"x":"s"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->object->at("x").kind, JsonKind::String);
}

struct NumberCase {
    const char* text;
    double value;
};

TEST(JsonTreeNumbers, ReadCorrectlyRoundedWithSignOfZero) {
    const NumberCase cases[] = {
        {"0", 0.0},
        {"100", 100.0},
        {"1.50", 1.5},
        {"12345678901234567890", 12345678901234567890.0},
        {"9007199254740993", 9007199254740992.0},  // halfway, ties to even
        {"18446744073709551616", 18446744073709551616.0},
        {"1e-400", 0.0},  // below the smallest subnormal
        {"4.9e-324", 4.9406564584124654e-324},
        {"2.4703282292062328e-324", 4.9406564584124654e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0.1", 0.1},
        {"-2.5E+3", -2500.0},
        // Decimals the parser's own conversion gets wrong in the last bit.
        {"0.30000000000000004", 0.30000000000000004},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
    };
    for (const auto& c : cases) {
        auto root = read_json(c.text);
        ASSERT_TRUE(root) << c.text;
        ASSERT_EQ(root->kind, JsonKind::Number) << c.text;
        EXPECT_EQ(root->number, c.value) << c.text;
        EXPECT_EQ(std::signbit(root->number), std::signbit(c.value)) << c.text;
    }
    // Exponents beyond the range of an int still overflow or underflow.
    for (const char* zero : {"1e-99999999999999999999", "0e99999999999999999999", "1E-0000000000000000400"}) {
        auto root = read_json(zero);
        ASSERT_TRUE(root) << zero;
        EXPECT_EQ(root->number, 0.0) << zero;
    }
    EXPECT_EQ(read_json("1e+0000000000000000002")->number, 100.0);
    EXPECT_FALSE(read_json("[1e99999999999999999999]"));
    EXPECT_FALSE(read_json("-1E+2147483648"));
    // Letters elsewhere are untouched.
    EXPECT_TRUE(read_json("[true,false,1e5,\"1e99999999999\"]"));
    EXPECT_EQ((*read_json("[\"1e99999999999\"]")->array)[0].string, "1e99999999999");
    for (const char* neg : {"-0", "-0.0", "-0e5", "-1e-400", "-1e-99999999999999999999"}) {
        auto root = read_json(neg);
        ASSERT_TRUE(root) << neg;
        EXPECT_EQ(root->number, 0.0) << neg;
        EXPECT_TRUE(std::signbit(root->number)) << neg;
    }
}

TEST(JsonTreeNumbers, MatchesStrtodOnRandomDecimals) {
    std::mt19937_64 rng(20260101);
    std::uniform_int_distribution<int> digit(0, 9), len(1, 25), exp(-330, 310);
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        if (rng() & 1) t.push_back('-');
        t.push_back(static_cast<char>('1' + digit(rng) % 9));
        const int n = len(rng);
        const int point = static_cast<int>(rng() % (n + 1));
        for (int k = 0; k < n; ++k) {
            if (k == point) t.push_back('.'), t.push_back(static_cast<char>('0' + digit(rng)));
            t.push_back(static_cast<char>('0' + digit(rng)));
        }
        if (rng() & 1) t += "e" + std::to_string(exp(rng) / 2);
        const double expected = std::strtod(t.c_str(), nullptr);
        auto root = read_json(t);
        if (std::isinf(expected)) {
            EXPECT_FALSE(root) << t;
            continue;
        }
        ASSERT_TRUE(root) << t;
        EXPECT_EQ(std::memcmp(&root->number, &expected, sizeof expected), 0) << t;
        ++checked;
    }
    EXPECT_GT(checked, 15000);
}

TEST(JsonTreeText, InvalidUtf8BytesBecomeReplacementCharacters) {
    struct Case {
        std::string raw;
        std::string expected;
    } cases[] = {
        {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
        {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong: one per byte
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // encoded surrogate
        {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // truncated
        {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xE2\x82\xAC\xF0\x9F\x98\x80"},          // valid stays
    };
    for (const auto& c : cases) {
        auto root = read_json(c.raw);
        ASSERT_TRUE(root) << c.raw;
        EXPECT_EQ(root->string, c.expected) << c.raw;
    }
    // In a name too.
    auto root = read_json("{\"k\x80\":\"v\"}");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->object->count("k\xEF\xBF\xBD"), 1u);
    // Outside a string it is still a syntax error.
    EXPECT_FALSE(read_json("{\"a\":1}\xFF"));
}

TEST(JsonTreeText, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
    struct Case {
        const char* raw;
        std::string expected;
    } cases[] = {
        {R"("\ud800")", "\xEF\xBF\xBD"},
        {R"("\uDC00")", "\xEF\xBF\xBD"},
        {R"("\ud800x")", "\xEF\xBF\xBDx"},
        {R"("\ud800\u0041")",
         "\xEF\xBF\xBD"
         "A"},
        {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
        {R"("\"\ud800")", "\"\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto root = read_json(c.raw);
        ASSERT_TRUE(root) << c.raw;
        EXPECT_EQ(root->string, c.expected) << c.raw;
    }
    EXPECT_FALSE(read_json(R"("\ud80")"));  // malformed escape stays an error
}

TEST(JsonTreeDepth, AcceptsTenThousandLevelsAndRejectsOneMore) {
    for (char open : {'[', '{'}) {
        const auto make = [&](std::size_t d) { return open == '[' ? nested(d, '[', ']') : nested_objects(d); };
        EXPECT_TRUE(read_json(make(utils::kJsonMaxDepth))) << open;
        EXPECT_FALSE(read_json(make(utils::kJsonMaxDepth + 1))) << open;
    }
    // Mixed: 9999 arrays around one object is 10000 levels.
    EXPECT_TRUE(read_json(nested(9999, '[', ']', "{}")));
    EXPECT_FALSE(read_json(nested(10000, '[', ']', "{}")));
}

// Reading and destroying the deepest accepted tree on a thread with a small
// stack: the tree is built and torn down without recursion, and the parser's
// own recursion (about 2.5 MiB at this depth) runs on a helper thread.
void* parse_deep(void* arg) {
    auto* ok = static_cast<bool*>(arg);
    auto root = read_json(nested(utils::kJsonMaxDepth, '[', ']'));
    *ok = root.has_value();
    return nullptr;
}

TEST(JsonTreeDepth, DeepestTreeReadOnAThreadWithA256KiBStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256u << 10), 0);
    bool ok = false;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, parse_deep, &ok), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok);
}

TEST(JsonTreeDepth, LargeStackThreadHandsBackExceptions) {
    int ran = 0;
    EXPECT_TRUE(platform::run_with_stack(1u << 20, [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    EXPECT_THROW((void)platform::run_with_stack(1u << 20, [] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(JsonTreeDepth, DestroysAVeryDeepTreeWithoutRecursion) {
    // Far deeper than the reader accepts, built by hand.
    JsonNode root = JsonNode::make_array();
    JsonNode* cur = &root;
    for (int i = 0; i < 1'000'000; ++i) {
        cur->array->push_back(i % 2 ? JsonNode::make_array() : JsonNode::make_object());
        JsonNode& child = cur->array->back();
        if (child.kind == JsonKind::Object) {
            (*child.object)["k"] = JsonNode::make_array();
            cur = &child.object->at("k");
        } else {
            cur = &child;
        }
    }
    // Replacing the value tears the old tree down; recursion would overflow the stack.
    root = JsonNode{};
    EXPECT_EQ(root.kind, JsonKind::Null);
    EXPECT_FALSE(root.array);
}

}  // namespace
