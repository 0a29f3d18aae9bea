// The request reader on its own: bytes in, a request or a rejection out.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "support/case_names.h"
#include "web/request_reader.h"

using web::RequestReader;
using Step = RequestReader::Step;

namespace {

// Starts the next request with these bytes arrived, and reads it past its
// head: where a whole request ends.
Step start_with(RequestReader& reader, std::string_view bytes) {
    reader.start("127.0.0.1:1");
    std::memcpy(reader.prepare(bytes.size()), bytes.data(), bytes.size());
    reader.commit(bytes.size());
    Step s = reader.advance();
    while (s == Step::head) s = reader.advance();
    return s;
}

struct Case {
    const char* name;
    std::string bytes;
    Step step;
    int status;  // for rejections
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << ": " << support::printable(c.bytes, 60);
    if (c.step == Step::rejected) *os << " -> rejected with " << c.status;
}

class ReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTable, EndsAtTheExpectedStep) {
    const Case& c = GetParam();
    RequestReader reader;
    Step s = web::read_request_from_bytes(reader, c.bytes);
    EXPECT_EQ(s, c.step);
    if (c.step == Step::rejected) {
        EXPECT_EQ(reader.rejection_status(), c.status);
        std::string answer = reader.rejection_answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReaderTable,
    ::testing::Values(
        Case{"PlainGet", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", Step::done, 0},
        Case{"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", Step::done, 0},
        Case{"HeadNotFinished", "GET / HTTP/1.1\r\nHost: t\r\n", Step::need_more, 0},
        Case{"OtherVersion", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", Step::rejected, 505},
        Case{"BadVersion", "GET / HTTP/x\r\nHost: t\r\n\r\n", Step::rejected, 400},
        Case{"GzipCoding", "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", Step::rejected, 501},
        Case{"MissingHost", "GET / HTTP/1.1\r\n\r\n", Step::rejected, 400},
        Case{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Step::rejected, 400},
        Case{"LineTheParserWouldWaitOn", "GET / \r\n\r\n", Step::rejected, 400},
        Case{"BadEscapeInPath", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", Step::rejected, 400},
        // A folded line: a proxy in front that read the fold another way would
        // see other fields than we do.
        Case{"FoldedField", "GET / HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n", Step::rejected, 400},
        Case{"FoldedFieldByATab", "GET / HTTP/1.1\r\nHost: t\r\nX-A: one\r\n\ttwo\r\n\r\n", Step::rejected, 400},
        Case{"FoldedHost", "GET / HTTP/1.1\r\nHost: localhost\r\n :8082\r\n\r\n", Step::rejected, 400},
        Case{"FoldAfterTheRequestLine", "GET / HTTP/1.1\r\n Host: t\r\n\r\n", Step::rejected, 400},
        Case{"FoldWithBareLineFeeds", "GET / HTTP/1.1\nHost: t\nX-A: one\n two\n\n", Step::rejected, 400},
        Case{"BodyStartingWithASpace", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n a\n", Step::done, 0},
        Case{"HeadOverTheLimit",
             "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(web::kMaxHeaderBytes, 'a') + "\r\n\r\n", Step::rejected,
             431}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(RequestReader, AFieldValueBeyond64KiBIsKept) {
    RequestReader reader;
    ASSERT_EQ(web::read_request_from_bytes(
                  reader, "GET / HTTP/1.1\r\nHost: t\r\nBig: " + std::string(200000, 'v') + "\r\n\r\n"),
              Step::done);
    ASSERT_NE(reader.request().headers.get("Big"), nullptr);
    EXPECT_EQ(reader.request().headers.get("Big")->size(), 200000u);
}

TEST(RequestReader, BodiesWithinTheLimitAreReadAndLargerOnesDropped) {
    RequestReader reader;
    ASSERT_EQ(web::read_request_from_bytes(reader, "POST /x?q=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\na=b"),
              Step::done);
    EXPECT_EQ(reader.request().body, "a=b");
    EXPECT_TRUE(reader.request().body_complete);
    EXPECT_FALSE(reader.close_after());

    RequestReader big;
    ASSERT_EQ(web::read_request_from_bytes(big, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10485761\r\n\r\nabc"),
              Step::done);
    EXPECT_FALSE(big.request().body_complete);
    EXPECT_TRUE(big.request().body.empty());
    EXPECT_TRUE(big.close_after());
    EXPECT_FALSE(big.request().body_cut_short) << "judged by its size, not cut short";

    RequestReader cut;  // the peer stops in the middle of the body
    ASSERT_EQ(web::read_request_from_bytes(cut, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"),
              Step::done);
    EXPECT_FALSE(cut.request().body_complete);
    EXPECT_TRUE(cut.request().body_cut_short);
    EXPECT_TRUE(cut.close_after());
    EXPECT_FALSE(reader.request().body_cut_short);
}

// A body that did not arrive whole is marked so, whatever its framing; one
// over the form limit is not (the form then uses the query alone).
TEST(RequestReader, ABodyThatDidNotArriveWholeIsMarkedCutShort) {
    const std::string chunked = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* name;
        std::string bytes;
        bool cut_short;
    } cases[] = {
        {"length 100, 20 bytes", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(20, 'a'),
         true},
        {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", true},
        {"chunk longer than sent", chunked + "10\r\nabc", true},
        {"no last chunk", chunked + "3\r\nabc\r\n", true},
        {"chunk without its line end", chunked + "3\r\nabcde\r\n0\r\n\r\n", true},
        {"whole chunked", chunked + "3\r\na=b\r\n0\r\n\r\n", false},
        {"chunks over the form limit", chunked + "A00001\r\n" + std::string(0xA00001, 'a') + "\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        RequestReader reader;
        ASSERT_EQ(web::read_request_from_bytes(reader, c.bytes), Step::done) << c.name;
        EXPECT_EQ(reader.request().body_cut_short, c.cut_short) << c.name;
        EXPECT_EQ(reader.request().body_complete, !c.cut_short && std::string(c.name) == "whole chunked") << c.name;
    }
}

TEST(RequestReader, ExpectContinueStopsAtTheHead) {
    RequestReader reader;
    reader.start("127.0.0.1:1");
    std::string head = "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    std::memcpy(reader.prepare(head.size()), head.data(), head.size());
    reader.commit(head.size());
    ASSERT_EQ(reader.advance(), Step::head);
    EXPECT_TRUE(reader.wants_continue());
    EXPECT_EQ(reader.advance(), Step::need_more);
    std::memcpy(reader.prepare(2), "ok", 2);
    reader.commit(2);
    ASSERT_EQ(reader.advance(), Step::done);
    EXPECT_EQ(reader.request().body, "ok");
}

TEST(RequestReader, PipelinedRequestsAreReadOneAfterAnother) {
    RequestReader reader;
    std::string two = "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n";
    reader.start("127.0.0.1:1");
    std::memcpy(reader.prepare(two.size()), two.data(), two.size());
    reader.commit(two.size());
    ASSERT_EQ(reader.advance(), Step::done);
    EXPECT_EQ(reader.request().path, "/a");
    reader.start("127.0.0.1:1");
    ASSERT_EQ(reader.advance(), Step::done);
    EXPECT_EQ(reader.request().path, "/b");
    EXPECT_EQ(reader.buffered(), 0u);
}

// Requests one after another on one connection: nothing of the one before
// shows in the next, not its fields, query, body, method or version, short
// or long.
TEST(RequestReader, ARequestKeepsNothingOfTheOneBefore) {
    RequestReader reader;
    const std::string long_value(300, 'v');
    const std::string requests[] = {
        "POST /a/long/path/to/something.js?x=1&y=2 HTTP/1.1\r\nHost: first\r\nX-One: 1\r\nCookie: " + long_value +
            "\r\nContent-Length: 4\r\n\r\nbody",
        "GET / HTTP/1.0\r\nHost: second\r\n\r\n",
        "GET /js/app.js HTTP/1.1\r\nHost: third\r\nX-Two: 2\r\n\r\n",
    };
    std::string all;
    for (const auto& r : requests) all += r;
    ASSERT_EQ(start_with(reader, all), Step::done);
    EXPECT_EQ(reader.request().body, "body");
    EXPECT_EQ(reader.request().raw_query, "x=1&y=2");
    EXPECT_EQ(*reader.request().headers.get("Cookie"), long_value);

    reader.start("127.0.0.1:2");
    ASSERT_EQ(reader.advance(), Step::done);
    const web::Request& second = reader.request();
    EXPECT_EQ(second.method, "GET");
    EXPECT_EQ(second.target, "/");
    EXPECT_EQ(second.path, "/");
    EXPECT_EQ(second.raw_path, "/");
    EXPECT_EQ(second.raw_query, "");
    EXPECT_EQ(second.version, 10);
    EXPECT_EQ(second.body, "");
    EXPECT_EQ(second.remote_addr, "127.0.0.1:2");
    ASSERT_EQ(second.headers.items.size(), 1u);
    EXPECT_EQ(*second.headers.get("Host"), "second");

    reader.start("127.0.0.1:3");
    ASSERT_EQ(reader.advance(), Step::done);
    const web::Request& third = reader.request();
    EXPECT_EQ(third.path, "/js/app.js");
    EXPECT_EQ(third.version, 11);
    ASSERT_EQ(third.headers.items.size(), 2u);
    EXPECT_EQ(*third.headers.get("Host"), "third");
    EXPECT_EQ(*third.headers.get("X-Two"), "2");
    EXPECT_FALSE(third.headers.has("X-One"));
    EXPECT_FALSE(third.headers.has("Cookie"));
}

TEST(RequestReader, Http10WithATransferCodingClosesAfterTheAnswer) {
    RequestReader reader;
    ASSERT_EQ(web::read_request_from_bytes(reader, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
              Step::done);
    EXPECT_TRUE(reader.close_after());
}

}  // namespace

namespace {

TEST(RequestReader, AChunkLineThatNeverEndsDropsTheBodyInsteadOfGrowing) {
    for (const std::string& start : {"1;" + std::string(70000, 'a'), "0\r\nX-Trailer: " + std::string(70000, 'a')}) {
        web::RequestReader reader;
        reader.start("127.0.0.1:1");
        const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + start;
        std::memcpy(reader.prepare(head.size()), head.data(), head.size());
        reader.commit(head.size());
        Step s = reader.advance();
        while (s == Step::head) s = reader.advance();
        EXPECT_EQ(s, Step::done);
        EXPECT_FALSE(reader.request().body_complete);
        EXPECT_TRUE(reader.close_after());
    }
}

TEST(RequestReader, LineEndsAfterAPostBodyAreSkipped) {
    web::RequestReader reader;
    const std::string two =
        "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(start_with(reader, two), Step::done);
    reader.start("127.0.0.1:1");
    ASSERT_EQ(reader.advance(), Step::done);
    EXPECT_EQ(reader.request().path, "/b");
}

}  // namespace

namespace {

// The bytes offered n at a time, as a client that trickles its head sends them.
Step in_pieces(RequestReader& reader, std::string_view bytes, size_t n) {
    reader.start("127.0.0.1:1");
    Step s = Step::need_more;
    for (size_t at = 0; at < bytes.size(); at += n) {
        const size_t k = std::min(n, bytes.size() - at);
        std::memcpy(reader.prepare(k), bytes.data() + at, k);
        reader.commit(k);
        s = reader.advance();
        while (s == Step::head) s = reader.advance();
        if (s != Step::need_more) return s;
    }
    return s;
}

TEST(RequestReader, AFoldIsFoundWhereverTheReadsSplitItAndNothingAfterTheHeadIsOne) {
    for (size_t n = 1; n <= 4; ++n) {
        RequestReader folded;
        EXPECT_EQ(in_pieces(folded, "GET / HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\nX-B: b\r\n\r\n", n),
                  Step::rejected)
            << n;
        EXPECT_EQ(folded.rejection_status(), 400) << n;
        RequestReader plain;
        EXPECT_EQ(in_pieces(plain, "POST / HTTP/1.1\r\nHost: t\r\nX-A: one\r\nContent-Length: 2\r\n\r\n\t ", n),
                  Step::done)
            << n;
        EXPECT_EQ(plain.request().body, "\t ") << n;
        // A version judged once its line is in, with a space after the blank line.
        RequestReader other;
        EXPECT_EQ(in_pieces(other, "GET / HTTP/2.0\r\nHost: t\r\n\r\n / HT", n), Step::rejected) << n;
        EXPECT_EQ(other.rejection_status(), 505) << n;
    }
}

}  // namespace
