// The answer writer on its own: framing, sniffing, Date, HEAD, over a sink
// that records the wire bytes.
#include <gtest/gtest.h>

#include "support/http_capture.h"
#include "support/http_response.h"
#include "support/run_on_loop.h"
#include "web/http_time.h"
#include "web/response_writer.h"

using support::parse_response;
using support::ParsedResponse;

namespace {

struct Wire {
    std::string bytes;
    int writes = 0;
};

web::Request make_request(const std::string& method, int version, const std::string& connection = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!connection.empty()) headers.emplace_back("Connection", connection);
    return support::make_request(method, "/", headers, version);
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
        ParsedResponse a = parse_response(raw);
        EXPECT_TRUE(a.ok()) << c.name << ": " << a;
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
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        const char* type;  // "" for none at all
    } cases[] = {
        {"html after white space", {"  <!DOCTYPE HTML><p>x"}, "text/html; charset=utf-8"},
        {"text", {"订单状态成功\n{}"}, "text/plain; charset=utf-8"},
        {"first bytes over several writes", {"<ht", "ml>"}, "text/html; charset=utf-8"},
        {"empty answer", {}, ""},
    };
    for (const auto& c : cases) {
        ParsedResponse a = parse_response(run(make_request("GET", 11), c.pieces));
        EXPECT_TRUE(a.ok()) << c.what << ": " << a;
        EXPECT_EQ(a.has_header("Content-Type"), *c.type != '\0') << c.what;
        EXPECT_EQ(a.header("Content-Type"), c.type) << c.what;
    }
    EXPECT_EQ(parse_response(run(make_request("GET", 11), {})).header("Content-Length"), "0");

    web::Request r = make_request("GET", 11);
    std::string raw;
    web::ResponseWriter w(r, [&](std::string_view b) {
        raw.append(b);
        return true;
    });
    w.header().set("Content-Type", "application/json");
    w.write("<html>");
    w.finish();
    ParsedResponse set = parse_response(raw);
    EXPECT_TRUE(set.ok()) << set;
    EXPECT_EQ(set.header("Content-Type"), "application/json");
}

TEST(ResponseWriter, HeadSendsHeadersOnly) {
    // The parser refuses any byte after the head of a HEAD answer.
    ParsedResponse small = parse_response(run(make_request("HEAD", 11), {"<html>x"}), true);
    EXPECT_TRUE(small.ok()) << small;
    EXPECT_EQ(small.header("Content-Length"), "7");
    EXPECT_EQ(small.header("Content-Type"), "text/html; charset=utf-8");
    ParsedResponse big = parse_response(run(make_request("HEAD", 11), {std::string(5000, 'q')}), true);
    EXPECT_TRUE(big.ok()) << big;
    EXPECT_FALSE(big.has_header("Transfer-Encoding"));
}

TEST(ResponseWriter, DeclaredLengthIsHonoured) {
    web::Request r = make_request("GET", 11);
    std::string raw;
    bool close = false;
    {
        web::ResponseWriter w(r, [&](std::string_view b) {
            raw.append(b);
            return true;
        });
        w.header().set("Content-Length", "5");
        w.write(std::string(3000, 'a'));  // never more than promised
        w.finish();
        close = w.must_close();
    }
    // Exactly five bytes of body: the parser refuses any byte beyond them.
    ParsedResponse a = parse_response(raw);
    EXPECT_TRUE(a.ok()) << a;
    EXPECT_EQ(a.body, "aaaaa");
    EXPECT_FALSE(close);

    raw.clear();
    web::ResponseWriter shortw(r, [&](std::string_view b) {
        raw.append(b);
        return true;
    });
    shortw.header().set("Content-Length", "10");
    shortw.write("abc");
    shortw.finish();
    EXPECT_TRUE(shortw.must_close());  // fewer bytes than promised: the peer must not wait
}

TEST(ResponseWriter, StatusWithoutBody) {
    web::Request r = make_request("GET", 11);
    std::string raw;
    web::ResponseWriter w(r, [&](std::string_view b) {
        raw.append(b);
        return true;
    });
    w.write_header(304);
    w.write("ignored");
    w.finish();
    ParsedResponse a = parse_response(raw);  // a 304 has no body: nothing may follow its head
    EXPECT_TRUE(a.ok()) << a;
    EXPECT_EQ(a.status, 304);
    EXPECT_FALSE(a.has_header("Content-Length"));
}

// A peer that goes away part-way through a long answer: once a drain (or
// the sink itself) reports it gone, the writer is failed, hands nothing more
// to the sink, drains no more, and the connection is to be closed.
TEST(ResponseWriter, APeerGoneMidAnswerDropsWhatFollows) {
    for (const bool sinkFails : {false, true}) {
        SCOPED_TRACE(sinkFails ? "the sink reports the peer gone" : "a drain reports the peer gone");
        web::Request r = make_request("GET", 11);
        std::string wire;
        int sinkCalls = 0, drains = 0;
        web::ResponseWriter w(r, [&](std::string_view b) {
            ++sinkCalls;
            wire.append(b);
            return !sinkFails;
        });
        w.set_drain([&]() -> boost::asio::awaitable<bool> {
            ++drains;
            co_return false;
        });
        support::runOnLoop([&]() -> boost::asio::awaitable<void> {
            w.write(std::string(5000, 'a'));  // over the buffer: the head and a first chunk leave
            EXPECT_EQ(w.failed(), sinkFails);
            co_await w.drain();
            EXPECT_TRUE(w.failed());
            const std::string sent = wire;
            const int calls = sinkCalls;
            w.write(std::string(5000, 'b'));
            co_await w.drain();
            w.finish();
            EXPECT_EQ(wire, sent) << "output after the peer was gone";
            EXPECT_EQ(sinkCalls, calls);
        });
        EXPECT_EQ(drains, sinkFails ? 0 : 1);
        EXPECT_TRUE(w.must_close());
        const ParsedResponse a = parse_response(wire);
        EXPECT_TRUE(a.incomplete) << a;  // the chunked body never got its end
        // A failing sink took the head and nothing after it.
        EXPECT_EQ(a.body, sinkFails ? "" : std::string(5000, 'a'));
    }
}

TEST(ResponseWriter, HttpDate) {
    EXPECT_EQ(web::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(web::http_date(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
}

}  // namespace

namespace {

// An answer written through a connection's kept buffers: what the writer sends.
struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> pieces;
    int version = 11;
};

void write_answer(web::ResponseWriter& w, const Answer& a) {
    for (const auto& [k, v] : a.fields) w.header().set(k, v);
    if (a.status) w.write_header(a.status);
    for (const auto& p : a.pieces) w.write(p);
    w.finish();
}

std::string without_date(std::string wire) {
    const size_t at = wire.find("\r\nDate: ");
    if (at != std::string::npos) wire.erase(at, wire.find("\r\n", at + 2) - at);
    return wire;
}

}  // namespace

// Answers one after another on one thread written into one connection's
// wire buffer (each taking the fields and body buffer the one before left)
// are byte for byte what a writer over a sink sends: nothing of an earlier
// answer's fields, body or framing is left in a later one.
TEST(ResponseWriter, ReusedBuffersLeaveNothingOfTheAnswerBefore) {
    const std::string page(2915, 'p');
    const Answer answers[] = {
        {0,
         {{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
          {"X-Extra", "one"},
          {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}},
         {"<!DOCTYPE html>", page}},
        {0, {{"Content-Type", "text/javascript; charset=utf-8"}, {"Content-Length", "5"}}, {"hello"}},
        {404, {{"X-Content-Type-Options", "nosniff"}}, {"404 page not found\n"}},
        {0, {}, {"<p>", std::string(3000, 'q')}, 10},
        {304, {{"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}}, {}},
        {0, {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}}, {std::string(5000, 'r')}},
        {0, {}, {"x"}},
    };
    std::string wire;
    for (int round = 0; round < 2; ++round) {
        for (const auto& a : answers) {
            const web::Request req = make_request("GET", a.version, a.version == 10 ? "keep-alive" : "");
            const std::string fresh =
                support::capture(req, [&a](web::ResponseWriter& w, const web::Request&) { write_answer(w, a); });
            wire.clear();
            {
                web::ResponseWriter w(req, wire);
                EXPECT_TRUE(w.header().items.empty());
                write_answer(w, a);
            }
            EXPECT_EQ(without_date(wire), without_date(fresh)) << "answer with " << a.fields.size() << " fields";
        }
    }
}

// A CR or LF anywhere in a field's name or value would start a line of its
// own on the wire: such a field is left out, whatever its length and wherever
// the break is (the scan reads eight bytes at a time, then the rest one by one).
TEST(ResponseWriter, FieldsWithALineBreakAnywhereAreLeftOut) {
    const web::Request req = make_request("GET", 11);
    for (const char brk : {'\r', '\n'}) {
        for (size_t len = 1; len <= 20; ++len) {
            for (size_t at = 0; at < len; ++at) {
                std::string bad(len, 'v');
                bad[at] = brk;
                std::string bad_name(len, 'N');
                bad_name[at] = brk;
                const ParsedResponse a = support::run(req, [&](web::ResponseWriter& w, const web::Request&) {
                    w.header().set("X-Before", std::string(len, 'b'));
                    w.header().set("X-Bad-Value", bad);
                    w.header().set(bad_name, "value");
                    w.header().set("X-After", std::string(len, 'a'));
                    w.write("ok");
                });
                const std::string where =
                    "break " + std::to_string(int(brk)) + " at " + std::to_string(at) + " of " + std::to_string(len);
                ASSERT_TRUE(a.ok()) << where << ": " << a;
                EXPECT_FALSE(a.has_header("X-Bad-Value")) << where;
                EXPECT_EQ(a.headers.items.size(), 5u) << where;  // the two good fields, Content-Type and -Length, Date
                EXPECT_EQ(a.header("X-Before"), std::string(len, 'b')) << where;
                EXPECT_EQ(a.header("X-After"), std::string(len, 'a')) << where;
                EXPECT_EQ(a.body, "ok") << where;
            }
        }
    }
}

TEST(Fields, ClearedFieldsAreGoneAndTheNextOnesWhole) {
    web::Fields f;
    f.set("Content-Security-Policy", "default-src 'self'");
    f.add("Set-Cookie", "a=1");
    f.add("Set-Cookie", "b=2");
    f.clear();
    EXPECT_TRUE(f.items.empty());
    EXPECT_FALSE(f.has("Set-Cookie"));
    f.set("X", "a much longer value than any of the ones before it had");
    f.add("Y", "");
    ASSERT_EQ(f.items.size(), 2u);
    EXPECT_EQ(*f.get("x"), "a much longer value than any of the ones before it had");
    EXPECT_EQ(*f.get("Y"), "");
    EXPECT_EQ(f.values("Set-Cookie").size(), 0u);
}

namespace {

// Bytes kept in memory (a page) written into a connection's wire buffer:
// past the buffer they leave by reference after the wire bytes, chunked on
// HTTP/1.1 and to the end of the connection on HTTP/1.0, the same answer a
// copy would give; within the buffer they go out whole with their length.
TEST(ResponseWriter, SharedBytesWithNoLengthLeaveByReference) {
    auto page = std::make_shared<const std::string>("<!DOCTYPE html>\n" + std::string(21000, 'p'));
    auto small = std::make_shared<const std::string>("<p>short</p>");
    const struct {
        const char* name;
        int version;
        std::shared_ptr<const std::string> bytes;
        std::string before;  // written first, still in the buffer
        bool by_reference, chunked;
    } cases[] = {
        {"page on 1.1", 11, page, "", true, true},
        {"page after a little on 1.1", 11, page, "<!-- -->", true, true},
        {"page on 1.0", 10, page, "", true, false},
        {"short on 1.1", 11, small, "", false, false},
    };
    for (const auto& c : cases) {
        const web::Request req = make_request("GET", c.version, c.version == 10 ? "keep-alive" : "");
        const std::string copied = support::capture(req, [&c](web::ResponseWriter& w, const web::Request&) {
            w.write(c.before);
            w.write(*c.bytes);
        });
        std::string wire;
        std::string sent;
        {
            web::ResponseWriter w(req, wire);
            w.write(c.before);
            w.write_shared(c.bytes, *c.bytes);
            w.finish();
            EXPECT_EQ(w.attached().empty(), !c.by_reference) << c.name;
            if (c.by_reference) {
                EXPECT_EQ(w.attached().data(), c.bytes->data()) << c.name << ": not a copy";
                EXPECT_LT(wire.size(), 1000u) << c.name << ": the wire buffer holds no copy";
            }
            sent = wire + std::string(w.attached()) + std::string(w.attached_tail());
        }
        // The same bytes as a copy gives (with bytes held before, the same
        // body in one more chunk).
        EXPECT_TRUE(!c.before.empty() || without_date(sent) == without_date(copied)) << c.name;
        ParsedResponse a = parse_response(sent);
        EXPECT_TRUE(a.ok()) << c.name << ": " << a;
        EXPECT_EQ(a.chunked, c.chunked) << c.name;
        EXPECT_EQ(a.body, c.before + *c.bytes) << c.name;
        EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << c.name;
    }
}

}  // namespace
