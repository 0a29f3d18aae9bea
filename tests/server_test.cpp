// The listener, the route table and the answer writer, driven over a real
// loopback connection against real page and script files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/abandon.h"
#include "base/error_log.h"
#include "base/waits.h"
#include "gomod/App.h"
#include "support/capture_fd.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/sockets.h"
#include "support/test_server.h"
#include "support/this_program.h"
#include "support/wine.h"
#include "web/form.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

using namespace support;

namespace {

const char kIndex[] = "<!DOCTYPE html>\n<html><!-- hidden note --><body>index page</body></html>\n";
const char kOrder[] = "<!DOCTYPE html>\n<html><body>order page</body></html>\n";
const char kQuery[] = "<!DOCTYPE html>\n<html><body>query page</body></html>\n";
const char kVoucher[] = "<!DOCTYPE html>\n<html><body>voucher page</body></html>\n";
const char kScript[] = "function go() { return 1; }\n";

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("view/index.html", kIndex);
        dir.write("view/transferAccountOrder.html", kOrder);
        dir.write("view/transferAccountQuery.html", kQuery);
        dir.write("view/generateTransferVoucher.html", kVoucher);
        dir.write("js/app.js", kScript);
        cd = std::make_unique<ScopedChdir>(dir.path());
        server = std::make_unique<TestServer>(router);
    }
    void TearDown() override {
        server.reset();
        cd.reset();
    }
    ParsedResponse fetch(const std::string& request, bool head = false) {
        return support::fetch(server->port(), request, head);
    }

    TempDir dir;
    gomod::App app{};
    web::Router router = gomod::MakeRoutes(app);
    std::unique_ptr<ScopedChdir> cd;
    std::unique_ptr<TestServer> server;
};

TEST_F(ServerTest, RoutesEveryPathToItsPage) {
    struct Case {
        const char* path;
        const char* body_has;
    } cases[] = {
        {"/", "index page"},
        {"/favicon.ico", "index page"},
        {"/transferAccountOrder", "order page"},
        {"/transferAccountOrder/", "index page"},
        {"/TransferAccountOrder", "index page"},
        {"/transferAccountQuery", "query page"},
        {"/generateTransferVoucher", "voucher page"},
        {"/transferAccountQuery?merchantId=1", "query page"},
    };
    for (const auto& c : cases) {
        ParsedResponse a = fetch(get(c.path));
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_NE(a.body.find(c.body_has), std::string::npos) << c.path << ": " << a.body;
        EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << c.path;
        EXPECT_TRUE(a.has_header("Date")) << c.path;
    }
}

TEST_F(ServerTest, PageCommentsDoNotReachTheBrowser) {
    ParsedResponse a = fetch(get("/"));
    EXPECT_EQ(a.body.find("hidden note"), std::string::npos);
    EXPECT_EQ(a.body.find("<!--"), std::string::npos);
    EXPECT_EQ(a.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
}

TEST_F(ServerTest, RedirectsUncleanPathsKeepingTheQuery) {
    struct Case {
        const char* path;
        const char* location;
    } cases[] = {
        {"/a/../transferAccountQuery?x=1", "/transferAccountQuery?x=1"},
        {"/js", "/js/"},
        {"/js?v=2", "/js/?v=2"},
        {"//transferAccountOrder", "/transferAccountOrder"},
        {"/./js/app.js", "/js/app.js"},
        {"/js/../view/index.html", "/view/index.html"},
        {"/a%20b/..", "/"},
        {"/x/./y%20z", "/x/y%20z"},
    };
    for (const auto& c : cases) {
        ParsedResponse a = fetch(get(c.path));
        EXPECT_EQ(a.status, 301) << c.path;
        EXPECT_EQ(a.header("Location"), c.location) << c.path;
        EXPECT_NE(a.body.find(std::string("<a href=\"") + c.location + "\">Moved Permanently</a>."), std::string::npos)
            << c.path << ": " << a.body;
    }
}

TEST_F(ServerTest, RedirectOfAPostHasNoBody) {
    ParsedResponse a =
        fetch("POST /a/../transferAccountOrder HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header("Location"), "/transferAccountOrder");
    EXPECT_EQ(a.body, "");
}

TEST_F(ServerTest, ServesScriptFiles) {
    ParsedResponse a = fetch(get("/js/app.js"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(a.body, kScript);
}

TEST_F(ServerTest, MissingPageGivesTheTemplateErrorText) {
    std::filesystem::remove(dir.path() / "view/transferAccountQuery.html");
    ParsedResponse a = fetch(get("/transferAccountQuery"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "parse template error: open view/transferAccountQuery.html: no such file or directory");
}

// A page that ends inside something left open is never sent, on the index
// route or an operation's: the answer is empty, and one log line names the
// file, the line where the open construct begins, and what it is.
TEST_F(ServerTest, AnUnsafePageGivesAnEmptyAnswerAndOneLogLine) {
    const struct {
        const char* path;
        const char* file;
        const char* page;
        const char* logged;
    } cases[] = {
        {"/", "view/index.html", "<!DOCTYPE html>\n<p>shown?</p>\n<!-- never closed\n<p>swallowed</p>\n",
         "template: view/index.html:3: unterminated comment"},
        {"/transferAccountQuery", "view/transferAccountQuery.html",
         "<!DOCTYPE html>\n<script>\nvar s = 'open;\n</script>\n<form></form>\n",
         "template: view/transferAccountQuery.html:3: unterminated string in script"},
    };
    for (const auto& c : cases) {
        dir.write(c.file, c.page);
        CaptureFd err(2);
        const ParsedResponse a = fetch(get(c.path));
        const std::string log = err.finish();
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_EQ(a.header("Content-Length"), "0") << c.path;
        EXPECT_EQ(a.body, "") << c.path;
        EXPECT_FALSE(a.has_header("Content-Type")) << c.path;
        // "YYYY/MM/DD HH:MM:SS " and the reason, on one line.
        ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        ASSERT_GT(log.size(), 20u) << log;
        EXPECT_EQ(log.substr(20), std::string(c.logged) + "\n") << log;
        EXPECT_EQ(log[4], '/') << log;
        EXPECT_EQ(log[13], ':') << log;
    }
}

TEST_F(ServerTest, EditedPageIsSeenByTheNextRequest) {
    EXPECT_NE(fetch(get("/")).body.find("index page"), std::string::npos);
    dir.write("view/index.html", "<!DOCTYPE html><p>edited</p>");
    EXPECT_EQ(fetch(get("/")).body, "<!DOCTYPE html><p>edited</p>");
}

TEST_F(ServerTest, PageMethodTest) {
    // Only the exact "GET" (and HEAD) shows an operation's page; POST to "/" shows the index.
    ParsedResponse post_index =
        fetch("POST / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 3\r\n\r\na=b");
    EXPECT_NE(post_index.body.find("index page"), std::string::npos);
    CaptureFd err(2);
    for (const char* method : {"POST", "PUT", "get", "DELETE"}) {
        // The operation runs; with no key store here it is abandoned before any answer started.
        ParsedResponse a = fetch(std::string(method) +
                                 " /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(a.status, 500) << method;
        EXPECT_EQ(a.body, "500 Internal Server Error: request abandoned: the key store could not be used\n") << method;
    }
    EXPECT_NE(err.text().find("request abandoned serving 127.0.0.1:"), std::string::npos) << err.text();
    ParsedResponse options = fetch("OPTIONS /transferAccountQuery HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.header("Allow"), "GET, POST");
}

TEST_F(ServerTest, EveryAnswerOfOursForbidsFramingAndReferrers) {
    for (const char* path : {"/", "/transferAccountOrder", "/js/app.js"}) {
        ParsedResponse a = fetch(get(path));
        EXPECT_EQ(a.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'") << path;
        EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(a.header("Referrer-Policy"), "same-origin") << path;
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << path;
    }
}

TEST_F(ServerTest, OperationsRefusedFromOtherSitesNeverStart) {
    CaptureFd out(1);
    CaptureFd err(2);
    ParsedResponse a = fetch(
        "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 8\r\n\r\namount=1");
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("another origin"), std::string::npos) << a.body;
    EXPECT_EQ(out.text(), "");  // no sign string: nothing was signed or sent
    EXPECT_NE(err.text().find("operation refused for 127.0.0.1:"), std::string::npos) << err.text();
}

// Requests no browser sends, each refused before anything is signed: a
// guarded field twice, another port, an absolute target naming another
// host, HTTP/1.0 without a Host, a folded field line. The console's own
// address, with its port, still runs the operation (which fails here: no
// key store, so it is abandoned after its sign string).
TEST_F(ServerTest, RequestsThatCouldSlipPastTheGuardAreRefused) {
    const std::string port = std::to_string(server->port());
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\namount=1";
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"two Origins",
         "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://localhost:" + port +
             "\r\nOrigin: https://evil.example\r\n" + form,
         403},
        {"two Sec-Fetch-Site",
         "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: same-origin\r\n"
         "Sec-Fetch-Site: cross-site\r\n" +
             form,
         403},
        {"another port", "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:9999\r\n" + form, 403},
        {"a list after the port",
         "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:" + port + ", evil.example\r\n" + form, 403},
        {"absolute target of another host",
         "POST http://evil.example/transferAccountOrder HTTP/1.1\r\nHost: localhost\r\n" + form, 403},
        {"HTTP/1.0 without Host", "POST /transferAccountOrder HTTP/1.0\r\n" + form, 403},
        {"folded field", "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\n" + form, 400},
        {"the console's own port", "POST /transferAccountOrder HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + form,
         500},
    };
    for (const auto& c : cases) {
        CaptureFd out(1);
        CaptureFd err(2);
        ParsedResponse a = fetch(c.request);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.status == 400) {
            EXPECT_EQ(a.body, "400 Bad Request: folded header line") << c.name;
        } else if (c.status == 403) {
            EXPECT_EQ(out.text(), "") << c.name << ": nothing is signed";
        } else {
            EXPECT_NE(out.text().find("排序："), std::string::npos) << c.name << ": the operation ran";
        }
    }
}

// HEAD answers as GET does, without the body; on an operation's route it
// shows the page and never moves money (with no key store here, an operation
// would leave no answer at all).
TEST_F(ServerTest, HeadOfEveryPageHasHeadersOnly) {
    for (const char* path : {"/", "/transferAccountOrder", "/transferAccountQuery", "/generateTransferVoucher"}) {
        const ParsedResponse page = fetch(get(path));
        // The parser refuses any byte after the head of a HEAD answer.
        const ParsedResponse head =
            fetch("HEAD " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true);
        EXPECT_EQ(head.status, 200) << path;
        EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size())) << path;
    }
}

TEST_F(ServerTest, LongAnswersAreChunkedOnHttp11AndCloseDelimitedOnHttp10) {
    std::string big = "<!DOCTYPE html>\n" + std::string(5000, 'x');
    dir.write("view/index.html", big);
    ParsedResponse a11 = fetch(get("/"));
    EXPECT_TRUE(a11.chunked);
    EXPECT_FALSE(a11.has_header("Content-Length"));
    EXPECT_EQ(a11.body, big);

    ParsedResponse a10 = fetch("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(a10.close_delimited);
    EXPECT_EQ(a10.status, 200);
    EXPECT_FALSE(a10.has_header("Content-Length"));
    EXPECT_FALSE(a10.has_header("Transfer-Encoding"));
    EXPECT_EQ(a10.body, big);

    // Exactly 2,048 bytes still fit the buffer and go out with a length.
    std::string fits = "<!DOCTYPE html>\n" + std::string(2048 - 16, 'y');
    dir.write("view/index.html", fits);
    ParsedResponse a = fetch(get("/"));
    EXPECT_FALSE(a.chunked);
    EXPECT_EQ(a.header("Content-Length"), "2048");
}

TEST_F(ServerTest, PersistentConnections) {
    Connection c(server->port());
    c.send("GET /js/app.js HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");  // pipelined
    EXPECT_EQ(c.read_response().body, kScript);
    EXPECT_NE(c.read_response().body.find("index page"), std::string::npos);
    c.send("GET /transferAccountOrder HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_NE(c.read_response().body.find("order page"), std::string::npos);
    EXPECT_FALSE(c.closed_by_peer(200));

    Connection c10(server->port());
    c10.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ParsedResponse a = c10.read_response();
    EXPECT_EQ(a.header("Connection"), "keep-alive");
    c10.send("GET /js/app.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c10.read_response().body, kScript);

    Connection plain10(server->port());
    plain10.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(plain10.read_response().status, 200);
    EXPECT_TRUE(plain10.closed_by_peer());
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredAndClosed) {
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
        {"GET / HTTP/1.2\r\nHost: t\r\n\r\n", 505},
        {"GET / HTTP/x\r\nHost: t\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nHost: t\r\nbad header\r\n\r\n", 400},
        {"G@T / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"GET noslash HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"GET / \r\n\r\n", 400},
        {"GET / H\r\n\r\n", 400},
        {"GET /  HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"GET  / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: t\r\n" +
             [] {
                 std::string many;
                 for (int i = 0; i < 400; ++i)
                     many += "X-" + std::to_string(i) + ": " + std::string(3000, 'b') + "\r\n";
                 return many;
             }() +
             "\r\n",
         431},
    };
    for (const auto& c : cases) {
        Connection conn(server->port());
        conn.send(c.request);
        ParsedResponse a = conn.read_response();
        EXPECT_EQ(a.status, c.status) << c.request.substr(0, 60);
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << c.request.substr(0, 60);
        EXPECT_TRUE(conn.closed_by_peer()) << c.request.substr(0, 60);
    }
}

TEST_F(ServerTest, HeaderBlockLimitIsExact) {
    // Request line and fields up to 1,048,576 + 4,096 bytes pass; one byte more is refused.
    const size_t limit = 1048576 + 4096;
    auto request_of = [](size_t total) {
        std::string head = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
        std::string fields;
        int i = 0;
        while (head.size() + fields.size() + 2 + 1100 < total)
            fields += "X-F" + std::to_string(i++) + ": " + std::string(1000, 'c') + "\r\n";
        size_t left = total - head.size() - fields.size() - 2;  // the final blank line
        std::string last = "X-Last: ";
        fields += last + std::string(left - last.size() - 2, 'd') + "\r\n";
        return head + fields + "\r\n";
    };
    std::string at = request_of(limit);
    ASSERT_EQ(at.size(), limit);
    EXPECT_EQ(fetch(at).status, 200);
    EXPECT_EQ(fetch(request_of(limit + 1)).status, 431);
    EXPECT_EQ(fetch(request_of(limit + 50000)).status, 431);
}

TEST_F(ServerTest, OptionsStar) {
    ParsedResponse a = fetch("OPTIONS * HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Length"), "0");
}

TEST_F(ServerTest, SemicolonInTheQueryIsWarnedAboutOnTheErrorLog) {
    CaptureFd err(2);
    fetch(get("/?a=1;b=2"));
    fetch(get("/?a=1&b=2"));
    std::string log = err.text();
    EXPECT_NE(log.find("semicolon"), std::string::npos) << log;
    // One warning, prefixed with the local date and time.
    EXPECT_EQ(log.find("semicolon"), log.rfind("semicolon"));
    ASSERT_GE(log.size(), 20u);
    EXPECT_EQ(log[4], '/');
    EXPECT_EQ(log[7], '/');
    EXPECT_EQ(log[10], ' ');
    EXPECT_EQ(log[13], ':');
    EXPECT_EQ(log[19], ' ');
}

// Routes of a test router that abandon, stall or echo the form.
class PlatformTest : public ::testing::Test {
protected:
    PlatformTest() {
        router.handle("/abandon", [](web::ResponseWriter& w, const web::Request&) {
            w.write("partial output that must never reach the browser");
            base::abandon("key store unusable");
        });
        router.handle("/abandon-late", [](web::ResponseWriter& w, const web::Request&) {
            w.write(std::string(5000, 'z'));
            base::abandon("late failure");
        });
        // Waits, holding no thread, until the test calls releaseSlow().
        router.handle("/slow", [this](web::ResponseWriter& w, const web::Request&) -> boost::asio::awaitable<void> {
            co_await base::await_completion<bool>([this](std::function<void(bool)> go_on) {
                std::lock_guard<std::mutex> hold(slow_lock);
                slow_go_on = std::move(go_on);
                slow_waiting.set_value();
            });
            w.write("slow done");
        });
        router.handle("/echo-field", [](web::ResponseWriter& w, const web::Request& r) {
            const std::string* big = r.headers.get("Big");
            w.write(big ? std::to_string(big->size()) : "none");
        });
        router.handle("/form", [](web::ResponseWriter& w, const web::Request& r) {
            web::Form f = web::parse_form(r);
            std::string out;
            for (const auto& [k, vs] : f.as_map())
                for (const auto& v : vs) out += k + "=" + v + ";";
            w.write(out);
        });
        router.handle("/", [](web::ResponseWriter& w, const web::Request&) { w.write("ok"); });
        server = std::make_unique<TestServer>(router, web::ServerOptions{2});
    }
    ~PlatformTest() override { releaseSlow(); }
    void releaseSlow() {
        std::function<void(bool)> go_on;
        {
            std::lock_guard<std::mutex> hold(slow_lock);
            go_on = std::move(slow_go_on);
            slow_go_on = nullptr;
        }
        if (go_on) go_on(true);
    }
    std::mutex slow_lock;
    std::function<void(bool)> slow_go_on;  // set while /slow waits
    std::promise<void> slow_waiting;
    web::Router router;
    std::unique_ptr<TestServer> server;
};

TEST_F(PlatformTest, AbandonedRequestDiscardsBufferedOutputLogsAndClosesOnlyItsConnection) {
    CaptureFd err(2);
    Connection other(server->port());
    other.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(other.read_response().body, "ok");

    // No byte of the answer had left: the buffered output is dropped, and a
    // 500 with the kind of failure (not its detail) closes the connection.
    Connection c(server->port());
    c.send("GET /abandon?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
    ParsedResponse a = c.read_response();
    EXPECT_EQ(a.status, 500) << a;
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "500 Internal Server Error: request abandoned: an internal failure\n");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(c.unread(), "");

    other.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(other.read_response().body, "ok");

    std::string log = err.text();
    EXPECT_NE(log.find("127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("key store unusable"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /abandon?x=1"), std::string::npos) << log;
}

TEST_F(PlatformTest, AbandonedAfterOutputWentOutBreaksTheAnswerOff) {
    CaptureFd err(2);
    const std::string raw = exchange(server->port(), "GET /abandon-late HTTP/1.1\r\nHost: t\r\n\r\n");
    ParsedResponse a = parse_response(raw);
    EXPECT_TRUE(a.chunked);
    // What went out before the failure arrives; the last chunk never does.
    EXPECT_TRUE(a.incomplete) << a;
    EXPECT_EQ(a.body, std::string(5000, 'z'));
    EXPECT_NE(err.text().find("late failure"), std::string::npos);
}

TEST_F(PlatformTest, ASlowHandlerDoesNotDelayOtherConnections) {
    auto slow = std::async(std::launch::async, [&] { return fetch(server->port(), get("/slow")).body; });
    ASSERT_EQ(slow_waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // /slow cannot end before releaseSlow(): every answer here came while it waited.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(fetch(server->port(), get("/")).body, "ok");
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    releaseSlow();
    EXPECT_EQ(slow.get(), "slow done");
}

TEST_F(PlatformTest, AFieldValueOfAnyLengthWithinTheHeadLimitIsAccepted) {
    for (size_t n : {size_t{70000}, size_t{1000000}}) {
        ParsedResponse a = fetch(server->port(), "GET /echo-field HTTP/1.1\r\nHost: t\r\nConnection: close\r\nBig: " +
                                                     std::string(n, 'a') + "\r\n\r\n");
        EXPECT_EQ(a.status, 200) << n;
        EXPECT_EQ(a.body, std::to_string(n));
    }
}

TEST_F(PlatformTest, Http10WithATransferCodingIsAnsweredThenClosed) {
    // Without transfer codings in HTTP/1.0 nobody knows where the body ends:
    // what follows must not be served as a request of its own.
    Connection c(server->port());
    c.send(
        "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "0\r\n\r\nGET /smuggled HTTP/1.0\r\n\r\n");
    ParsedResponse a = c.read_response();
    EXPECT_EQ(a.body, "ok");
    EXPECT_EQ(a.header("Connection"), "");  // not "keep-alive": the server closes
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(c.unread(), "");
}

TEST_F(PlatformTest, AnAnswerBeforeTheServerClosesSaysSo) {
    // A body over the form limit is left unread, so the connection closes after the answer.
    Connection c(server->port());
    c.send(
        "POST /form HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 10485761\r\n\r\nabc");
    ParsedResponse a = c.read_response();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(PlatformTest, FormBodyComesBeforeTheQueryAndOversizedBodiesAreDropped) {
    std::string body = "merchantId=B&x=1";
    ParsedResponse a = fetch(server->port(),
                             "POST /form?merchantId=A HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                             "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(a.body, "merchantId=B;merchantId=A;x=1;");

    std::string chunked =
        "POST /form?q=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nb=2&c\r\n3\r\n=33\r\n0\r\n\r\n";
    EXPECT_EQ(fetch(server->port(), chunked).body, "b=2;c=33;q=1;");

    std::string huge(10485761, 'a');
    huge.replace(0, 4, "k=v&");
    ParsedResponse dropped = fetch(
        server->port(),
        "POST /form?q=1 HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(huge.size()) + "\r\n\r\n" + huge);
    EXPECT_EQ(dropped.status, 200);
    EXPECT_EQ(dropped.body, "q=1;");

    std::string limit(10485760, 'a');
    limit.replace(0, 4, "k=v&");
    ParsedResponse kept = fetch(
        server->port(),
        "POST /form HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
            std::to_string(limit.size()) + "\r\n\r\n" + limit);
    EXPECT_NE(kept.body.find("k=v;"), std::string::npos);
}

TEST_F(PlatformTest, ExpectContinueIsHonoured) {
    Connection c(server->port());
    c.send(
        "POST /form HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\n");
    ParsedResponse interim = c.read_response();
    EXPECT_EQ(interim.status, 100) << interim;
    EXPECT_EQ(interim.reason, "Continue");
    c.send("a=b");
    EXPECT_EQ(c.read_response().body, "a=b;");
}

// The program, built beside this test program.
std::string console_program() { return (support::thisProgram().parent_path() / "transfer-console").string(); }

// How the listener words a port that is already taken, after "bind: ".
std::string address_in_use_text() {
#ifdef _WIN32
    // Wine 8 has no text of its own for WSAEADDRINUSE; Windows has one, which
    // the listener passes on with its first letter made small.
    if (support::runningUnderWine()) return "unknown error (10048)";
    std::string s = boost::system::error_code(WSAEADDRINUSE, boost::system::system_category()).message();
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
#else
    return "address already in use";
#endif
}

// The program's own settings taken out of this process's environment while
// a test runs, so that only what the test gives the program is seen.
class WithoutConsoleSettings {
public:
    WithoutConsoleSettings() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            support::unsetEnv(name);
        }
    }
    ~WithoutConsoleSettings() {
        for (size_t i = 0; i < std::size(kNames); ++i)
            if (saved_[i]) support::setEnv(kNames[i], *saved_[i]);
    }

private:
    static constexpr const char* kNames[] = {"TRANSFER_CONSOLE_GATEWAY_URL", "TRANSFER_CONSOLE_KEYSTORE_PASSWORD",
                                             "TRANSFER_CONSOLE_JOURNAL"};
    std::vector<std::optional<std::string>> saved_;
};

// True when a TCP connection to address:port is accepted (an IPv4 or IPv6 literal).
bool accepts(const std::string& address, unsigned short port) {
    const Socket fd = support::connectTo(address, port);
    if (fd == kNoSocket) return false;
    closeSocket(fd);
    return true;
}

bool has_ipv6_loopback() {
    const Socket fd = openSocket(AF_INET6);
    if (fd == kNoSocket) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closeSocket(fd);
    return ok;
}

// The listener on the loopback addresses: both answer, and an address of
// this machine that is not one of them (127.0.0.2 stands in for the
// network's) is not listened on.
TEST_F(ServerTest, ListensOnTheLoopbackAddressesOnly) {
    web::Server loopback(router, web::ServerOptions{1});
    ASSERT_EQ(loopback.listen_loopback(0), std::nullopt);
    std::thread serving([&] { loopback.run(); });
    const unsigned short port = loopback.port();
    EXPECT_TRUE(accepts("127.0.0.1", port));
    if (has_ipv6_loopback()) {
        EXPECT_TRUE(accepts("::1", port));
    }
    EXPECT_FALSE(accepts("127.0.0.2", port));
    loopback.stop();
    serving.join();
}

// The program: loopback only by default, every interface when remote use is allowed.
TEST(ProgramTest, ListensOnLoopbackUnlessRemoteUseIsAllowed) {
    if (accepts("127.0.0.1", 8082)) GTEST_SKIP() << "port 8082 is busy on this machine";
    WithoutConsoleSettings clean;
    support::TempDir dir;
    for (const bool remote : {false, true}) {
        std::vector<std::string> env = {"TRANSFER_CONSOLE_GATEWAY_URL=https://127.0.0.1:9",
                                        "TRANSFER_CONSOLE_KEYSTORE_PASSWORD=x",
                                        "TRANSFER_CONSOLE_JOURNAL=" + dir.file("journal.db")};
        if (remote) env.push_back("TRANSFER_CONSOLE_ALLOW_REMOTE=1");
        ChildProcess program(console_program(), {}, env);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!accepts("127.0.0.1", 8082) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(accepts("127.0.0.1", 8082)) << program.output();
        if (has_ipv6_loopback()) {
            EXPECT_TRUE(accepts("::1", 8082)) << "remote use allowed: " << remote;
        }
        EXPECT_EQ(accepts("127.0.0.2", 8082), remote) << "remote use allowed: " << remote;
        program.stop();
    }
}

// The program itself: a port that is taken gives one console line and status
// 1, whether another program holds it on every interface or on loopback alone.
TEST(ProgramTest, PortInUseIsReportedOnTheConsoleAndIsAFailure) {
    for (const bool every_interface : {true, false}) {
        const Socket fd = openSocket(every_interface ? AF_INET6 : AF_INET);
        ASSERT_NE(fd, kNoSocket) << lastSocketError();
#ifndef _WIN32
        // Connections of the tests before may leave 8082 in TIME_WAIT; on
        // Linux this still refuses a port another socket listens on.
        int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
#endif
        int bound = -1;
        if (every_interface) {
            int no = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(8082);
            addr.sin6_addr = in6addr_any;
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(8082);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        if (bound != 0 || ::listen(fd, 1) != 0) {
            closeSocket(fd);
            GTEST_SKIP() << "port 8082 is busy on this machine";
        }
        WithoutConsoleSettings clean;
        support::TempDir dir;
        ChildProcess program(
            console_program(), {},
            {"TRANSFER_CONSOLE_GATEWAY_URL=https://127.0.0.1:9", "TRANSFER_CONSOLE_KEYSTORE_PASSWORD=x",
             "TRANSFER_CONSOLE_JOURNAL=" + dir.file("journal.db")});
        const int status = program.waitExit(std::chrono::seconds(30));
        const std::string out = program.outputAtEnd(std::chrono::seconds(10));
        closeSocket(fd);
        // The check's findings (on the error log) come first, then the error
        // log says who holds the port, in both languages; the console's line
        // is the last, as it always was, and nothing says it serves.
        const std::string line = "ListenAndServe: listen tcp :8082: bind: " + address_in_use_text() + "\n";
        const std::string held =
            "端口 8082 已被另一个程序占用（很可能是另一个转账操作台），本操作台没有启动 · port 8082 is held by another "
            "program (probably another console): this console has not started\n";
        ASSERT_GE(out.size(), line.size() + held.size()) << out;
        EXPECT_EQ(out.substr(out.size() - line.size()), line) << "taken on every interface: " << every_interface;
        const size_t held_at = out.size() - line.size() - held.size();
        EXPECT_EQ(out.substr(held_at, held.size()), held) << out;
        ASSERT_GT(held_at, 0u) << out;  // the findings come first
        // The line begins with the error log's timestamp.
        const size_t held_line = out.rfind('\n', held_at) == std::string::npos ? 0 : out.rfind('\n', held_at) + 1;
        EXPECT_EQ(out.substr(held_at - 1, 1), " ") << out;
        size_t findings = 0;
        for (size_t at = 0, end; (end = out.find('\n', at)) < held_line; at = end + 1, ++findings)
            EXPECT_NE(out.substr(at, end - at).find(" check: "), std::string::npos) << out;
        EXPECT_GT(findings, 0u) << out;
        EXPECT_EQ(out.find("serving http://"), std::string::npos) << out;
        EXPECT_EQ(status, 1) << out;
    }
}

// Settings that keep the program from starting: one line naming the setting,
// status 1, nothing listened on. The password never appears.
TEST(ProgramTest, MissingOrUnsafeSettingsStopTheStart) {
    const struct {
        std::vector<std::string> env;
        const char* names;
    } cases[] = {
        {{"TRANSFER_CONSOLE_KEYSTORE_PASSWORD=secret-pw"}, "TRANSFER_CONSOLE_GATEWAY_URL"},
        {{"TRANSFER_CONSOLE_GATEWAY_URL=http://gw.example", "TRANSFER_CONSOLE_KEYSTORE_PASSWORD=secret-pw"},
         "TRANSFER_CONSOLE_GATEWAY_URL must be an https://"},
        {{"TRANSFER_CONSOLE_GATEWAY_URL=https://gw.example"}, "TRANSFER_CONSOLE_KEYSTORE_PASSWORD"},
    };
    WithoutConsoleSettings clean;
    for (const auto& c : cases) {
        ChildProcess program(console_program(), {}, c.env);
        const int status = program.waitExit(std::chrono::seconds(30));
        const std::string out = program.outputAtEnd(std::chrono::seconds(10));
        EXPECT_NE(out.find(c.names), std::string::npos) << out;
        EXPECT_EQ(out.find("secret-pw"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(status, 1) << out;
    }
}

// A journal that cannot be opened stops the start the same way: one line
// naming its path and the reason, status 1.
TEST(ProgramTest, AJournalThatCannotBeOpenedStopsTheStart) {
    WithoutConsoleSettings clean;
    support::TempDir dir;
    const std::string path = dir.file("no-such-folder/journal.db");
    ChildProcess program(console_program(), {},
                         {"TRANSFER_CONSOLE_GATEWAY_URL=https://127.0.0.1:9", "TRANSFER_CONSOLE_KEYSTORE_PASSWORD=x",
                          "TRANSFER_CONSOLE_JOURNAL=" + path});
    const int status = program.waitExit(std::chrono::seconds(30));
    const std::string out = program.outputAtEnd(std::chrono::seconds(10));
    EXPECT_EQ(out.rfind("transfer-console: the journal " + path + " cannot be opened: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(status, 1) << out;
}

}  // namespace

namespace {

// With one connection loop, a handler that waits on the CPU pool must not
// hold the loop's other connections.
TEST(Waiting, AHandlerWaitingOnTheCpuPoolLeavesTheOnlyLoopToOthers) {
    // The stuck handler's pool thread goes on only once the test opens the way.
    std::promise<void> entered, open;
    const std::shared_future<void> opened = open.get_future().share();
    struct Opener {
        std::promise<void>& open;
        bool done = false;
        void operator()() {
            if (!done) open.set_value();
            done = true;
        }
        ~Opener() { (*this)(); }
    };
    web::Router router;
    router.handle("/stuck", [&](web::ResponseWriter& w, const web::Request&) -> boost::asio::awaitable<void> {
        co_await base::on_cpu_pool([&] {
            entered.set_value();
            opened.wait();
        });
        w.write("unstuck");
    });
    router.handle("/", [](web::ResponseWriter& w, const web::Request&) { w.write("ok"); });
    TestServer server(router, web::ServerOptions{1});
    Opener opener{open};  // also on a failed assertion, before the server stops
    auto stuck = std::async(std::launch::async, [&] { return fetch(server.port(), get("/stuck")).body; });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Connection kept(server.port());
    for (int i = 0; i < 20; ++i) {
        kept.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(kept.read_response().body, "ok");
        EXPECT_EQ(fetch(server.port(), get("/")).body, "ok");
    }
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the stuck handler is still waiting";
    opener();
    EXPECT_EQ(stuck.get(), "unstuck");
}

}  // namespace

// Windows has no limit on open descriptors to run out of (sockets are handles,
// bounded only by memory), so this runs on POSIX only.
#ifndef _WIN32

#include <sys/resource.h>
#include <unistd.h>

namespace {

// With no descriptor left for a new connection, accepting fails: the failure
// is logged and retried after 5 ms, the wait doubling, and the connection is
// served once descriptors are free again.
TEST(AcceptBackoff, FailedAcceptsAreLoggedAndRetriedWithAGrowingWait) {
    web::Router router;
    router.handle("/", [](web::ResponseWriter& w, const web::Request&) { w.write("ok"); });
    TestServer server(router, web::ServerOptions{1});
    // Let every thread of the server start first: a thread that starts while no
    // descriptor is free cannot be told from the server's own failure.
    ASSERT_EQ(fetch(server.port(), get("/")).body, "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CaptureFd err(2);

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rc, 0) << std::strerror(errno);

    std::string req = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(client);
    ParsedResponse a = parse_response(got);
    EXPECT_TRUE(a.ok()) << a;
    EXPECT_EQ(a.body, "ok");

    std::string log = err.text();
    EXPECT_NE(log.find("accept error: too many open files; retrying in 5ms"), std::string::npos) << log;
    EXPECT_NE(log.find("retrying in 10ms"), std::string::npos) << log;
    EXPECT_NE(log.find("retrying in 20ms"), std::string::npos) << log;
}

}  // namespace

#endif  // !_WIN32

namespace {

std::string exchange_v6(unsigned short port, const std::string& request) {
    const Socket fd = openSocket(AF_INET6);
    if (fd == kNoSocket) return "";
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        sendSome(fd, request.data(), request.size());
        char buf[4096];
        for (long long n; (n = recvSome(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    closeSocket(fd);
    return got;
}

// Every interface: one listener answers on IPv4 and IPv6 loopback alike.
TEST(Listener, EveryInterfaceMeansIpv4AndIpv6) {
    web::Router router;
    router.handle("/", [](web::ResponseWriter& w, const web::Request& r) { w.write("from " + r.remote_addr); });
    web::Server server(router, web::ServerOptions{1});
    ASSERT_FALSE(server.listen("", 0).has_value());
    std::thread t([&] { server.run(); });
    ParsedResponse v4 = fetch(server.port(), get("/"));
    ParsedResponse v6 = parse_response(exchange_v6(server.port(), get("/")));
    server.stop();
    t.join();
    EXPECT_EQ(v4.body.rfind("from 127.0.0.1:", 0), 0u) << v4.body;
    EXPECT_TRUE(v6.ok()) << v6;
    EXPECT_EQ(v6.body.rfind("from [::1]:", 0), 0u) << v6.body;
}

TEST(Listener, FailureTextNamesTheAddressAndStep) {
    web::Router router;
    web::Server first(router, web::ServerOptions{1});
    ASSERT_FALSE(first.listen("127.0.0.1", 0).has_value());
    web::Server second(router, web::ServerOptions{1});
    auto err = second.listen("127.0.0.1", first.port());
    ASSERT_TRUE(err.has_value());
    // On Windows this also shows the listener does not ask for address reuse,
    // which there would let the second bind take the port.
    EXPECT_EQ(*err, "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: " + address_in_use_text());
}

// The thread that runs the server accepts and serves no connection: the
// records Asio keeps of every descriptor are made there, so they stay packed
// together instead of pinning the serving threads' memory after a burst.
// Connections still spread over every serving loop.
TEST(Listener, ConnectionsAreServedOffTheAcceptingThread) {
    std::mutex lock;
    std::set<std::thread::id> served_on;
    web::Router router;
    router.handle("/", [&](web::ResponseWriter& w, const web::Request&) {
        std::lock_guard<std::mutex> hold(lock);
        served_on.insert(std::this_thread::get_id());
        w.write("ok");
    });
    web::Server server(router, web::ServerOptions{2});
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    std::thread accepting([&] { server.run(); });
    const std::thread::id accepting_id = accepting.get_id();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(fetch(server.port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").body, "ok");
    server.stop();
    accepting.join();
    EXPECT_EQ(served_on.size(), 2u) << "connections go to each of the two serving loops";
    EXPECT_EQ(served_on.count(accepting_id), 0u) << "a connection was served on the accepting thread";
}

}  // namespace

namespace {

// The server's own coroutines (the accepting loop, the memory timer, each
// connection) are spawned with this handler: an exception they end with is
// one line on the error log, naming the coroutine; a normal end is silent.
TEST(SpawnedCoroutines, AnEndByExceptionIsLoggedOnceAndANormalEndNotAtAll) {
    boost::asio::io_context io;
    CaptureFd err(2);
    boost::asio::co_spawn(
        io,
        []() -> boost::asio::awaitable<void> {
            co_await boost::asio::post(boost::asio::use_awaitable);
            throw std::runtime_error("boom");
        },
        base::log_failed_end("the test loop"));
    boost::asio::co_spawn(
        io, []() -> boost::asio::awaitable<void> { co_return; }, base::log_failed_end("the quiet one"));
    io.run();
    const std::string log = err.finish();
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    ASSERT_GT(log.size(), 20u) << log;
    EXPECT_EQ(log.substr(20), "the test loop ended: boom\n") << log;
}

}  // namespace
