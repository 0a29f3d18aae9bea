/*
 * Drives web::serve_files over a real directory tree and checks the bytes it answers with, parsed
 * back into status, headers and body. The fixture builds the tree in a temporary directory, makes
 * that the working directory and serves its js folder at /js/, leaving one secret file just
 * outside. Most cases send a target and a few headers through get() and compare the result with
 * constants defined at the top. The parameter decides how get() prepares the server's memory, so a
 * parameterised case must hold whether or not the file was remembered. Modification times are set
 * last in the setup, because the date checks need exact values. The date parser is tested on its
 * own at the end, without the fixture.
 */
#include "web/file_server.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_info.h"
#include "support/file_setup.h"
#include "support/files.h"
#include "support/forked_child.h"
#include "support/http_capture.h"
#include "support/run_on_loop.h"
#include "support/wine.h"
#include "web/file_memory.h"
#include "web/http_time.h"
#include "web/sniff.h"

namespace {

namespace fs = std::filesystem;
using support::ParsedResponse;
using support::writeFile;

const std::string kAppJs = "console.log('hello');\n";
const std::string kCss = "body { color: #333; }\n";
// The length 16 must be given because the literal holds NUL bytes: 8 bytes of PNG signature, 4 of
// chunk length and 4 of IHDR. Built from the bare literal, the string would end after the eighth
// byte.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\x01');
const std::string kNotes = "just some notes, in plain text\n";
const std::string kHtmlNoExt = "<!DOCTYPE html><title>x</title>\n";
const std::string kIndex = "<h1>the index</h1>\n";
// A byte's value tells its offset, which makes range answers easy to check: offset 9 is '9', 10 is
// 'a', 15 is 'f' and the last, 19, is 'j'.
const std::string kDigits = "0123456789abcdefghij";  // 20 bytes
const std::string kSecret = "TOP SECRET outside the served directory\n";
// Range and precondition cases spell this same second out as an HTTP date, and use the seconds
// just before and after it as the near misses. Changing it means changing those strings too.
constexpr long long kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// A file name that needs escaping in a listing: as its href, and as its text.
struct AwkwardName {
    // The name is what is on disk, href is its percent-encoded form, and text is its HTML-escaped
    // form. The two escapings differ for the same character: & is %26 in the link but &amp; in the
    // text.
    std::string name, href, text;
};
#ifdef _WIN32
// Windows allows none of < > " in a name; & and ' it does.
const AwkwardName kSpecial = {"a (b) & 'c' d.txt", "a%20%28b%29%20%26%20%27c%27%20d.txt",
                              "a (b) &amp; &#39;c&#39; d.txt"};
const AwkwardName kListed = {"x&'z'", "x%26%27z%27", "x&amp;&#39;z&#39;"};
#else
const AwkwardName kSpecial = {"a <b> & \"c\" d.txt", "a%20%3Cb%3E%20%26%20%22c%22%20d.txt",
                              "a &lt;b&gt; &amp; &#34;c&#34; d.txt"};
// Starts with x so that it sorts between "c d" and "zdir" in the exact listing the tests expect.
// It carries a quote character of one kind, and kSpecial carries the other.
const AwkwardName kListed = {"x<y>&'z'", "x%3Cy%3E%26%27z%27", "x&lt;y&gt;&amp;&#39;z&#39;"};
#endif

// An empty string from setModifiedTime means success. A failed ASSERT here leaves only this
// helper, and the caller goes on with the test marked as failed.
void set_mtime(const fs::path& p, long long sec, long nsec) { ASSERT_EQ(support::setModifiedTime(p, sec, nsec), ""); }

std::string big_content() {
    // 307207 bytes: well over the 64 KiB limit for remembered files, and not a multiple of any
    // larger power of two, so the last piece read is a short one.
    std::string s(300 * 1024 + 7, '\0');
    // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
    // 36. The whole repeats after 1792 bytes, which does not divide 65536, so a piece sent 64 KiB
    // out of place still shows up as a difference.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// Every answer is checked on each path a small file can take: read from the
// file at each request; from memory (a file unchanged since it was last
// read); and through a connection's wire buffer, where a plain GET of a file
// in memory is answered with the header block its last full answer left
// (kept_heads.h). From memory, a memory without the racy window serves the
// files just written here, and each request is made twice, the first to
// fill it; through the wire buffer, a plain GET of the target comes first,
// twice (to fill the memory, then to keep its header block), and the
// request itself, whatever it asks, meets that block.
enum class Path { from_file, from_memory, from_kept_head };

// gtest builds a new fixture for each case and parameter, so a case starts with a fresh tree and
// an empty memory. What one case deletes, locks or truncates cannot reach another.
class FileServer : public ::testing::TestWithParam<Path> {
protected:
    // A budget of 0 leaves no room to remember anything, so the from_file runs read the disk for
    // each request. The other two runs get the normal budget and a window of zero seconds.
    FileServer()
        : memory_(GetParam() != Path::from_file ? web::FileMemory(web::FileMemory::kBudget, std::chrono::seconds(0))
                                                : web::FileMemory(0)) {}

    void SetUp() override {
#ifndef _WIN32
        // Readable by everyone: one case runs as an unprivileged user.
        fs::permissions(dir_.path(), fs::perms(0755));
#endif
        // Must come before the writes below, which use relative names. The handler's root "js" is
        // relative as well, so the requests depend on this directory staying current until the
        // case ends.
        cd_ = std::make_unique<support::ScopedChdir>(dir_.path());

        // Lies one level above the served folder, so a single ".." that got through would reach
        // it.
        writeFile("secret.txt", kSecret);
        fs::create_directory("js");
        writeFile("js/app.js", kAppJs);
        writeFile("js/style.css", kCss);
        writeFile("js/image", kPng);
        writeFile("js/notes.unknownext", kNotes);
        writeFile("js/page.weird", kHtmlNoExt);
        writeFile("js/digits.txt", kDigits);
        writeFile("js/empty.txt", "");
        writeFile("js/big.bin", big_content());
        writeFile("js/" + kSpecial.name, "special\n");
        // Readable at first. The cases about refused reading take that away themselves.
        writeFile("js/locked.txt", "locked\n");
#ifndef _WIN32
        // Served if a backslash were taken as a plain character here (on
        // Windows it separates, so no name holds one).
        writeFile("js/..\\secret.txt", "backslash name\n");
        // Windows has no FIFOs; its device names stand in for them there.
        ASSERT_EQ(::mkfifo("js/fifo", 0644), 0);
#endif
        fs::create_directory("js/withindex");
        writeFile("js/withindex/index.html", kIndex);
        fs::create_directory("js/noindex");
        // Created out of order and with mixed case, so that a listing in creation order would not
        // pass for a sorted one.
        writeFile("js/noindex/b.txt", "b");
        writeFile("js/noindex/a.js", "a");
        writeFile("js/noindex/c d", "c");
        writeFile("js/noindex/" + kListed.name, "x");
        fs::create_directory("js/noindex/zdir");
        fs::create_directory("js/noindex/Adir");
        fs::create_directory("js/sp ace");
        set_mtime("js/digits.txt", kMtime, 500000000);  // fractions are cut to whole seconds
        // Set after the folder's entries are made, since adding an entry updates a directory's own
        // modification time. Moved above those lines, the Last-Modified of the listing would be
        // the time of the test run.
        set_mtime("js/noindex", kMtime, 0);
        set_mtime("js/empty.txt", 0, 0);  // the epoch counts as no time at all
    }

    // Ends the change of directory while dir_ still exists. Windows does not remove a directory
    // that is some process's current one.
    void TearDown() override { cd_.reset(); }

    // Sends one request and returns the parsed answer. A badly formed response is reported here,
    // as a non-fatal failure naming the target, so callers need check only the fields they care
    // about.
    ParsedResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& method = "GET") {
        web::Request req = support::make_request(method, target, std::move(headers));
        if (GetParam() == Path::from_kept_head) {
            // The warm-up is a plain GET even when the request under test is a HEAD, a POST or has
            // conditions. This shows that a header block kept from a full answer is not reused
            // where a 206, 304 or 412 is due.
            const web::Request plain = support::make_request("GET", target);
            for (int i = 0; i < 2; ++i) (void)support::run_as_connection(plain, serve_js);
            ParsedResponse r = support::run_as_connection(req, serve_js);
            EXPECT_TRUE(r.ok()) << target << ": " << r.error;
            return r;
        }
        // The answer that fills the memory is thrown away, and only the second is judged. The same
        // request is used for both, with its headers and method.
        if (GetParam() == Path::from_memory) (void)support::run(req, serve_js);
        ParsedResponse r = support::run(req, serve_js);
        EXPECT_TRUE(r.ok()) << target << ": " << r.error;
        return r;
    }

    // Checks the form shared by the plain-text errors. Last-Modified must be absent, so that a
    // client cannot take the error for a dated version of the file. The what text labels the
    // failing case, since many calls share these lines.
    static void expect_plain_error(const ParsedResponse& r, int status, const std::string& body,
                                   const std::string& what) {
        EXPECT_EQ(r.status, status) << what;
        EXPECT_EQ(r.body, body) << what;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
        EXPECT_FALSE(r.headers.has("Last-Modified")) << what;
    }

    web::FileMemory memory_;
    // Looks up memory_ through this at each call, so repeated requests within a case share one
    // memory. The writer and request are passed on by reference and must outlive the returned
    // awaitable.
    const support::AsyncHandler serve_js = [this](web::ResponseWriter& w, const web::Request& r) {
        return web::serve_files(w, r, "js", "/js/", memory_);
    };
    // Declared before cd_, so it is destroyed after it: the directory outlives the object that
    // made it current.
    support::TempDir dir_;
    std::unique_ptr<support::ScopedChdir> cd_;
};

INSTANTIATE_TEST_SUITE_P(EachPath, FileServer,
                         testing::Values(Path::from_file, Path::from_memory, Path::from_kept_head),
                         [](const testing::TestParamInfo<Path>& p) {
                             // These names end the test's full name, as in
                             // EachPath/FileServer.SingleRanges/FromMemory, and let a filter pick
                             // one path. gtest accepts only letters, digits and underscores here.
                             switch (p.param) {
                                 case Path::from_file: return std::string("FromFile");
                                 case Path::from_memory: return std::string("FromMemory");
                                 case Path::from_kept_head: return std::string("FromKeptHead");
                             }
                             return std::string();
                         });

// The memory path is taken where it should be: a small file is remembered
// after its first answer, one over 64 KiB never is.
TEST_P(FileServer, SmallFilesAreRememberedOnTheirPathOnly) {
    ParsedResponse r = get("/js/app.js");
    EXPECT_EQ(r.body, kAppJs);
    r = get("/js/big.bin");
    EXPECT_EQ(r.body.size(), big_content().size());
    if (GetParam() == Path::from_file) {
        // Two files have been served by now, yet a memory with no budget holds neither.
        EXPECT_EQ(memory_.entries(), 0u);
        return;
    }
    const platform::FileInfo app = platform::file_info("js/app.js");
    if (!app.has_identity) GTEST_SKIP() << "Windows gives no file identity in one look, so nothing is remembered there";
    // Two files were asked for and one entry remains: app.js was kept and big.bin, at 307207
    // bytes, was not.
    EXPECT_EQ(memory_.entries(), 1u);
    // An entry is found by its kind, the path as opened (the root joined with the rest of the URL)
    // and the file's identity. The identity comes from a look at the file made here, so a match
    // also shows that the remembered copy belongs to the file now on disk.
    const auto kept = memory_.find(web::FileMemory::Kind::file, "js/app.js", app.identity);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->bytes, kAppJs);
}

// ---- files and their types ------------------------------------------------

TEST_P(FileServer, ServesFilesWithTheirContentTypes) {
    // Covers the two ways a type is chosen, by a known extension and, failing that, by the
    // content. The empty .txt file shows that the extension is enough when there are no bytes to
    // look at.
    struct Case {
        std::string target, type, body;
    } cases[] = {
        {"/js/app.js", "text/javascript; charset=utf-8", kAppJs},
        {"/js/style.css", "text/css; charset=utf-8", kCss},
        {"/js/image", "image/png", kPng},                               // no extension: sniffed
        {"/js/notes.unknownext", "text/plain; charset=utf-8", kNotes},  // unknown extension: sniffed
        {"/js/page.weird", "text/html; charset=utf-8", kHtmlNoExt},     // sniffed as HTML
        {"/js/empty.txt", "text/plain; charset=utf-8", ""},
        {"/js/%61pp.js", "text/javascript; charset=utf-8", kAppJs},  // the decoded path is used
    };
    for (const auto& c : cases) {
        ParsedResponse r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        // The exact length and the absence of chunked coding go together: the size is known before
        // the body is sent, even when it is 0.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.target;
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.target;
        EXPECT_FALSE(r.chunked) << c.target;
    }
}

TEST_P(FileServer, LargeFileIsStreamedWhole) {
    const std::string want = big_content();
    ParsedResponse r = get("/js/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
    // The expected type is computed from the same bytes rather than written out, so this asks only
    // that the server and the sniffer agree about the content.
    EXPECT_EQ(r.header("Content-Type"), web::sniff_content_type(want));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size, where EXPECT_EQ would print
    // both 300 KiB strings.
    EXPECT_TRUE(r.body == want) << "body of " << r.body.size() << " bytes differs";
}

// HEAD gets GET's header and not a byte more (the parser refuses anything
// after the head of a HEAD answer).
TEST_P(FileServer, HeadSendsHeadersOnly) {
    const struct {
        const char* what;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        // Only a start can be given for the multipart answer, because the boundary that follows
        // differs from one response to the next.
        std::string type;    // the expected type, or the start of it
        std::string length;  // the expected Content-Length, "" for none checked
    } cases[] = {
        {"file", "/js/app.js", {}, 200, "text/javascript; charset=utf-8", std::to_string(kAppJs.size())},
        {"several ranges", "/js/big.bin", {{"Range", "bytes=0-9,20-29"}}, 206, "multipart/byteranges; boundary=", ""},
        {"listing",
         "/js/noindex/",
         {},
         200,
         "text/html; charset=utf-8",
         std::to_string(get("/js/noindex/").body.size())},
    };
    for (const auto& c : cases) {
        ParsedResponse r = get(c.target, c.headers, "HEAD");
        EXPECT_EQ(r.status, c.status) << c.what;
        // rfind with position 0 can match only at the very beginning, so a result of 0 means
        // "starts with".
        EXPECT_EQ(r.header("Content-Type").rfind(c.type, 0), 0u) << c.what << ": " << r.header("Content-Type");
        if (!c.length.empty()) {
            EXPECT_EQ(r.header("Content-Length"), c.length) << c.what;
        }
    }
}

// ---- directories ------------------------------------------------------------

TEST_P(FileServer, DirectoryWithIndexServesIt) {
    // The folder's own URL answers with the index directly. Asking for index.html by name is
    // redirected back to this URL instead, as the redirect cases below check, so the page has one
    // address.
    ParsedResponse r = get("/js/withindex/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, kIndex);
}

TEST_P(FileServer, DirectoryWithoutIndexIsListedSortedAndEscaped) {
    ParsedResponse r = get("/js/noindex/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // A listing is dated by the directory's own modification time, which the setup set to kMtime.
    EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    // The order is by byte value, so "Adir" precedes "a.js" because 'A' is 65 and 'a' is 97.
    // Folders are mixed in with the files and marked by a trailing slash, both in the link and in
    // the text.
    EXPECT_EQ(r.body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"Adir/\">Adir/</a>\n"
              "<a href=\"a.js\">a.js</a>\n"
              "<a href=\"b.txt\">b.txt</a>\n"
              "<a href=\"c%20d\">c d</a>\n"
              "<a href=\"" +
                  kListed.href + "\">" + kListed.text +
                  "</a>\n"
                  "<a href=\"zdir/\">zdir/</a>\n"
                  "</pre>\n");
}

// Names are UTF-8 in URLs and listings, whatever form the system keeps them in.
TEST_P(FileServer, NonAsciiNamesAreUtf8) {
    // The literal is split before the 1 because a hex escape takes as many hex digits as follow:
    // "\x961" would be read as one escape too large for a char.
    const std::string name =
        "\xE8\xAE\xA2\xE5\x8D\x95 \xE2\x84\x96"
        "1.txt";  // "订单 №1.txt"
    // Each byte outside ASCII is encoded separately, so a character of three UTF-8 bytes becomes
    // three %XX groups. The space is %20, and "1.txt" stays as it is.
    const std::string href = "%E8%AE%A2%E5%8D%95%20%E2%84%961.txt";
    fs::create_directory("js/intl");
    {
        // Going through u8string tells the path that the bytes are UTF-8. From a plain string,
        // Windows would read them in its own code page and create a different name. The inner
        // block closes the file before it is requested.
        std::ofstream out(fs::path("js/intl") / fs::path(std::u8string(name.begin(), name.end())), std::ios::binary);
        out << "order\n";
        ASSERT_TRUE(out) << "cannot write the file";
    }
    ParsedResponse r = get("/js/intl/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"" +
                  href + "\">" + name +
                  "</a>\n"
                  "</pre>\n");
    // Asks for the file by the link the listing gave, closing the circle from the name on disk to
    // its URL and back.
    r = get("/js/intl/" + href);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "order\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

// Links inside the served directory are followed, to files and to folders.
TEST_P(FileServer, SymbolicLinksAreFollowed) {
    // A relative link target is resolved from the folder holding the link: "app.js" in
    // js/linked.js means js/app.js, and "zdir" in js/noindex/zlink means js/noindex/zdir. "loop"
    // names itself.
    const struct {
        const char* target;
        const char* link;
        bool directory;
    } links[] = {
        {"app.js", "js/linked.js", false},
        {"zdir", "js/noindex/zlink", true},
        {"loop", "js/loop", false},  // resolving it fails (ELOOP)
    };
    // Removes the links when the test body ends, however it ends, including through ASSERT_EQ or
    // GTEST_SKIP. It is declared after the array it refers to, so it is destroyed first and the
    // reference is still good. The temporary directory is cleaned up later, with no links left in
    // it.
    struct Remove {
        ~Remove() {
            for (const auto& l : all) support::removeSymlink(l.link, l.directory);
        }
        decltype(links)& all;
    } remove{links};
    for (const auto& l : links) {
        const std::string err = support::makeSymlink(l.target, l.link, l.directory);
        if (!err.empty() && support::runningUnderWine())
            GTEST_SKIP() << support::wineVersion() << ": CreateSymbolicLinkW reports success but makes no link (" << err
                         << ")";
        ASSERT_EQ(err, "");
    }

    ParsedResponse r = get("/js/linked.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.body, kAppJs);

    // A link to a folder is listed, redirected and served as the folder.
    r = get("/js/noindex/");
    EXPECT_NE(r.body.find("<a href=\"zlink/\">zlink/</a>\n"), std::string::npos) << r.body;
    r = get("/js/noindex/zlink?v=1");
    EXPECT_EQ(r.status, 301);
    // The address is relative to the request: from /js/noindex/zlink, "zlink/" leads to
    // /js/noindex/zlink/. It keeps the link's name and does not reveal zdir.
    EXPECT_EQ(r.header("Location"), "zlink/?v=1");
    r = get("/js/noindex/zlink/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // zdir is empty, so nothing stands between the opening and closing tags.
    EXPECT_NE(r.body.find("<pre>\n</pre>\n"), std::string::npos) << r.body;

    // The name exists but cannot be resolved, which is answered as a server error and not as a
    // missing file.
    expect_plain_error(get("/js/loop"), 500, "500 Internal Server Error\n", "a link loop");
}

TEST_P(FileServer, RootOfThePrefixIsTheDirectory) {
    ParsedResponse r = get("/js/");
    EXPECT_EQ(r.status, 200);
    // Looks for single lines instead of comparing the whole page, because the contents of js
    // differ between systems.
    EXPECT_NE(r.body.find("<a href=\"app.js\">app.js</a>\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<a href=\"" + kSpecial.href + "\">" + kSpecial.text + "</a>\n"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<a href=\"sp%20ace/\">sp ace/</a>\n"), std::string::npos) << r.body;
    // The opening quote matters in this search: elsewhere than on Windows, js holds a file whose
    // name ends in secret.txt, and its link must not count as a leak.
    EXPECT_EQ(r.body.find("\"secret.txt\""), std::string::npos) << "the parent directory leaked into the listing";

    // The file with the awkward name is reachable by its escaped href.
    r = get("/js/" + kSpecial.href);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "special\n");
}

TEST_P(FileServer, RedirectsKeepTheQuery) {
    // The addresses are relative and so work whatever comes before the path: "./" from
    // /js/withindex/index.html gives /js/withindex/, and "../app.js" from /js/app.js/ gives
    // /js/app.js. The query is copied as it came, with %20 still encoded, and the space in "sp
    // ace" is encoded again for the header.
    struct Case {
        std::string target, location;
    } cases[] = {
        {"/js/withindex/index.html", "./"},   {"/js/withindex/index.html?a=1&b=2", "./?a=1&b=2"},
        {"/js/index.html?x", "./?x"},         {"/js/nowhere/index.html", "./"},  // decided by the name alone
        {"/js/noindex", "noindex/"},          {"/js/noindex?q=%20z", "noindex/?q=%20z"},
        {"/js/sp%20ace", "sp%20ace/"},        {"/js/app.js/", "../app.js"},
        {"/js/app.js/?v=3", "../app.js?v=3"}, {"/js/noindex/b.txt/", "../b.txt"},
    };
    for (const auto& c : cases) {
        ParsedResponse r = get(c.target);
        EXPECT_EQ(r.status, 301) << c.target;
        EXPECT_EQ(r.header("Location"), c.location) << c.target;
        EXPECT_EQ(r.body, "") << c.target;
    }
}

// ---- failures -----------------------------------------------------------------

TEST_P(FileServer, FailuresGetPlainTextAnswers) {
    expect_plain_error(get("/js/missing.js"), 404, "404 page not found\n", "missing file");
    expect_plain_error(get("/js/nodir/missing.js"), 404, "404 page not found\n", "missing directory");
    expect_plain_error(get("/js/app.js/inner"), 404, "404 page not found\n", "a file used as a directory");
#ifdef _WIN32
    // A device name opens the device in any folder: nothing to serve either.
    expect_plain_error(get("/js/NUL"), 403, "403 Forbidden\n", "the NUL device is not read");
    expect_plain_error(get("/js/nul"), 403, "403 Forbidden\n", "nor in lower case");
#else
    // An ordinary open of a FIFO for reading waits until a writer appears, and none ever does
    // here. A 403 therefore also shows that the request did not hang on it.
    expect_plain_error(get("/js/fifo"), 403, "403 Forbidden\n", "a FIFO is not read");
#endif
    // Wildcards, stream names and the characters Windows keeps out of names
    // find nothing anywhere (on Windows they would otherwise match or open
    // app.js itself).
    for (const char* target : {"/js/*.js", "/js/app.j%3F", "/js/app.js::$DATA", "/js/app.js:x", "/js/%22app.js%22",
                               "/js/a%3Cb%3E", "/js/app%7C.js"})
        expect_plain_error(get(target), 404, "404 page not found\n", target);
    // HEAD still learns the length of the error text.
    web::Request req = support::make_request("HEAD", "/js/missing.js");
    // Run directly, once, so this answer does not go through the preparation in get().
    ParsedResponse r = support::run(req, serve_js);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 404);
    // "404 page not found" is 18 characters, and the newline makes 19.
    EXPECT_EQ(r.header("Content-Length"), "19");
}

#ifdef _WIN32
// Windows' own refusals: an access-control entry that denies reading, and a
// file another program holds open without sharing it.
TEST_P(FileServer, UnreadableFileIsForbidden) {
    ASSERT_EQ(support::denyReading("js/locked.txt"), "");
    if (support::runningUnderWine() && std::ifstream("js/locked.txt"))
        GTEST_SKIP() << support::wineVersion()
                     << ": a deny entry in a file's access-control list does not stop reading it";
    expect_plain_error(get("/js/locked.txt"), 403, "403 Forbidden\n", "reading denied to Everyone");
}

TEST_P(FileServer, FileHeldWithoutSharingIsForbidden) {
    {
        // The handle lives only as long as the inner block, so the request inside meets a held
        // file and the one after the block meets a free one.
        support::ExclusiveHandle held("js/locked.txt");
        ASSERT_EQ(held.error(), "");
        expect_plain_error(get("/js/locked.txt"), 403, "403 Forbidden\n", "held without sharing");
    }
    // Let go of, it is served again.
    ParsedResponse r = get("/js/locked.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "locked\n");
}
#else
// Root reads every file whatever its mode, so the request runs in a child
// that has given up root first.
TEST_P(FileServer, UnreadableFileIsForbidden) {
    ASSERT_EQ(support::denyReading("js/locked.txt"), "");
    const support::ForkedChild child = support::forkWithPipe();
    // The child only writes bytes into the pipe. A gtest assertion failing in it would be recorded
    // in the child's own memory and lost, so the parent does the checking.
    if (child.pid == 0) {
        std::string out;
        // The order is needed: supplementary groups and the group id can be changed only while
        // still root, so setuid comes last. The first call that fails stops the chain. A process
        // that is not root has nothing to give up and goes straight to the request.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            out = "cannot drop root";
        } else {
            web::Request req = support::make_request("GET", "/js/locked.txt");
            out = support::capture(req, serve_js);
        }
        // The child then leaves through _exit, which skips destructors and exit handlers. An
        // ordinary return would run the fixture's cleanup in both processes and go on with the
        // remaining tests in the child.
        support::writeAll(child.pipe, out);
        ::_exit(0);
    }
    // Read to the end before waiting. A child whose output filled the pipe would block in its
    // write, and a parent already in waitpid would then wait for ever.
    const std::string wire = support::readToEnd(child.pipe);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // A crash in the child, such as an exception escaping the handler, is caught here and not
    // mistaken for an odd response.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (wire == "cannot drop root") GTEST_SKIP() << "setuid is not allowed here";
    ParsedResponse r = support::parse_response(wire);
    ASSERT_TRUE(r.ok()) << r.error << "\n" << wire;
    expect_plain_error(r, 403, "403 Forbidden\n", "mode 000");
}
#endif

// A client gone part-way through a long file: the drain that reports it gone
// also cuts the file short, so a server that read on would meet the shorter
// file and abandon the request. It stops instead, after the one piece.
TEST_P(FileServer, APeerGoneMidFileStopsTheReading) {
    const std::string big = big_content();
    web::Request req = support::make_request("GET", "/js/big.bin");
    std::string wire;
    int drains = 0;
    // Writes are accepted without complaint, so the drain below is the only sign the server gets
    // that the client has gone. The collected bytes are what the client would have received.
    web::ResponseWriter w(req, [&](std::string_view b) {
        wire.append(b);
        return true;
    });
    // Waiting for the drain is the point where a sender learns whether to continue, and false
    // means the client is gone. Cutting the file to 10 bytes turns a further read into a visible
    // failure.
    w.set_drain([&]() -> boost::asio::awaitable<bool> {
        ++drains;
        fs::resize_file("js/big.bin", 10);
        co_return false;
    });
    // Called without get(), because the test needs its own writer with a drain. An exception here
    // would mean that the server had read on into the shortened file.
    EXPECT_NO_THROW(support::runOnLoop(web::serve_files(w, req, "js", "/js/", memory_)));
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(drains, 1);
    const ParsedResponse r = support::parse_response(wire);
    EXPECT_EQ(r.status, 200);
    // The head was sent before the loss was noticed, so it promises all 307207 bytes. The parser
    // therefore reports the shorter body as incomplete.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(r.incomplete) << r;
    EXPECT_GT(r.body.size(), 0u);
    EXPECT_LT(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big.substr(0, r.body.size())) << "the piece sent is not the file's start";
}

// ---- conditional requests ---------------------------------------------------------

TEST_P(FileServer, LastModifiedAndIfModifiedSince) {
    // The file is really half a second newer than this. Compared with the fraction kept, it would
    // count as modified since its own Last-Modified, and "same second" below would get 200 in
    // place of 304.
    const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
    ParsedResponse r = get("/js/digits.txt");
    EXPECT_EQ(r.header("Last-Modified"), lm);

    // Each row is a set of preconditions with its answer: 304 where the client's copy is still
    // good, 412 where a required condition fails, 200 where the file is sent in full. Entity tags
    // in quotes never match, so they fail If-Match and let If-None-Match through.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* what;
    } cases[] = {
        {{{"If-Modified-Since", lm}}, 304, "same second"},
        {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:21 GMT"}}, 304, "later"},
        {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "RFC 850 form"},
        {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "asctime form"},
        {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "earlier"},
        {{{"If-Modified-Since", "yesterday"}}, 200, "unreadable date is ignored"},
        {{{"If-Modified-Since", lm}, {"If-None-Match", "\"some-tag\""}}, 200, "If-None-Match takes over"},
        {{{"If-None-Match", "*"}}, 304, "If-None-Match * on an existing file"},
        {{{"If-None-Match", "\"a\", \"b\""}}, 200, "no tag of ours can match"},
        {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "modified since"},
        {{{"If-Unmodified-Since", lm}}, 200, "not modified since"},
        {{{"If-Match", "*"}}, 200, "If-Match *"},
        {{{"If-Match", "\"abc\""}}, 412, "If-Match with a tag"},
        {{{"If-Match", "*"}, {"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
         200,
         "If-Match decides before If-Unmodified-Since"},
    };
    for (const auto& c : cases) {
        ParsedResponse a = get("/js/digits.txt", c.headers);
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.status == 304) {
            EXPECT_EQ(a.body, "") << c.what;
            // A 304 has no body, so the headers describing one are left out, while the date that
            // let the client keep its copy is repeated.
            EXPECT_FALSE(a.headers.has("Content-Type")) << c.what;
            EXPECT_FALSE(a.headers.has("Content-Length")) << c.what;
            EXPECT_EQ(a.header("Last-Modified"), lm) << c.what;
        } else if (c.status == 200) {
            EXPECT_EQ(a.body, kDigits) << c.what;
        }
    }
    // A method other than GET or HEAD: If-None-Match * fails the precondition,
    // and If-Modified-Since does not apply.
    EXPECT_EQ(get("/js/digits.txt", {{"If-None-Match", "*"}}, "POST").status, 412);
    // The same date gets a 304 for GET, so it is the method alone that makes the difference.
    EXPECT_EQ(get("/js/digits.txt", {{"If-Modified-Since", lm}}, "POST").status, 200);
    // A listing answers If-Modified-Since too.
    EXPECT_EQ(get("/js/noindex/", {{"If-Modified-Since", lm}}).status, 304);
}

TEST_P(FileServer, NoTimeMeansNoLastModified) {
    // Taken as a real date, 1970 would be older than the 2023 date sent here and the answer would
    // be 304. Getting 200 shows that a file with no time is not compared at all.
    ParsedResponse r = get("/js/empty.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.has("Last-Modified"));
}

// ---- byte ranges --------------------------------------------------------------------

TEST_P(FileServer, SingleRanges) {
    // Both ends of a range count, so 2-5 is four bytes. A suffix counts from the end: -3 of 20
    // bytes starts at 20 - 3 = 17. Ends past the file are cut to 19, and so is one too large for a
    // 64-bit number. "-50" covers the whole file and is still answered as a range, with 206.
    struct Case {
        std::string range, body, content_range;
    } cases[] = {
        {"bytes=2-5", "2345", "bytes 2-5/20"},
        {"bytes=0-0", "0", "bytes 0-0/20"},
        {"bytes=15-", "fghij", "bytes 15-19/20"},
        {"bytes=-3", "hij", "bytes 17-19/20"},
        {"bytes=-50", kDigits, "bytes 0-19/20"},
        {"bytes=18-100", "ij", "bytes 18-19/20"},
        {"bytes= 3 - 4 ", "34", "bytes 3-4/20"},
        {"bytes=0-1, 50-60", "01", "bytes 0-1/20"},  // the unsatisfiable one is dropped
        {"bytes=19-99999999999999999999999", "j", "bytes 19-19/20"},
    };
    for (const auto& c : cases) {
        ParsedResponse r = get("/js/digits.txt", {{"Range", c.range}});
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
        // The length is that of the piece sent. The size of the whole file appears only after the
        // slash in Content-Range.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << c.range;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.range;
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.range;
    }
}

TEST_P(FileServer, RangeAcrossReadPieces) {
    const std::string big = big_content();
    // Starts 6 bytes before the 64 KiB mark at 65536 and runs past 131072 and 196608, so an error
    // at any of these joins would show. The length is 200000 - 65530 + 1 = 134471 bytes.
    ParsedResponse r = get("/js/big.bin", {{"Range", "bytes=65530-200000"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Range"), "bytes 65530-200000/" + std::to_string(big.size()));
    EXPECT_TRUE(r.body == big.substr(65530, 200000 - 65530 + 1));
}

// One piece of a multipart answer: its own header lines, and the bytes between the blank line and
// the next boundary.
struct Part {
    web::Fields headers;
    std::string body;
};

// Reads a multipart/byteranges body; adds a test failure for any deviation.
std::vector<Part> parse_multipart(const std::string& body, const std::string& boundary) {
    // On a deviation the parts finished so far are returned, so the callers check the count before
    // they index into the result.
    std::vector<Part> parts;
    const std::string delim = "--" + boundary;
    size_t pos = 0;
    // The boundary must be the very first thing in the body. The two extra bytes compared are the
    // line end after it.
    if (body.compare(0, delim.size() + 2, delim + "\r\n") != 0) {
        ADD_FAILURE() << "body does not open with the boundary";
        return parts;
    }
    pos = delim.size() + 2;
    for (;;) {
        Part p;
        // Reads header lines until an empty one, which ends the header and leaves pos at the first
        // byte of the part's body.
        for (;;) {
            size_t eol = body.find("\r\n", pos);
            if (eol == std::string::npos) {
                ADD_FAILURE() << "part header not terminated";
                return parts;
            }
            std::string line = body.substr(pos, eol - pos);
            pos = eol + 2;
            if (line.empty()) break;
            size_t colon = line.find(": ");
            if (colon == std::string::npos) {
                ADD_FAILURE() << "bad part header: " << line;
                return parts;
            }
            p.headers.add(line.substr(0, colon), line.substr(colon + 2));
        }
        // The line end before a boundary belongs to the boundary and not to the data, so it is
        // part of what is searched for and is left out of the body. For "01\r\n--" followed by the
        // boundary, the body is "01".
        size_t next = body.find("\r\n" + delim, pos);
        if (next == std::string::npos) {
            ADD_FAILURE() << "part not closed";
            return parts;
        }
        p.body = body.substr(pos, next - pos);
        parts.push_back(std::move(p));
        pos = next + 2 + delim.size();
        // Two dashes right after the boundary mark the last one. The body has to end there, with
        // no text after it.
        if (body.compare(pos, 4, "--\r\n") == 0) {
            EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing boundary";
            return parts;
        }
        if (body.compare(pos, 2, "\r\n") != 0) {
            ADD_FAILURE() << "boundary not followed by CRLF";
            return parts;
        }
        // Steps over the line end, so that the next round starts at the first header line of the
        // following part.
        pos += 2;
    }
}

TEST_P(FileServer, SeveralRangesAreMultipart) {
    // The three ranges take 2 + 3 + 2 = 7 bytes, less than the 20 in the file, so they are worth
    // sending as parts. The uneven spaces after the commas are allowed.
    ParsedResponse r = get("/js/digits.txt", {{"Range", "bytes=0-1, 5-7,-2"}});
    ASSERT_EQ(r.status, 206);
    const std::string ct = r.header("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
    const std::string boundary = ct.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);
    // With several ranges no single Content-Range fits the response, so each part carries its own.
    EXPECT_FALSE(r.headers.has("Content-Range"));
    // Content-Length was exact: the parser took exactly that many bytes and none were left.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    std::vector<Part> parts = parse_multipart(r.body, boundary);
    // Fatal, because the loop below uses the part's index in arrays of three.
    ASSERT_EQ(parts.size(), 3u);
    const char* want_body[] = {"01", "567", "ij"};
    // Parts come in the order requested, and the suffix -2 is reported as the real offsets 18-19.
    const char* want_range[] = {"bytes 0-1/20", "bytes 5-7/20", "bytes 18-19/20"};
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].body, want_body[i]) << i;
        // Fatal, since the next line dereferences the pointer.
        ASSERT_NE(parts[i].headers.get("Content-Range"), nullptr) << i;
        EXPECT_EQ(*parts[i].headers.get("Content-Range"), want_range[i]) << i;
        ASSERT_NE(parts[i].headers.get("Content-Type"), nullptr) << i;
        EXPECT_EQ(*parts[i].headers.get("Content-Type"), "text/plain; charset=utf-8") << i;
    }

    // A fresh boundary each time.
    ParsedResponse again = get("/js/digits.txt", {{"Range", "bytes=0-1, 5-7"}});
    // The request differs from the first, but a boundary that was fixed, or kept with the
    // remembered file, would still come out equal here.
    EXPECT_NE(again.header("Content-Type"), ct);

    // Large parts through the streaming path.
    const std::string big = big_content();
    // The parts are 70001 and 207207 bytes, each more than 64 KiB. Together they make 277208,
    // still under the file's 307207, so they are sent as parts and not replaced by the whole file.
    r = get("/js/big.bin", {{"Range", "bytes=0-70000,100000-"}});
    ASSERT_EQ(r.status, 206);
    parts = parse_multipart(r.body, r.header("Content-Type").substr(prefix.size()));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].body == big.substr(0, 70001));
    EXPECT_TRUE(parts[1].body == big.substr(100000));
}

TEST_P(FileServer, UnsatisfiableAndMalformedRanges) {
    // Unsatisfiable means well formed but without a single byte to give: the last offset is 19, so
    // 20- starts too late, and -0 asks for nothing. In a list, one good range would be enough to
    // avoid this, but one malformed entry spoils the rest, as in "0-1,x".
    struct Case {
        std::string range;
        bool unsatisfiable;  // else malformed
    } cases[] = {
        {"bytes=20-", true},  {"bytes=100-200", true}, {"bytes=-0", true},    {"bytes=20-30, 40-", true},
        {"bytes=abc", false}, {"bytes=5-2", false},    {"items=0-1", false},  {"bytes=1", false},
        {"bytes=", false},    {"bytes=-", false},      {"bytes=+1-2", false}, {"bytes=0-1,x", false},
    };
    for (const auto& c : cases) {
        ParsedResponse r = get("/js/digits.txt", {{"Range", c.range}});
        EXPECT_EQ(r.status, 416) << c.range;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.range;
        EXPECT_FALSE(r.body.empty()) << c.range;
        // The refusal must not carry the start of the file along with the error text.
        EXPECT_EQ(r.body.find("0123"), std::string::npos) << c.range;
        if (c.unsatisfiable) {
            // The star stands in for a range, and the number tells the client the size, so it can
            // ask again within bounds. A header that could not be read gets no such hint.
            EXPECT_EQ(r.header("Content-Range"), "bytes */20") << c.range;
        } else {
            EXPECT_FALSE(r.headers.has("Content-Range")) << c.range;
        }
    }
    // An empty file has no satisfiable range at all.
    ParsedResponse r = get("/js/empty.txt", {{"Range", "bytes=0-"}});
    EXPECT_EQ(r.status, 416);
    // Even 0- starts at the end of a file of size 0, and the reported size is 0.
    EXPECT_EQ(r.header("Content-Range"), "bytes */0");
}

TEST_P(FileServer, RangesBeyondTheFileSizeGetTheWholeFile) {
    // The ranges overlap and add up to 16 + 15 = 31 bytes, more than the 20 of the file. Sending
    // it whole is cheaper, and it keeps a client from multiplying the output with overlapping
    // ranges.
    ParsedResponse r = get("/js/digits.txt", {{"Range", "bytes=0-15, 5-19"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDigits);
    EXPECT_FALSE(r.headers.has("Content-Range"));
}

TEST_P(FileServer, IfRange) {
    const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
    EXPECT_EQ(get("/js/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", lm}}).status, 206);
    // The date must be equal, not merely recent enough: one second later already fails here,
    // though If-Modified-Since accepts it. A condition that fails does not give an error but the
    // whole file with 200.
    ParsedResponse r = get("/js/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDigits);
    EXPECT_EQ(get("/js/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}).status, 200);
    EXPECT_EQ(get("/js/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "garbage"}}).status, 200);
    // A failed If-Range also drops a malformed Range rather than refusing it.
    EXPECT_EQ(get("/js/digits.txt", {{"Range", "bytes=x"}, {"If-Range", "\"etag\""}}).status, 200);
}

TEST_P(FileServer, RangeIsIgnoredForOtherMethods) {
    // The method is otherwise served as a GET would be, with the full body.
    ParsedResponse r = get("/js/digits.txt", {{"Range", "bytes=0-1"}}, "POST");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDigits);
}

// ---- nothing outside the directory ------------------------------------------------------

TEST_P(FileServer, NothingOutsideTheDirectoryIsServed) {
    // Most of these try to climb out of js by another spelling of "..", a separator or a NUL;
    // others name an absolute path or a drive. Escapes are decoded once, so %252e becomes the
    // literal text %2e and not a dot.
    const char* targets[] = {
        "/js/../secret.txt",
        "/js/%2e%2e/secret.txt",
        "/js/%2E%2E/secret.txt",
        "/js/.%2e/secret.txt",
        "/js/%2e%2e%2fsecret.txt",
        "/js/..%2fsecret.txt",
        "/js/..%2f..%2f..%2fetc%2fpasswd",
        "/js/%252e%252e%252fsecret.txt",  // double-encoded: a name with '%' in it
        "/js/%252e%252e/secret.txt",
        "/js/..%5csecret.txt",  // backslash (a file of that name exists)
        "/js/%5c..%5csecret.txt",
        "/js/%5csecret.txt",
        "/js/app.js%00",  // NUL
        "/js/%00../secret.txt",
        "/js/app.js%00.png",
        "/js//../secret.txt",
        "/js//etc/passwd",  // an absolute path after the prefix
        "/js///etc/passwd",
        "/js/noindex/../../secret.txt",
        "/js/noindex/../../../../../../etc/passwd",
        "/js/..;/secret.txt",
        "/js/./../secret.txt",
        // Names Windows would trim or take apart, on every system.
        "/js/.../secret.txt",
        "/js/..%2e/secret.txt",
        "/js/..%20/secret.txt",
        "/js/noindex/..%20/..%20/secret.txt",
        "/js/...%20/secret.txt",
        "/js/..%3a/secret.txt",
        "/js/c:/secret.txt",
    };
    for (const char* t : targets) {
        ParsedResponse r = get(t);
        // The answer is the same as for a file that does not exist, so it does not tell whether
        // the target hit something real.
        EXPECT_EQ(r.status, 404) << t;
        EXPECT_EQ(r.body, "404 page not found\n") << t;
    }
}

// "/js/noindex/../app.js" comes down to /js/app.js and is answered at once with 200, not with a
// redirect to the shorter address.
TEST_P(FileServer, CleaningStaysInsideTheDirectory) {
    // Dot segments and doubled slashes that stay inside are resolved, not refused.
    for (const char* target : {"/js/noindex/../app.js", "/js/noindex/%2e%2e/app.js", "/js//app.js"}) {
        ParsedResponse r = get(target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, kAppJs) << target;
    }
}

TEST_P(FileServer, RefusesPathsOutsideThePrefix) {
    // Only the decoded path counts; a raw path that looks right does not.
    web::Request req = support::make_request("GET", "/js/app.js");
    // Replaces only the decoded path and leaves the target as it was, a pairing that get() cannot
    // produce because it builds both from one string.
    req.path = "/secret.txt";
    ParsedResponse r = support::run(req, serve_js);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);

    // Without its final slash the path does not start with "/js/", so it lies outside the prefix.
    // The handler does not redirect it to the folder.
    req = support::make_request("GET", "/js");
    r = support::run(req, serve_js);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 404);
}

// ---- dates ----------------------------------------------------------------------------

TEST(HttpDate, ParsesTheThreeForms) {
    // Wanted values are seconds since 1970. The first three rows are one moment in three
    // notations. The year 2048 lies beyond what a signed 32-bit count can hold, and 29 February
    // exists in 2000 but not in 1900. 6 November 2068 is a Tuesday, yet the row calling it Sunday
    // is accepted: the day's name need not fit the date.
    struct Case {
        const char* text;
        long long want;  // -1: refused
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
        {"Wed, 01 Jan 2048 00:00:00 GMT", 2461449600},
        {"Sunday, 06-Nov-68 08:49:37 GMT", 3119417377},  // two-digit years below 69 are 20xx
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
        {"Sun, 31 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 29 Feb 1900 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},
        {"", -1},
        {"1994-11-06T08:49:37Z", -1},
    };
    for (const auto& c : cases) {
        auto got = web::parse_http_date(c.text);
        if (c.want < 0) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            // A refused date turns into -1 and fails the comparison, where reading an empty
            // optional would be undefined. The 1970 row wants 0, so zero must count as a date and
            // not as a refusal.
            EXPECT_EQ(got.value_or(-1), c.want) << c.text;
        }
    }
}

}  // namespace
