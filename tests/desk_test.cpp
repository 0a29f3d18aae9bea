// The desk a console is: its name from the setting or from the machine and
// the user, and the refusal of a name that cannot be shown.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gomod/Settings.h"
#include "platform/platform.h"
#include "support/environment.h"
#include "support/shell.h"

namespace {

TEST(DeskName, TheDefaultNamesTheMachineAndTheUser) {
    const struct {
        const char *host, *user, *desk;
    } cases[] = {
        {"pc-12", "li.wei", "pc-12/li.wei"},
        {"pc-12", "", "pc-12"},
        {"", "li.wei", "li.wei"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gomod::DefaultDesk(c.host, c.user), c.desk) << c.host << " " << c.user;
}

TEST(DeskName, ANameMustBeShortPrintableText) {
    const std::string longest = [] {
        std::string s;
        for (size_t i = 0; i < gomod::kDeskMostCharacters; ++i) s += "台";
        return s;
    }();
    const struct {
        std::string desk;
        const char* problem;  // a part of the refusal, nullptr when the name is good
    } cases[] = {
        {"pc-12/li.wei", nullptr},
        {"财务一号台", nullptr},
        {"DOMAIN\\li wei", nullptr},
        {longest, nullptr},  // characters are counted, not bytes
        {"", "is empty"},
        {longest + "x", "has 65 characters, more than 64"},
        {"desk\tone", "control or invisible character (desk\\tone)"},
        {"desk\x1b[2J", "(desk\\x1b[2J)"},
        {"line\nbreak", "(line\\nbreak)"},
        {"pay\xe2\x80\xae"
         "00.0001",
         "(pay\\u202e00.0001)"},  // a bidirectional override
        {"desk\xc2\x85", "(desk\\u0085)"},
        {"bad\xff", "is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> problem = gomod::DeskProblem(c.desk);
        if (c.problem == nullptr) EXPECT_FALSE(problem) << c.desk << ": " << problem.value_or("");
        else EXPECT_NE(problem.value_or("").find(c.problem), std::string::npos) << c.desk << ": " << *problem;
    }
}

// The environment of one test: the two settings a start needs, and the desk as given.
class DeskEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        support::setEnv("TRANSFER_CONSOLE_GATEWAY_URL", "https://gw.example");
        support::setEnv("TRANSFER_CONSOLE_KEYSTORE_PASSWORD", "x");
    }
    void TearDown() override {
        support::unsetEnv("TRANSFER_CONSOLE_DESK");
        support::unsetEnv("TRANSFER_CONSOLE_GATEWAY_URL");
        support::unsetEnv("TRANSFER_CONSOLE_KEYSTORE_PASSWORD");
    }
};

TEST_F(DeskEnvironment, TheSettingIsTrimmedAndItsAbsenceNamesThisMachineAndUser) {
#ifndef _WIN32
    const std::string desk = "财务一号台";
#else
    const std::string desk = "desk 1";  // the tests set the variable in the ANSI code page there
#endif
    support::setEnv("TRANSFER_CONSOLE_DESK", "  " + desk + " \t\r\n");
    gomod::Settings named = gomod::ReadSettings();
    EXPECT_EQ(named.desk, desk);
    EXPECT_TRUE(named.desk_named);
    EXPECT_FALSE(gomod::SettingsProblem(named));

    support::unsetEnv("TRANSFER_CONSOLE_DESK");
    const gomod::Settings unset = gomod::ReadSettings();
    EXPECT_FALSE(unset.desk_named);
    EXPECT_FALSE(gomod::SettingsProblem(unset)) << *gomod::SettingsProblem(unset);
#ifndef _WIN32
    // What the system's own commands call this machine and this user.
    auto line = [](const std::string& out) { return out.substr(0, out.find('\n')); };
    EXPECT_EQ(unset.desk, line(support::runOk("hostname")) + "/" + line(support::runOk("id -un")));
#else
    EXPECT_NE(unset.desk.find('/'), std::string::npos) << unset.desk;
#endif
    EXPECT_EQ(unset.desk, gomod::DefaultDesk(platform::host_name(), platform::user_name()));
}

TEST_F(DeskEnvironment, ADeskThatCannotBeShownStopsTheStartWithOneLine) {
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"   ", "transfer-console: TRANSFER_CONSOLE_DESK is empty: it names the desk"},
        {"desk\x1b]0;x\x07", "transfer-console: TRANSFER_CONSOLE_DESK holds a control or invisible character"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789",
         "transfer-console: TRANSFER_CONSOLE_DESK has 70 characters, more than 64"},
    };
    for (const auto& c : cases) {
        support::setEnv("TRANSFER_CONSOLE_DESK", c.value);
        const std::optional<std::string> problem = gomod::SettingsProblem(gomod::ReadSettings());
        ASSERT_TRUE(problem) << c.value;
        EXPECT_EQ(problem->rfind(c.line, 0), 0u) << *problem;
        EXPECT_EQ(problem->find('\x1b'), std::string::npos) << "the line shows no raw control character";
    }
    // A default that makes no name says so and asks for the setting.
    gomod::Settings unnamed = gomod::ReadSettings();
    unnamed.desk = "";
    unnamed.desk_named = false;
    EXPECT_NE(gomod::SettingsProblem(unnamed).value_or("").find("TRANSFER_CONSOLE_DESK is not set"), std::string::npos);
}

}  // namespace
