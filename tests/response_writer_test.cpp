// The answer writer on its own: framing, sniffing, Date, HEAD, over a sink
// that records the wire bytes.
#include <gtest/gtest.h>

#include "support/test_server.h"
#include "web/response_writer.h"

using testing_support::Answer;
using testing_support::parse_answer;

namespace {

struct Wire {
    std::string bytes;
    int writes = 0;
};

web::Request make_request(const std::string& method, int version, const std::string& connection = "") {
    web::Request r;
    r.method = method;
    r.version = version;
    if (!connection.empty()) r.headers.add("Connection", connection);
    return r;
}

std::string run(const web::Request& r, const std::vector<std::string>& pieces, Wire* wire = nullptr,
                bool* must_close = nullptr) {
    Wire local;
    Wire& w = wire ? *wire : local;
    web::ResponseWriter rw(r, [&w](std::string_view b) {
        w.bytes.append(b);
        ++w.writes;
        return true;
    });
    for (const auto& p : pieces) rw.write(p);
    rw.finish();
    if (must_close) *must_close = rw.must_close();
    return w.bytes;
}

TEST(ResponseWriter, FramingByAnswerSizeAndVersion) {
    struct Case {
        const char* name;
        int version;
        std::string connection;
        std::vector<std::string> pieces;
        bool want_length, want_chunked, want_close;
    } cases[] = {
        {"small 1.1", 11, "", {"hello"}, true, false, false},
        {"exactly the buffer", 11, "", {std::string(2048, 'a')}, true, false, false},
        {"one byte over", 11, "", {std::string(2049, 'a')}, false, true, false},
        {"many small pieces over", 11, "", std::vector<std::string>(300, "0123456789"), false, true, false},
        {"1.0 long closes", 10, "keep-alive", {std::string(3000, 'a')}, false, false, true},
        {"1.0 small keep-alive", 10, "keep-alive", {"x"}, true, false, false},
        {"1.0 small no keep-alive", 10, "", {"x"}, true, false, true},
        {"1.1 asked to close", 11, "close", {"x"}, true, false, true},
        {"empty", 11, "", {}, true, false, false},
    };
    for (const auto& c : cases) {
        bool close = false;
        std::string raw = run(make_request("GET", c.version, c.connection), c.pieces, nullptr, &close);
        Answer a = parse_answer(raw);
        std::string all;
        for (const auto& p : c.pieces) all += p;
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(a.has_header("Content-Length"), c.want_length) << c.name;
        if (c.want_length) {
            EXPECT_EQ(a.header("Content-Length"), std::to_string(all.size())) << c.name;
        }
        EXPECT_EQ(a.chunked, c.want_chunked) << c.name;
        EXPECT_EQ(close, c.want_close) << c.name;
        EXPECT_EQ(a.body, all) << c.name;
        EXPECT_TRUE(a.has_header("Date")) << c.name;
    }
}

TEST(ResponseWriter, SmallAnswerGoesOutInOneWrite) {
    Wire w;
    run(make_request("GET", 11), {"<html>", "<body>hi</body>"}, &w);
    EXPECT_EQ(w.writes, 1);
}

TEST(ResponseWriter, ContentTypeIsSniffedUnlessSet) {
    EXPECT_EQ(parse_answer(run(make_request("GET", 11), {"  <!DOCTYPE HTML><p>x"})).header("Content-Type"),
              "text/html; charset=utf-8");
    EXPECT_EQ(parse_answer(run(make_request("GET", 11), {"订单状态成功\n{}"})).header("Content-Type"),
              "text/plain; charset=utf-8");
    // The sniff sees the first bytes even when they arrive in several writes.
    EXPECT_EQ(parse_answer(run(make_request("GET", 11), {"<ht", "ml>"})).header("Content-Type"),
              "text/html; charset=utf-8");
    Answer empty = parse_answer(run(make_request("GET", 11), {}));
    EXPECT_FALSE(empty.has_header("Content-Type"));
    EXPECT_EQ(empty.header("Content-Length"), "0");

    web::Request r = make_request("GET", 11);
    std::string raw;
    web::ResponseWriter w(r, [&](std::string_view b) { raw.append(b); return true; });
    w.header().set("Content-Type", "application/json");
    w.write("<html>");
    w.finish();
    EXPECT_EQ(parse_answer(raw).header("Content-Type"), "application/json");
}

TEST(ResponseWriter, HeadSendsHeadersOnly) {
    std::string small = run(make_request("HEAD", 11), {"<html>x"});
    Answer a = parse_answer(small, true);
    EXPECT_EQ(a.header("Content-Length"), "7");
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(small.substr(small.find("\r\n\r\n") + 4), "");
    std::string big = run(make_request("HEAD", 11), {std::string(5000, 'q')});
    EXPECT_EQ(big.substr(big.find("\r\n\r\n") + 4), "");
    EXPECT_FALSE(parse_answer(big, true).has_header("Transfer-Encoding"));
}

TEST(ResponseWriter, DeclaredLengthIsHonoured) {
    web::Request r = make_request("GET", 11);
    std::string raw;
    bool close = false;
    {
        web::ResponseWriter w(r, [&](std::string_view b) { raw.append(b); return true; });
        w.header().set("Content-Length", "5");
        w.write(std::string(3000, 'a'));  // never more than promised
        w.finish();
        close = w.must_close();
    }
    Answer a = parse_answer(raw);
    EXPECT_EQ(a.body, "aaaaa");
    EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4 + 5);
    EXPECT_FALSE(close);

    raw.clear();
    web::ResponseWriter shortw(r, [&](std::string_view b) { raw.append(b); return true; });
    shortw.header().set("Content-Length", "10");
    shortw.write("abc");
    shortw.finish();
    EXPECT_TRUE(shortw.must_close());  // fewer bytes than promised: the peer must not wait
}

TEST(ResponseWriter, StatusWithoutBody) {
    web::Request r = make_request("GET", 11);
    std::string raw;
    web::ResponseWriter w(r, [&](std::string_view b) { raw.append(b); return true; });
    w.write_header(304);
    w.write("ignored");
    w.finish();
    Answer a = parse_answer(raw);
    EXPECT_EQ(a.status, 304);
    EXPECT_FALSE(a.has_header("Content-Length"));
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST(ResponseWriter, HttpDate) {
    EXPECT_EQ(web::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(web::http_date(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
}

}  // namespace
