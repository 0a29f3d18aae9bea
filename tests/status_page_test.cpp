// The status page and its JSON over a real listener: what /status/state
// tells (and never: the password), who may read it, the re-run of the check
// against a loopback gateway, the methods each path takes, and the count of
// operations.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "gomod/App.h"
#include "gomod/local_time.h"
#include "gomod/start_up.h"
#include "support/capture_fd.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/https_peer.h"
#include "support/test_server.h"
#include "utils/gateway/transport.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class StatusPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const support::TlsMaterial& tls = support::fixtureTls();
        transport_ = new utils::GatewayTransport({tls.gatewayCa, tls.systemStore, {}});
        site_ = new support::TempDir;
        site_->write("view/index.html", "<!DOCTYPE html><title>index</title>");
        site_->write("view/status.html", "<!DOCTYPE html><title>status page</title>");
        for (const char* page : {"transferAccountOrder.html", "transferAccountQuery.html",
                                 "generateTransferVoucher.html", "history.html", "batch.html"})
            site_->write(std::string("view/") + page, "<!DOCTYPE html><title>page</title>");
        site_->write("js/console.js", "");
        site_->write("package/client.pfx", support::readFile(support::fixtureKeys().keyStore));
        site_->write("package/quorvel.cer", support::readFile(support::fixtureKeys().certificate));
        cd_ = new support::ScopedChdir(site_->path());
    }
    static void TearDownTestSuite() {
        delete cd_;
        delete site_;
        delete transport_;
        transport_ = nullptr;
    }

    void SetUp() override {
        peer_ = std::make_unique<support::HttpsPeer>(support::fixtureTls().gatewayPeer,
                                                     [](const support::ReceivedRequest&) {
                                                         return support::ScriptedAnswer{500, {}, "<html>down</html>"};
                                                     });
        app_.settings.gateway_url = "https://127.0.0.1:" + std::to_string(peer_->port());
        app_.settings.keystore_password = support::kFixturePassword;
        app_.settings.ca_file = support::fixtureTls().gatewayCa;
        app_.services.gateway = transport_;
        router_ = gomod::MakeRoutes(app_);
        server_ = std::make_unique<support::TestServer>(router_);
    }

    support::ParsedResponse ask(const std::string& method, const std::string& path, const std::string& headers = "") {
        return support::fetch(server_->port(),
                              method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                                  "Content-Length: 0\r\nConnection: close\r\n\r\n",
                              false, 15000);
    }

    static inline support::TempDir* site_ = nullptr;
    static inline support::ScopedChdir* cd_ = nullptr;
    static inline utils::GatewayTransport* transport_ = nullptr;
    std::unique_ptr<support::HttpsPeer> peer_;
    gomod::App app_;
    web::Router router_;
    std::unique_ptr<support::TestServer> server_;
};

TEST_F(StatusPage, StateTellsTheSetUpButNeverThePassword) {
    gomod::ReportLocalCheck(app_);
    const support::ParsedResponse r = ask("GET", "/status/state");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.body.find(support::kFixturePassword), std::string::npos) << r.body;

    const json::object state = json::parse(r.body).as_object();
    const json::object& settings = state.at("settings").as_object();
    EXPECT_EQ(settings.at("keystore_password").as_string(), "set");
    EXPECT_EQ(settings.at("gateway_url").as_string(), app_.settings.gateway_url);
    EXPECT_EQ(settings.at("ca_file").as_string(), app_.settings.ca_file);
    EXPECT_EQ(settings.at("journal").as_string(), app_.settings.journal_path);
    EXPECT_EQ(state.at("gateway").at("host").as_string(), "127.0.0.1:" + std::to_string(peer_->port()));
    EXPECT_FALSE(state.at("gateway").at("demo").as_bool());
    const std::u8string here = fs::current_path().generic_u8string();
    EXPECT_EQ(state.at("working_directory").as_string(), std::string(here.begin(), here.end()));
    for (const char* part : {"version", "commit", "compiler", "openssl", "libcurl"})
        EXPECT_FALSE(state.at("build").at(part).as_string().empty()) << part;
    EXPECT_EQ(state.at("operations").at("served").to_number<int>(), 0);
    EXPECT_EQ(state.at("operations").at("in_flight").to_number<int>(), 0);
    const json::object& check = state.at("check").as_object();
    EXPECT_FALSE(check.at("complete").as_bool()) << "the gateway step of this run never ran";
    EXPECT_EQ(check.at("findings").as_array().size(), 6u);
    EXPECT_EQ(check.at("findings")
                  .as_array()[1]
                  .at("text")
                  .as_string()
                  .subview()
                  .find("key store package/client.pfx opens with the password setting"),
              0u);
}

// A gateway address with a name and password in it: masked in the state,
// on the page's data and on the "serving" line alike.
TEST_F(StatusPage, CredentialsInTheGatewayAddressAreNeverShown) {
    app_.settings.gateway_url = "https://merchant-user:s3cr3t-pass@127.0.0.1:" + std::to_string(peer_->port()) + "/gw";
    const std::string shown = "https://***@127.0.0.1:" + std::to_string(peer_->port()) + "/gw";
    support::CaptureFd err(2);
    gomod::ReportServing(app_, gomod::ReportLocalCheck(app_));
    const support::ParsedResponse r = ask("GET", "/status/state");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string log = err.finish();
    for (const std::string& text : {r.body, log}) {
        EXPECT_EQ(text.find("s3cr3t-pass"), std::string::npos) << text;
        EXPECT_EQ(text.find("merchant-user"), std::string::npos) << text;
    }
    EXPECT_NE(log.find("serving http://localhost:8082/ with gateway " + shown + "\n"), std::string::npos) << log;
    const json::object state = json::parse(r.body).as_object();
    EXPECT_EQ(state.at("gateway").at("url").as_string(), shown);
    EXPECT_EQ(state.at("settings").at("gateway_url").as_string(), shown);
}

// A journal setting with a password: masked in the state; a path as it is.
TEST_F(StatusPage, AJournalPasswordIsNeverShown) {
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://desk:jn-S3cret@127.0.0.1:5432/journal", "postgresql://desk:***@127.0.0.1:5432/journal"},
        {"host=127.0.0.1 password=jn-S3cret dbname=journal", "host=127.0.0.1 password=*** dbname=journal"},
        {"/srv/journals/desk:1@a.db", "/srv/journals/desk:1@a.db"},
    };
    for (const auto& [setting, shown] : cases) {
        app_.settings.journal_path = setting;
        const support::ParsedResponse r = ask("GET", "/status/state");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body.find("jn-S3cret"), std::string::npos) << r.body;
        EXPECT_EQ(json::parse(r.body).at("settings").at("journal").as_string(), shown);
    }
}

TEST_F(StatusPage, RerunChecksAgainIncludingTheGateway) {
    const support::ParsedResponse r = ask("POST", "/status/check", "Origin: http://localhost\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object check = json::parse(r.body).at("check").as_object();
    EXPECT_TRUE(check.at("complete").as_bool());
    EXPECT_FALSE(check.at("ran_at").as_string().empty());
    EXPECT_EQ(check.at("zone_minutes").to_number<int>(), gomod::ZoneMinutes(std::time(nullptr)));
    const json::array& findings = check.at("findings").as_array();
    ASSERT_EQ(findings.size(), 7u) << r.body;
    const json::value& reach = findings.back();
    EXPECT_EQ(reach.at("step").to_number<int>(), 5);
    EXPECT_EQ(reach.at("level").as_string(), "ok") << reach.at("text").as_string();
    EXPECT_TRUE(peer_->received().empty()) << "the check sends the gateway no request";
    EXPECT_EQ(app_.status->Last().findings.size(), 7u) << "the board keeps the new run";
}

TEST_F(StatusPage, OnlyTheOperatorsOwnBrowserMayReadOrRerun) {
    const struct {
        const char* method;
        const char* path;
        std::string headers;
    } refused[] = {
        {"GET", "/status/state", "Sec-Fetch-Site: cross-site\r\n"},
        {"GET", "/status/state", "Origin: http://evil.example\r\n"},
        {"POST", "/status/check", "Sec-Fetch-Site: same-site\r\n"},
        {"POST", "/status/check", "Origin: http://evil.example\r\n"},
    };
    for (const auto& c : refused) {
        const support::ParsedResponse r = ask(c.method, c.path, c.headers);
        EXPECT_EQ(r.status, 403) << c.method << " " << c.path << " " << c.headers;
        EXPECT_EQ(r.body.find("\"settings\""), std::string::npos) << r.body;
    }
    // A page elsewhere that rebinds its name to this machine names itself in Host.
    const support::ParsedResponse rebound = support::fetch(
        server_->port(), "GET /status/state HTTP/1.1\r\nHost: rebound.example:8082\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(rebound.status, 403) << rebound.body;
    EXPECT_EQ(peer_->handshakesCompleted(), 0) << "a refused re-run reached out to the gateway";
}

TEST_F(StatusPage, EachPathTakesItsMethods) {
    const support::ParsedResponse page = ask("GET", "/status");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("status page"), std::string::npos) << page.body;
    EXPECT_EQ(ask("POST", "/status").body, page.body) << "the page for every method, like the index";
    const support::ParsedResponse below = ask("GET", "/status/");
    EXPECT_NE(below.body.find("<title>index</title>"), std::string::npos) << "only the exact paths are ours";

    const support::ParsedResponse get = ask("GET", "/status/check");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.header("Allow"), "POST");
    const support::ParsedResponse post = ask("POST", "/status/state");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET");
    const support::ParsedResponse head = support::fetch(
        server_->port(), "HEAD /status/state HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_F(StatusPage, CountsTheOperationsServed) {
    const std::string form = "merchantId=M1&requestId=R1&partnerId=P1&receiverId=RC&amount=1.00&currency=CNY";
    const support::ParsedResponse op =
        support::fetch(server_->port(),
                       "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
                       false, 15000);
    EXPECT_EQ(op.status, 200) << op.body;
    ASSERT_TRUE(peer_->waitForRequests(1));
    const json::object ops = json::parse(ask("GET", "/status/state").body).at("operations").as_object();
    EXPECT_EQ(ops.at("served").to_number<int>(), 1);
    EXPECT_EQ(ops.at("in_flight").to_number<int>(), 0);
}

}  // namespace
