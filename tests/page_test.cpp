#include "web/page.h"
#include "web/strip_comments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file_info.h"
#include "support/case_names.h"
#include "support/files.h"
#include "web/sniff.h"

namespace {

namespace fs = std::filesystem;

struct StripCase {
    const char* name;
    std::string_view in;
    std::string_view want;
};

void PrintTo(const StripCase& c, std::ostream* os) {
    *os << c.name << ": " << support::printable(c.in, 60) << " -> " << support::printable(c.want, 60);
}

std::string strip(std::string_view in) {
    std::string out;
    web::StripResult r = web::strip_comments(in, out);
    EXPECT_TRUE(r.ok) << "fault: " << r.fault << " at line " << r.fault_line;
    return out;
}

const StripCase kStripCases[] = {
    // HTML comments go whole; everything else stays as written.
    {"html_comment", "<p>a<!-- note -->b</p>", "<p>ab</p>"},
    {"html_comment_multiline", "a<!--\n x\n-->b", "ab"},
    {"html_comment_empty_forms", "a<!---->b<!-->c<!--->d", "abcd"},
    {"html_comment_dashes_inside", "a<!-- -- - -->b", "ab"},
    {"several_comments", "<!--1--><i>x</i><!--2-->", "<i>x</i>"},
    {"doctype_kept", "<!DOCTYPE html>\n<!-- c --><html></html>", "<!DOCTYPE html>\n<html></html>"},
    {"doctype_public_kept", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">x",
     "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">x"},
    {"template_syntax_untouched", "<p>{{.Name}} {{/* c */}}</p>", "<p>{{.Name}} {{/* c */}}</p>"},
    {"conditional_comment_removed", "a<!--[if IE]><p>old</p><![endif]-->b", "ab"},
    {"downlevel_revealed_keeps_content", "<!--[if !IE]><!--><p>all</p><!--<![endif]-->", "<p>all</p>"},
    {"cdata_kept_whole", "<svg><![CDATA[ <!-- x --> ]]></svg>", "<svg><![CDATA[ <!-- x --> ]]></svg>"},
    {"processing_instruction_kept", "<?xml version=\"1.0\"?><a/>", "<?xml version=\"1.0\"?><a/>"},
    {"lone_lt_is_text", "a < b <3 <", "a < b <3 <"},
    {"comment_markers_in_attribute_kept", "<a title=\"<!-- no -->\" data-x='-->'>t</a><!--y-->",
     "<a title=\"<!-- no -->\" data-x='-->'>t</a>"},
    {"gt_in_quoted_attribute", "<a title=\"a>b\"><!--c-->", "<a title=\"a>b\">"},
    {"unquoted_attribute", "<input value=a/b><!--c-->", "<input value=a/b>"},
    {"raw_text_elements_kept", "<textarea><!-- kept --></textarea><title><!--t--></title><!--x-->",
     "<textarea><!-- kept --></textarea><title><!--t--></title>"},
    {"no_markup_made_by_removal", "a<<!-- x -->script>b<<!--1--><!--2-->/p>c<<!---->!-- d -->",
     "a<<!---->script>b<<!---->/p>c<<!---->!-- d -->"},
    {"short_comment_kept_when_joining", "<<!-->b> <<!--->i>", "<<!-->b> <<!--->i>"},
    // Found by fuzz/page_fuzz: "</" before a comment joined the letters after it into an end tag.
    {"no_end_tag_made_by_removal", "a</<!-- x -->p>b</<!--1--><!--2-->i c</<!-- -->1", "a</<!---->p>b</<!---->i c</1"},
    {"lt_before_comment_then_text", "1 <<!-- x --> 2", "1 < 2"},
    {"utf8_kept", "<p>订单<!--注释-->查询</p>", "<p>订单查询</p>"},

    // Scripts: comments become one space (a line feed when they spanned lines).
    {"js_line_comment", "<script>a(); // note\nb();</script>", "<script>a(); \nb();</script>"},
    {"js_line_comment_at_end", "<script>a(); // note</script>", "<script>a(); </script>"},
    {"js_line_comment_crlf", "<script>a();// x\r\nb();</script>", "<script>a();\r\nb();</script>"},
    {"js_block_comment", "<script>a/* x */b</script>", "<script>a b</script>"},
    {"js_block_comment_multiline", "<script>return/*\n*/x</script>", "<script>return\nx</script>"},
    {"js_html_comment_in_script_kept", "<script>a <!-- b;</script>", "<script>a <!-- b;</script>"},
    {"js_strings_keep_markers", "<script>s = \"// /* <!-- \"; t = '/* x */'; // c\n</script>",
     "<script>s = \"// /* <!-- \"; t = '/* x */'; \n</script>"},
    {"js_escaped_quotes", "<script>s = \"a\\\"//b\"; t = 'it\\'s // x'; /*c*/</script>",
     "<script>s = \"a\\\"//b\"; t = 'it\\'s // x';  </script>"},
    {"js_line_continuation", "<script>s = 'a\\\nb//c'; //d\n</script>", "<script>s = 'a\\\nb//c'; \n</script>"},
    {"js_template_literal", "<script>t = `// ${a /* c */ + `/* ${b} */`} //`; // x\n</script>",
     "<script>t = `// ${a   + `/* ${b} */`} //`; \n</script>"},
    {"js_template_object_in_substitution", "<script>t = `${ {a:1}.a }//`; //c\n</script>",
     "<script>t = `${ {a:1}.a }//`; \n</script>"},
    {"js_regex_literal", "<script>r = /\\/*x/g; s = a.replace(/[/]/g, '') // c\n</script>",
     "<script>r = /\\/*x/g; s = a.replace(/[/]/g, '') \n</script>"},
    {"js_regex_after_keyword", "<script>return /a\\/\\/b/.test(x) // c\n</script>",
     "<script>return /a\\/\\/b/.test(x) \n</script>"},
    {"js_division_not_regex", "<script>x = a / b; y = (c) / 2 // d\n</script>",
     "<script>x = a / b; y = (c) / 2 \n</script>"},
    // Found by fuzz/page_fuzz: a comment after a backslash, once removed, left a
    // backslash that escaped the line end and changed how the rest was read.
    {"js_backslash_takes_next_byte", "<script>x = /[\\/* a\n */ y = /b/; z\\// c\n</script>",
     "<script>x = /[\\/* a\n */ y = /b/; z\\// c\n</script>"},
    {"js_increment_then_division", "<script>x = i++ / 2; // n\n</script>", "<script>x = i++ / 2; \n</script>"},
    {"js_non_script_type_untouched", "<script type=\"text/template\"><p>it's // here</p></script><!--c-->",
     "<script type=\"text/template\"><p>it's // here</p></script>"},
    {"js_params_make_data_block", "<script type=\"text/javascript; x=1\">// kept</script>",
     "<script type=\"text/javascript; x=1\">// kept</script>"},
    {"js_module_type_stripped", "<script type=\"module\">import x from '/js/a.js'; // c\n</script>",
     "<script type=\"module\">import x from '/js/a.js'; \n</script>"},
    {"js_type_any_case", "<SCRIPT TYPE='Text/JavaScript'>a()/*c*/</SCRIPT>",
     "<SCRIPT TYPE='Text/JavaScript'>a() </SCRIPT>"},
    {"js_src_and_end_tag_variants", "<script src=\"/js/a.js\"></script ><!--x--><script>//c\n</script\t>",
     "<script src=\"/js/a.js\"></script ><script>\n</script\t>"},
    {"js_end_tag_prefix_not_end", "<script>a = '</scripts>'; // c\n</script>", "<script>a = '</scripts>'; \n</script>"},

    // Styles: /* */ only; strings and url() kept.
    {"css_comment", "<style>a{color:red/* c */}</style>", "<style>a{color:red }</style>"},
    {"css_comment_multiline", "<style>/* a\n b */p{}</style>", "<style>\np{}</style>"},
    {"css_strings_kept", "<style>a::before{content:\"/* no */\"} b{content:'//'}</style>",
     "<style>a::before{content:\"/* no */\"} b{content:'//'}</style>"},
    {"css_url_kept", "<style>a{background:url(/js/a/*b*/c.png)}/*x*/</style>",
     "<style>a{background:url(/js/a/*b*/c.png)} </style>"},
    {"css_double_slash_not_comment", "<style>// x\np{}</style>", "<style>// x\np{}</style>"},
    {"html_comment_in_style_kept", "<style><!-- p{} --></style>", "<style><!-- p{} --></style>"},
};

class Strip : public testing::TestWithParam<StripCase> {};

TEST_P(Strip, Output) {
    const StripCase& c = GetParam();
    EXPECT_EQ(strip(c.in), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, Strip, testing::ValuesIn(kStripCases),
                         [](const testing::TestParamInfo<StripCase>& p) { return std::string(p.param.name); });

struct FaultCase {
    const char* name;
    std::string_view in;
    std::string_view fault;
    size_t line;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name << ": " << support::printable(c.in, 60) << " -> " << c.fault << " at line " << c.line;
}

// A page that ends inside something left open cannot be sent: the rest of
// the page would be swallowed by the comment, string or element.
const FaultCase kFaultCases[] = {
    {"html_comment", "<p>a</p>\n\n<!-- open\n", "unterminated comment", 3},
    {"html_comment_only_dash", "<!-- x --", "unterminated comment", 1},
    {"tag", "<p>\n<div class=x", "unterminated tag", 2},
    {"doctype", "<!DOCTYPE html", "unterminated tag", 1},
    {"attribute_value", "<p>\n<a href=\"/x>y</a>", "unterminated attribute value", 2},
    {"cdata", "<svg><![CDATA[ x", "unterminated CDATA section", 1},
    {"script_element", "<p>\n<script>a();", "unterminated <script> element", 2},
    {"script_end_tag_inside_string", "<script>\ns = \"</script>\";\n", "unterminated string in script", 2},
    {"style_element", "<style>p{}", "unterminated <style> element", 1},
    {"textarea_element", "<textarea>x", "unterminated <textarea> element", 1},
    {"js_string", "<script>\n\nx = 'abc;\n</script>", "unterminated string in script", 3},
    {"js_block_comment", "<script>a();\n/* open\n</script>", "unterminated comment in script", 2},
    {"js_template", "<script>t = `a\nb\n</script>", "unterminated template literal in script", 1},
    {"js_template_substitution", "<script>\nt = `${a</script>", "unterminated template literal in script", 2},
    {"js_regex", "<script>x = /abc</script>", "unterminated regular expression in script", 1},
    {"css_comment", "<style>\np{}/* x\n</style>", "unterminated comment in style", 2},
    {"css_string", "<style>p{content:'x</style>", "unterminated string in style", 1},
};

class StripFault : public testing::TestWithParam<FaultCase> {};

TEST_P(StripFault, Reported) {
    const FaultCase& c = GetParam();
    std::string out;
    web::StripResult r = web::strip_comments(c.in, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.fault_line, c.line);
}

INSTANTIATE_TEST_SUITE_P(Table, StripFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST(StripDepth, NestedTemplatesWithinLimitPass) {
    std::string js = "x";
    for (int k = 0; k < 8; ++k) js = "`a${" + js + "}b`";
    std::string in = "<script>" + js + " // c\n</script>";
    EXPECT_EQ(strip(in), "<script>" + js + " \n</script>");
}

TEST(StripDepth, NestingBeyondLimitIsRefused) {
    std::string js = "x";
    for (int k = 0; k < 40; ++k) js = "`${" + js + "}`";
    std::string out;
    web::StripResult r = web::strip_comments("<script>" + js + "</script>", out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault, "template literal nested too deeply in script");
}

TEST(StripLarge, LongPageKeepsEveryByteOutsideComments) {
    std::string in, want;
    for (int k = 0; k < 5000; ++k) {
        in += "<p>line " + std::to_string(k) + "</p><!-- c" + std::to_string(k) + " -->\n";
        want += "<p>line " + std::to_string(k) + "</p>\n";
    }
    EXPECT_EQ(strip(in), want);
}

// Pages made of the characters that steer the scanner: whatever the mix, the
// scan stays inside the input and never writes more than it read.
TEST(StripRandom, NeverGrowsOrOverruns) {
    static constexpr std::string_view kPieces[] = {
        "<",
        ">",
        "!",
        "-",
        "--",
        "<!--",
        "-->",
        "/",
        "*",
        "/*",
        "*/",
        "//",
        "'",
        "\"",
        "`",
        "${",
        "{",
        "}",
        "\\",
        "\n",
        "\r",
        " ",
        "=",
        "[",
        "]",
        "(",
        ")",
        "a",
        "return ",
        "<script>",
        "</script>",
        "<style>",
        "</style>",
        "url(",
        "<![CDATA[",
        "]]>",
        "<textarea>",
        "</textarea>",
        "<p ",
        "type=x ",
        "\xE2\x80\xA8",
        "++",
        "?",
    };
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    size_t ok = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        const size_t pieces = next() % 40;
        for (size_t k = 0; k < pieces; ++k) in += kPieces[(next() >> 8) % std::size(kPieces)];
        std::string out;
        web::StripResult r = web::strip_comments(in, out);
        if (r.ok) {
            ++ok;
            EXPECT_LE(out.size(), in.size()) << in;
        } else {
            EXPECT_FALSE(r.fault.empty());
            EXPECT_LT(r.fault_offset, in.size());
        }
    }
    EXPECT_GT(ok, 100u);  // the mix reaches sound pages too, not only faults
}

// Each test runs in a fresh directory of its own, as the server runs in its
// working directory, and on both paths a page can take: read and stripped
// at each request, and from memory (a page unchanged since it was stripped).
// From memory, a memory without the racy window serves the pages just
// written here, and each page is rendered twice, the first to fill it.
enum class PagePath { from_file, from_memory };

class PageFiles : public testing::TestWithParam<PagePath> {
protected:
    PageFiles()
        : memory_(GetParam() == PagePath::from_memory
                      ? web::FileMemory(web::FileMemory::kBudget, std::chrono::seconds(0))
                      : web::FileMemory(0)) {
        fs::create_directory(dir_.path() / "view");
    }
    void write(const std::string& path, std::string_view text) const { dir_.write(path, text); }
    web::PageResult render(const std::string& path) {
        if (GetParam() == PagePath::from_memory) (void)web::render_page(path, memory_);
        return web::render_page(path, memory_);
    }

    web::FileMemory memory_;
    support::TempDir dir_;
    support::ScopedChdir cd_{dir_.path()};
};

INSTANTIATE_TEST_SUITE_P(Both, PageFiles, testing::Values(PagePath::from_file, PagePath::from_memory),
                         [](const testing::TestParamInfo<PagePath>& p) {
                             return p.param == PagePath::from_file ? std::string("FromFile")
                                                                   : std::string("FromMemory");
                         });

// A sound page is remembered stripped; an unsafe one or one that cannot be read never is.
TEST_P(PageFiles, OnlySoundPagesAreRemembered) {
    write("view/index.html", "<p>kept</p><!-- not this -->");
    write("view/unsafe.html", "<p>a</p><!-- open");
    EXPECT_EQ(render("view/index.html").body, "<p>kept</p>");
    EXPECT_TRUE(render("view/unsafe.html").unsafe);
    EXPECT_FALSE(render("view/missing.html").ok);
    const platform::FileInfo info = platform::file_info("view/index.html");
    if (GetParam() == PagePath::from_file) {
        EXPECT_EQ(memory_.entries(), 0u);
        return;
    }
    if (!info.has_identity)
        GTEST_SKIP() << "Windows gives no file identity in one look, so nothing is remembered there";
    EXPECT_EQ(memory_.entries(), 1u);
    const auto kept = memory_.find(web::FileMemory::Kind::page, "view/index.html", info.identity);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->bytes, "<p>kept</p>");
}

// A page that cannot be read gives the reason, for the answer's error text.
TEST_P(PageFiles, UnreadablePagesGiveTheReason) {
    fs::create_directory("view/dir.html");
    const struct {
        const char* path;
        const char* error;  // the whole text, or its start when it ends in ": "
    } cases[] = {
        {"view/x.html", "open view/x.html: no such file or directory"},
        {"nothere/index.html", "open nothere/index.html: no such file or directory"},
        {"view/dir.html", "open view/dir.html: "},  // a directory is not a page
    };
    for (const auto& c : cases) {
        web::PageResult r = render(c.path);
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_FALSE(r.unsafe) << c.path;
        EXPECT_EQ(r.body, "") << c.path;
        const std::string_view want = c.error;
        if (want.ends_with(": ")) {
            EXPECT_EQ(r.error.rfind(want, 0), 0u) << r.error;
        } else {
            EXPECT_EQ(r.error, want);
        }
    }
}

TEST_P(PageFiles, RendersWithoutComments) {
    write("view/index.html", "<!DOCTYPE html>\n<!-- hidden --><p>shown</p>\n");
    web::PageResult r = render("view/index.html");
    ASSERT_TRUE(r.ok) << r.error << r.unsafe_reason;
    EXPECT_EQ(r.body, "<!DOCTYPE html>\n<p>shown</p>\n");
    EXPECT_EQ(r.error, "");
}

TEST_P(PageFiles, EmptyFileRendersEmpty) {
    write("view/index.html", "");
    web::PageResult r = render("view/index.html");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "");
}

TEST_P(PageFiles, EditBetweenRendersIsSeen) {
    write("view/index.html", "<p>first</p>");
    EXPECT_EQ(render("view/index.html").body, "<p>first</p>");
    write("view/index.html", "<p>second, and longer</p><!-- x -->");
    EXPECT_EQ(render("view/index.html").body, "<p>second, and longer</p>");
    write("view/index.html", "<p>3</p>");
    EXPECT_EQ(render("view/index.html").body, "<p>3</p>");
}

TEST_P(PageFiles, UnsafePageGivesNothingAndNoError) {
    write("view/index.html", "<p>a</p>\n<script>\nvar s = 'open;\n</script>\n");
    web::PageResult r = render("view/index.html");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.unsafe);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.error, "");  // nothing is written for it, not even an error text
    EXPECT_EQ(r.unsafe_reason, "template: view/index.html:3: unterminated string in script");
}

// The pages shipped under www: each renders, is sniffed as HTML, carries no
// comment, and holds exactly the form its operation reads.
class ShippedPages : public testing::Test {
protected:
    void SetUp() override {
        const char* src = std::getenv("TC_SOURCE_DIR");
        fs::path root = src != nullptr ? fs::path(src) : fs::current_path();
        ASSERT_TRUE(fs::exists(root / "www" / "view")) << root;
        cd_ = std::make_unique<support::ScopedChdir>(root / "www");
    }

    static std::string render(const std::string& page) {
        web::PageResult r = web::render_page(page);
        EXPECT_TRUE(r.ok) << r.error << r.unsafe_reason;
        return std::string(r.body);
    }

    // The name attributes of the form's controls, in document order.
    static std::vector<std::string> names(std::string_view html) {
        std::vector<std::string> out;
        size_t form = html.find("<form");
        if (form == std::string_view::npos) return out;
        html = html.substr(form, html.find("</form>", form) - form);
        for (size_t at = html.find(" name=\""); at != std::string_view::npos; at = html.find(" name=\"", at + 1)) {
            size_t start = at + 7;
            out.emplace_back(html.substr(start, html.find('"', start) - start));
        }
        return out;
    }

    std::unique_ptr<support::ScopedChdir> cd_;
};

TEST_F(ShippedPages, IndexLinksEveryOperation) {
    std::string body = render("view/index.html");
    EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(web::sniff_content_type(body), "text/html; charset=utf-8");
    EXPECT_LE(body.size(), 2048u) << "the index page must fit one buffer";
    EXPECT_EQ(body.find("<!--"), std::string::npos);
    for (const char* route :
         {"/transferAccountOrder", "/transferAccountQuery", "/generateTransferVoucher", "/history"}) {
        EXPECT_NE(body.find(std::string("href=\"") + route + "\""), std::string::npos) << route;
    }
}

struct OperationPage {
    const char* file;
    const char* route;
    std::vector<std::string> fields;
};

TEST_F(ShippedPages, OperationFormsMatchTheirRecords) {
    const OperationPage pages[] = {
        {"view/transferAccountOrder.html",
         "/transferAccountOrder",
         {"merchantId", "requestId", "partnerId", "receiverId", "amount", "currency", "notifyUrl", "remark",
          "deputeMark"}},
        {"view/transferAccountQuery.html", "/transferAccountQuery", {"merchantId", "requestId", "partnerId"}},
        {"view/generateTransferVoucher.html",
         "/generateTransferVoucher",
         {"merchantId", "requestId", "partnerId", "orderId"}},
    };
    for (const OperationPage& p : pages) {
        SCOPED_TRACE(p.file);
        const std::string raw = support::readFile(p.file);
        EXPECT_NE(raw.find("<!--"), std::string::npos) << "pages carry comments to strip";
        std::string body = render(p.file);
        EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_EQ(web::sniff_content_type(body), "text/html; charset=utf-8");
        EXPECT_EQ(body.find("<!--"), std::string::npos);
        EXPECT_NE(body.find(std::string("<form method=\"post\" action=\"") + p.route +
                            "\" enctype=\"application/x-www-form-urlencoded\""),
                  std::string::npos);
        EXPECT_EQ(names(body), p.fields);
        EXPECT_NE(body.find("src=\"/js/console.js\""), std::string::npos);
    }
}

}  // namespace
