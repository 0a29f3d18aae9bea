#include "web/mime_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/mime_registry.h"

namespace {

TEST(MimeTypes, BuiltInTable) {
    const std::pair<const char*, const char*> cases[] = {
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},       {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},      {".json", "application/json"},
        {".svg", "image/svg+xml"},                 {".png", "image/png"},
        {".gif", "image/gif"},                     {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},                   {".webp", "image/webp"},
        {".avif", "image/avif"},                   {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},             {".xml", "text/xml; charset=utf-8"},
        // The extension's letter case does not matter.
        {".JS", "text/javascript; charset=utf-8"}, {".Png", "image/png"},
        {".HTML", "text/html; charset=utf-8"},
        // Unknown: no type. The dot belongs to the extension.
        {"", ""}, {".", ""}, {".no-such-extension-here", ""}, {"js", ""},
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
        {".txt", "text/plain"},
        {".text", "text/plain"},
        {".thing", "application/x-thing"},
        {".md", "text/markdown"},
        {".markdown", "text/markdown"},
    };
    EXPECT_EQ(pairs, want);
}

// The system's own files extend the table; what they say about an extension
// the built-in table knows does not count.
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

}  // namespace
