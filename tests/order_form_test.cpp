// What the console makes of an order form before anything is signed: the
// amount read as the order page reads it, a remark longer than the form
// takes refused with its count, and the large-amount setting.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gomod/Settings.h"
#include "gomod/amount_text.h"
#include "gomod/forms.h"
#include "models/record_json.h"
#include "support/environment.h"
#include "web/form.h"

namespace {

// The same table as the order page's normaliseAmount is tried with in the browser tests.
TEST(AmountText, PlainAndNormalisedReadings) {
    const struct {
        const char* text;
        std::optional<std::string> plain, normalised;
    } cases[] = {
        {"1000.00", "1000.00", "1000.00"},
        {"1,000.00", "1000.00", "1000.00"},
        {"1,000", "1000", "1000.00"},
        {"12,345,678.9", "12345678.9", "12345678.90"},
        {"9,999,999,999,999.99", "9999999999999.99", "9999999999999.99"},
        {" 007 ", "007", "7.00"},
        {"12.", "12.", "12.00"},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x8E\xEF\xBC\x95", "12.5", "12.50"},  // full-width "１２．５"
        {"\xEF\xBC\x91\xEF\xBC\x8C\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x90", "1000", "1000.00"},  // "１，０００"
        {"12.345", "12.345", std::nullopt},  // a plain decimal, but not an amount of cents
        // Separators elsewhere than between groups of three are no grouping.
        {"1,00.00", std::nullopt, std::nullopt},
        {"1000,000", std::nullopt, std::nullopt},
        {",100", std::nullopt, std::nullopt},
        {"1,000,00", std::nullopt, std::nullopt},
        {"1,000.0,0", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"-5", std::nullopt, std::nullopt},
        {".5", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"error", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gomod::PlainAmount(c.text), c.plain) << c.text;
        EXPECT_EQ(gomod::NormalisedAmount(c.text), c.normalised) << c.text;
    }
}

models::PayOrder order(const std::string& body) {
    web::Form f;
    web::parse_urlencoded(body, f);
    return gomod::OrderFromForm(f);
}

// The record is signed with the amount the page would have sent: grouping
// and full-width digits read, anything else left as it came (the gateway
// judges it, and the journal keeps it as sent).
TEST(FormRecords, TheOrderAmountIsReadAsThePageReadsIt) {
    const struct {
        const char* form;
        const char* sent;
    } cases[] = {
        {"amount=1%2C000.00", "1000.00"},
        {"amount=%EF%BC%91%EF%BC%8C%EF%BC%90%EF%BC%90%EF%BC%90.5", "1000.5"},
        {"amount=100", "100"},  // not padded: the page pads before it sends
        {"amount=1%2C00.00", "1,00.00"},
        {"amount=abc", "abc"},
        {"amount=", ""},
        {"currency=CNY", "error"},
    };
    for (const auto& c : cases) EXPECT_EQ(order(c.form).Amount, c.sent) << c.form;
    EXPECT_NE(models::ToJson(order("amount=1%2C234%2C567.89")).find(R"("amount":"1234567.89")"), std::string::npos);
}

// Counted in characters, not bytes: 200 Chinese characters fit, one more does not.
TEST(FormRecords, ARemarkLongerThanTheFormTakesIsRefusedWithItsCount) {
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "\xE5\xA4\x87";  // 备
    const struct {
        std::string remark;
        std::optional<std::string> refusal;
    } cases[] = {
        {"", std::nullopt},
        {std::string(200, 'a'), std::nullopt},
        {chinese, std::nullopt},
        {std::string(201, 'a'), "备注太长：201 / 200 个字符 · the remark is too long: 201 / 200 characters"},
        {chinese + "x", "备注太长：201 / 200 个字符 · the remark is too long: 201 / 200 characters"},
        {std::string(10000, 'x'), "备注太长：10000 / 200 个字符 · the remark is too long: 10000 / 200 characters"},
    };
    for (const auto& c : cases) {
        models::PayOrder o;
        o.Remark = c.remark;
        EXPECT_EQ(gomod::RemarkRefusal(o), c.refusal) << c.remark.size() << " bytes";
    }
}

// The large-amount setting: read once, normalised, 100000.00 when unset; a
// value that is no amount keeps the console from starting.
TEST(SettingsTest, LargeAmountIsReadOnceAndNormalised) {
    support::setEnv("TRANSFER_CONSOLE_GATEWAY_URL", "https://gw.example");
    support::setEnv("TRANSFER_CONSOLE_KEYSTORE_PASSWORD", "x");
    const struct {
        const char* value;  // nullptr: unset
        std::optional<std::string> read;
    } cases[] = {
        {nullptr, "100000.00"}, {"", "100000.00"},     {"5000", "5000.00"},  {"1,000,000.5", "1000000.50"},
        {"0", "0.00"},          {"abc", std::nullopt}, {"-1", std::nullopt}, {"1.234", std::nullopt},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        if (c.value != nullptr && *c.value == '\0') continue;  // Windows keeps no empty variable: set empty is unset
#endif
        if (c.value) support::setEnv("TRANSFER_CONSOLE_LARGE_AMOUNT", c.value);
        else support::unsetEnv("TRANSFER_CONSOLE_LARGE_AMOUNT");
        const gomod::Settings s = gomod::ReadSettings();
        EXPECT_EQ(s.large_amount, c.read) << (c.value ? c.value : "(unset)");
        const std::optional<std::string> problem = gomod::SettingsProblem(s);
        if (c.read) EXPECT_EQ(problem, std::nullopt) << c.value;
        else EXPECT_NE(problem.value_or("").find("TRANSFER_CONSOLE_LARGE_AMOUNT"), std::string::npos) << c.value;
    }
    support::unsetEnv("TRANSFER_CONSOLE_LARGE_AMOUNT");
    support::unsetEnv("TRANSFER_CONSOLE_GATEWAY_URL");
    support::unsetEnv("TRANSFER_CONSOLE_KEYSTORE_PASSWORD");
    EXPECT_EQ(gomod::Settings{}.large_amount, "100000.00");  // a record made in code has the default too
}

}  // namespace
