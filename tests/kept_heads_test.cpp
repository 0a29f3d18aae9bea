// The header blocks kept for answers from memory: an answer made from one is
// the answer made in full, byte for byte, whatever the request's version and
// closing and whatever fields its handler set; its Date follows the clock;
// and a block is never used for another file, another handler's fields or a
// file let go of.
#include "web/kept_heads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_info.h"
#include "support/file_setup.h"
#include "support/files.h"
#include "support/http_capture.h"
#include "support/run_on_loop.h"
#include "web/file_memory.h"
#include "web/file_server.h"
#include "web/http_time.h"

namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kDateLine = "\r\nDate: ";

std::string date_of(const std::string& wire) {
    const std::size_t at = wire.find(kDateLine);
    return at == std::string::npos ? "" : wire.substr(at + kDateLine.size(), 29);
}

std::string with_date(std::string wire, const std::string& date) {
    const std::size_t at = wire.find(kDateLine);
    if (at != std::string::npos) wire.replace(at + kDateLine.size(), 29, date);
    return wire;
}

class KeptHeadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::file_info(".").has_identity)
            GTEST_SKIP() << "Windows gives no file identity in one look, so nothing is remembered there";
        dir_.write("js/app.js", "console.log('kept');\n");
        dir_.write("js/other.js", "console.log('other');\n");
        dir_.write("js/image", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(30, '\x02'));
        dir_.write("js/empty.txt", "");
        dir_.write("js/digits.txt", "0123456789");
        ASSERT_EQ(support::setModifiedTime("js/digits.txt", 1700000000, 0), "");
    }

    // A handler as the routes make them: fields of its own, then the files.
    support::AsyncHandler handler(Headers fields) {
        return [this, fields = std::move(fields)](web::ResponseWriter& w, const web::Request& r) {
            for (const auto& [k, v] : fields) w.header().set(k, v);
            return web::serve_files(w, r, "js", "/js/", memory_);
        };
    }

    std::string answer(const web::Request& req, const support::AsyncHandler& h) {
        return support::capture_as_connection(req, h);
    }
    // The answer as a connection sends it, and whether the connection closes after it.
    std::pair<std::string, bool> answer_and_close(const web::Request& req, const support::AsyncHandler& h) {
        std::string wire;
        web::ResponseWriter w(req, wire);
        support::runOnLoop(h(w, req));
        w.finish();
        wire.append(w.attached());
        return {wire, w.must_close()};
    }

    web::KeptHeads& heads() { return web::KeptHeads::of_this_thread(); }

    support::TempDir dir_;
    support::ScopedChdir cd_{dir_.path()};
    web::FileMemory memory_{web::FileMemory::kBudget, std::chrono::seconds(0)};
};

// The first answer reads the file, the second comes from memory in full and
// leaves its block, the third is made from the block: the three are the
// same bytes (the Date aside, when the second moved on between them, and
// then the block's Date is the clock's).
TEST_F(KeptHeadsTest, AnAnswerFromABlockIsTheFullAnswer) {
    const Headers security = {{"Content-Security-Policy", "default-src 'self'"}, {"X-Content-Type-Options", "nosniff"}};
    // What the answer must say of the connection, whatever path made it:
    // its Connection field (none when empty) and whether it closes.
    struct Case {
        const char* what;
        std::string target;
        int version;
        Headers request_fields;
        Headers handler_fields;
        std::string connection;
        bool closes;
        bool from_block = true;
    } cases[] = {
        {"a script", "/js/app.js", 11, {}, security, "", false},
        {"a type sniffed from the bytes", "/js/image", 11, {}, security, "", false},
        {"HTTP/1.0, closed after", "/js/digits.txt", 10, {}, security, "", true},
        {"HTTP/1.0 kept alive", "/js/digits.txt", 10, {{"Connection", "keep-alive"}}, security, "keep-alive", false},
        {"the client closes", "/js/app.js", 11, {{"Connection", "close"}}, security, "close", true},
        {"the handler closes", "/js/app.js", 11, {}, {{"Connection", "close"}}, "close", true},
        {"a field with a line break, left out", "/js/app.js", 11, {}, {{"X-Bad", "a\r\nInjected: 1"}}, "", false},
        // Its header goes out only when the answer finishes, after the file
        // server is done: no block is kept for it.
        {"an empty file, not kept", "/js/empty.txt", 11, {}, security, "", false, false},
        {"a Date of the handler's own, not kept",
         "/js/other.js",
         11,
         {},
         {{"Date", "Thu, 01 Jan 2004 00:00:00 GMT"}},
         "",
         false,
         false},
    };
    // The rows share one memory, so a row's file may be in memory, with a
    // block of an earlier row's, before its first answer: the fixed values
    // above catch a block used across versions or closings.
    for (const auto& c : cases) {
        const support::AsyncHandler h = handler(c.handler_fields);
        const web::Request req = support::make_request("GET", c.target, c.request_fields, c.version);
        const auto [from_file, file_closes] = answer_and_close(req, h);
        const auto [from_memory, memory_closes] = answer_and_close(req, h);
        const unsigned long long before = heads().answered();
        const std::string before_date(web::http_date_now());
        const auto [from_block, block_closes] = answer_and_close(req, h);
        const std::string after_date(web::http_date_now());
        EXPECT_EQ(block_closes, file_closes) << c.what;
        EXPECT_EQ(block_closes, memory_closes) << c.what;
        const bool own_date = c.handler_fields.size() == 1 && c.handler_fields[0].first == "Date";
        EXPECT_EQ(heads().answered(), before + (c.from_block ? 1 : 0)) << c.what;

        const std::string date = date_of(from_block);
        EXPECT_TRUE(own_date || date == before_date || date == after_date) << c.what << ": " << date;
        EXPECT_EQ(with_date(from_file, date), from_block) << c.what;
        EXPECT_EQ(with_date(from_memory, date), from_block) << c.what;
        EXPECT_EQ(block_closes, c.closes) << c.what;
        const support::ParsedResponse r = support::parse_response(from_block);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error;
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.headers.count("Connection"), c.connection.empty() ? 0u : 1u) << c.what;
        if (!c.connection.empty()) {
            EXPECT_EQ(r.header("Connection"), c.connection) << c.what;
        }
    }
}

// A block made in an earlier second is sent with the Date of this one, and
// is otherwise the same.
TEST_F(KeptHeadsTest, TheDateFollowsTheClock) {
    const support::AsyncHandler h = handler({});
    const web::Request req = support::make_request("GET", "/js/app.js");
    (void)answer(req, h);
    const std::string full = answer(req, h);

    const platform::FileInfo info = platform::file_info("js/app.js");
    const auto entry = memory_.find(web::FileMemory::Kind::file, "js/app.js", info.identity);
    ASSERT_NE(entry, nullptr);
    for (const std::string date : {"Sat, 01 Jan 2050 00:00:01 GMT", "Sun, 02 Jan 2050 10:20:30 GMT"}) {
        std::string wire;
        web::ResponseWriter w(req, wire);
        ASSERT_TRUE(heads().answer(w, req, entry, date));
        w.finish();
        wire.append(w.attached());
        EXPECT_EQ(date_of(wire), date);
        EXPECT_EQ(wire, with_date(full, date));
    }
}

// Two handlers with fields of their own serve the same file: each answer
// carries its own handler's fields, from a block of its own.
TEST_F(KeptHeadsTest, EachHandlersFieldsHaveTheirOwnBlock) {
    const support::AsyncHandler a = handler({{"X-Route", "a"}});
    const support::AsyncHandler b = handler({{"X-Route", "b"}, {"Cache-Control", "no-store"}});
    const web::Request req = support::make_request("GET", "/js/app.js");
    const unsigned long long before = heads().answered();
    for (int i = 0; i < 4; ++i) {
        const support::ParsedResponse ra = support::parse_response(answer(req, a));
        const support::ParsedResponse rb = support::parse_response(answer(req, b));
        EXPECT_EQ(ra.header("X-Route"), "a") << i;
        EXPECT_FALSE(ra.headers.has("Cache-Control")) << i;
        EXPECT_EQ(rb.header("X-Route"), "b") << i;
        EXPECT_EQ(rb.header("Cache-Control"), "no-store") << i;
        EXPECT_EQ(ra.body, "console.log('kept');\n");
        EXPECT_EQ(rb.body, "console.log('kept');\n");
    }
    // a reads the file, b keeps its block; then a keeps its own; from then on both use theirs.
    EXPECT_EQ(heads().answered(), before + 5);
}

// A block is for its own file: another file of the same size, or a file let
// go of by the memory and read again, is answered in full.
TEST_F(KeptHeadsTest, ABlockIsNeverUsedForAnotherEntry) {
    dir_.write("js/twin.js", "console.log('twin');\n");  // the same size as app.js
    const support::AsyncHandler h = handler({});
    const web::Request app = support::make_request("GET", "/js/app.js");
    const web::Request twin = support::make_request("GET", "/js/twin.js");
    for (int i = 0; i < 3; ++i) (void)answer(app, h);
    const unsigned long long before = heads().answered();
    EXPECT_EQ(support::parse_response(answer(twin, h)).body, "console.log('twin');\n");
    EXPECT_EQ(support::parse_response(answer(twin, h)).body, "console.log('twin');\n");
    EXPECT_EQ(heads().answered(), before);

    // Let go of by a memory with room for one file only, when another is
    // kept: the block's entry is gone, and the file is read anew and
    // answered in full until a block of the new entry is kept.
    web::FileMemory small(250, std::chrono::seconds(0));
    const support::AsyncHandler by_small = [&small](web::ResponseWriter& w, const web::Request& r) {
        return web::serve_files(w, r, "js", "/js/", small);
    };
    for (int i = 0; i < 3; ++i) (void)answer(app, by_small);
    const unsigned long long kept = heads().answered();
    EXPECT_EQ(kept, before + 1);
    (void)answer(twin, by_small);  // app.js is let go of
    EXPECT_EQ(small.entries(), 1u);
    EXPECT_EQ(support::parse_response(answer(app, by_small)).body, "console.log('kept');\n");
    EXPECT_EQ(support::parse_response(answer(app, by_small)).body, "console.log('kept');\n");
    EXPECT_EQ(heads().answered(), kept);
    EXPECT_EQ(support::parse_response(answer(app, by_small)).body, "console.log('kept');\n");
    EXPECT_EQ(heads().answered(), kept + 1);
}

// Only a GET of the whole file with no condition is answered from a block;
// the rest are answered in full as ever (their answers are checked on every
// path in file_server_test.cpp).
TEST_F(KeptHeadsTest, OnlyPlainGetsAreAnsweredFromABlock) {
    const support::AsyncHandler h = handler({});
    const web::Request plain = support::make_request("GET", "/js/app.js");
    for (int i = 0; i < 2; ++i) (void)answer(plain, h);
    struct Case {
        const char* method;
        Headers fields;
        int status;
    } cases[] = {
        {"HEAD", {}, 200},
        {"GET", {{"Range", "bytes=0-3"}}, 206},
        {"GET", {{"range", "bytes=0-3"}}, 206},
        {"GET", {{"If-Modified-Since", "Sat, 01 Jan 2050 00:00:00 GMT"}}, 304},
        {"GET", {{"IF-NONE-MATCH", "*"}}, 304},
        {"GET", {{"If-Match", "\"x\""}}, 412},
        {"POST", {}, 200},
    };
    for (const auto& c : cases) {
        const unsigned long long before = heads().answered();
        const web::Request req = support::make_request(c.method, "/js/app.js", c.fields);
        const support::ParsedResponse r = support::parse_response(answer(req, h), req.is_head());
        EXPECT_EQ(r.status, c.status) << c.method << " " << (c.fields.empty() ? "" : c.fields[0].first);
        EXPECT_EQ(heads().answered(), before) << c.method << " " << (c.fields.empty() ? "" : c.fields[0].first);
    }
    EXPECT_TRUE(web::KeptHeads::plain_get(plain));
    EXPECT_FALSE(web::KeptHeads::plain_get(support::make_request("GET", "/js/app.js", {{"If-Range", "x"}})));
    EXPECT_TRUE(web::KeptHeads::plain_get(support::make_request("GET", "/js/app.js", {{"Iffy", "x"}})));
}

// A thread keeps a bounded number of blocks, however many files it serves.
TEST_F(KeptHeadsTest, TheBlocksAreBounded) {
    const support::AsyncHandler h = handler({});
    for (std::size_t i = 0; i < web::KeptHeads::kBlocks + 10; ++i) {
        const std::string name = "f" + std::to_string(i) + ".js";
        dir_.write("js/" + name, "let n = " + std::to_string(i) + ";\n");
        const web::Request req = support::make_request("GET", "/js/" + name);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(support::parse_response(answer(req, h)).body, "let n = " + std::to_string(i) + ";\n");
    }
    EXPECT_LE(heads().size(), web::KeptHeads::kBlocks);
}

}  // namespace
