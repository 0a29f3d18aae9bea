#include "web/mime_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/mime_registry.h"
#ifdef _WIN32
#include "support/wine.h"
#endif

namespace {

// Not the table row for row: the type the pages' scripts must be served with
// (a browser refuses a module of any other), that letter case does not
// matter, and that an unknown extension gets no type.
TEST(MimeTypes, BuiltInTable) {
    const std::pair<const char*, const char*> cases[] = {
        {".js", "text/javascript; charset=utf-8"},
        {".JS", "text/javascript; charset=utf-8"},
        {".Png", "image/png"},
        // Unknown: no type. The dot belongs to the extension.
        {"", ""},
        {".", ""},
        {".no-such-extension-here", ""},
        {"js", ""},
    };
    for (const auto& [ext, type] : cases) EXPECT_EQ(web::type_by_extension(ext), type) << '"' << ext << '"';
}

TEST(MimeTypes, ParsesMimeTypesFormat) {
    auto pairs = platform::parse_mime_types(
        "# comment line\n"
        "text/plain\t\ttxt text   # trailing comment\n"
        "application/x-thing  thing\r\n"
        "image/lonely\n"  // a type with no extension gives nothing
        "\n"
        "   \t\n"
        "text/markdown md markdown");
    std::vector<std::pair<std::string, std::string>> want = {
        {".txt", "text/plain"},   {".text", "text/plain"},        {".thing", "application/x-thing"},
        {".md", "text/markdown"}, {".markdown", "text/markdown"},
    };
    EXPECT_EQ(pairs, want);
}

#ifdef _WIN32
// On Windows the system's types are the "Content Type" values under
// HKEY_CLASSES_ROOT\.ext. This program registers a few extensions of its own
// for the length of the run, before any test builds the table: per user
// (which HKEY_CLASSES_ROOT shows on Windows), or under Wine, whose
// HKEY_CLASSES_ROOT is the machine's classes key alone, there.
struct Registered {
    const char* ext;
    const char* type;    // as registered
    const char* served;  // what the table gives for it
};
const Registered kRegistered[] = {
    {".tc-test-text", "text/x-tc-test", "text/x-tc-test; charset=utf-8"},  // text gets the charset
    {".tc-test-data", "application/x-tc-test", "application/x-tc-test"},
    {".tc-test-latin", "text/x-tc-test; charset=iso-8859-1", "text/x-tc-test; charset=iso-8859-1"},
    {".TC-Test-Case", "image/x-tc-test", "image/x-tc-test"},  // the extension's letter case does not matter
    {".tc-test-bad", "no type here", ""},                     // not a type: left out
};

class RegisteredTypes : public testing::Environment {
public:
    static std::string& error() {
        static std::string e;
        return e;
    }

    void SetUp() override {
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes_,
                            nullptr) != ERROR_SUCCESS) {
            error() = "cannot open HKEY_CURRENT_USER\\Software\\Classes";
            return;
        }
        HKEY root = support::runningUnderWine() ? HKEY_CLASSES_ROOT : classes_;
        for (const Registered& r : kRegistered) {
            HKEY key;
            if (RegCreateKeyExA(root, r.ext, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
                error() = std::string("cannot make the class key ") + r.ext;
                return;
            }
            const std::string type = r.type;
            const LONG rc = RegSetValueExA(key, "Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type.c_str()),
                                           static_cast<DWORD>(type.size() + 1));
            RegCloseKey(key);
            if (rc != ERROR_SUCCESS) {
                error() = std::string("cannot set the content type of ") + r.ext;
                return;
            }
        }
    }

    void TearDown() override {
        if (classes_ == nullptr) return;
        HKEY root = support::runningUnderWine() ? HKEY_CLASSES_ROOT : classes_;
        for (const Registered& r : kRegistered) RegDeleteKeyA(root, r.ext);
        RegCloseKey(classes_);
    }

private:
    HKEY classes_ = nullptr;
};

testing::Environment* const kRegisteredTypes = testing::AddGlobalTestEnvironment(new RegisteredTypes);

TEST(MimeTypes, RegisteredTypesExtendTheTable) {
    ASSERT_EQ(RegisteredTypes::error(), "");
    const auto pairs = platform::registered_mime_types();
    for (const Registered& r : kRegistered) {
        bool found = false;
        for (const auto& [ext, type] : pairs)
            if (ext == r.ext) {
                EXPECT_EQ(type, r.type) << r.ext;
                found = true;
            }
        EXPECT_TRUE(found) << r.ext << " is not among the registered types";
        EXPECT_EQ(web::type_by_extension(r.ext), r.served) << r.ext;
        EXPECT_EQ(web::type_by_extension(std::string(r.ext) + "x"), "") << r.ext << "x";
    }
    EXPECT_EQ(web::type_by_extension(".tc-test-case"), "image/x-tc-test");
    EXPECT_EQ(web::type_by_extension(".TC-TEST-TEXT"), "text/x-tc-test; charset=utf-8");
    // What the system says about a built-in extension does not count (Wine registers ".css" as "text/css").
    for (const auto& [ext, type] : pairs) {
        if (ext == ".css") {
            EXPECT_EQ(web::type_by_extension(".css"), "text/css; charset=utf-8");
        }
    }
}
#else
// Elsewhere the system's mime.types files extend the table (Windows has its
// registry instead, above); what they say about an extension the built-in
// table knows does not count.
TEST(MimeTypes, SystemTypesExtendTheTable) {
    std::FILE* f = std::fopen("/etc/mime.types", "rb");
    if (!f) GTEST_SKIP() << "no /etc/mime.types on this system";
    std::fclose(f);
    auto pairs = platform::registered_mime_types();
    ASSERT_FALSE(pairs.empty());
    // Debian's file lists "text/plain txt" and "text/csv csv" without a charset.
    bool saw_txt = false;
    for (const auto& [ext, type] : pairs)
        if (ext == ".txt") saw_txt = true;
    if (!saw_txt) GTEST_SKIP() << "this mime.types has no .txt";
    EXPECT_EQ(web::type_by_extension(".txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(web::type_by_extension(".TXT"), "text/plain; charset=utf-8");
    // A system entry for a built-in extension is overruled: Debian says "text/javascript js".
    EXPECT_EQ(web::type_by_extension(".js"), "text/javascript; charset=utf-8");
    // A non-text type comes as it stands.
    for (const auto& [ext, type] : pairs) {
        if (ext == ".zip") {
            EXPECT_EQ(web::type_by_extension(".zip"), type);
            break;
        }
    }
}
#endif

}  // namespace
