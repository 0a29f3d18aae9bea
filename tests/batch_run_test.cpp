// Payout runs through the real server against a scripted HTTPS gateway: a
// file confirmed into a run whose rows are all durable before the first one
// leaves, sent once each through the order operation, paused, cancelled and
// braked, settled by queries, and exported.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "gomod/App.h"
#include "gomod/local_time.h"
#include "journal/journal.h"
#include "support/capture_fd.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/https_peer.h"
#include "support/json_object.h"
#include "support/test_server.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/gateway/transport.h"

using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

const char* const kPassword = support::kFixturePassword;

// The console's working directory (the merchant's store and the gateway's
// certificate under package/) and the gateway's side of the keys.
struct Material {
    support::TempDir dir;
    const support::KeyMaterial& m = support::fixtureKeys();
    Material() {
        std::filesystem::create_directories(dir.path() / "site/package");
        std::filesystem::copy_file(m.keyStore, dir.path() / "site/package/client.pfx");
        std::filesystem::copy_file(m.certificate, dir.path() / "site/package/quorvel.cer");
    }
    std::string site() const { return dir.file("site"); }
};

Material* material = nullptr;
utils::GatewayTransport* transport = nullptr;

// A text member of a JSON object text ("" when absent).
std::string member(const std::string& text, const char* name) {
    const utils::JsonObject top = utils::getMapFromJson(text);
    auto it = top.find(name);
    return it != top.end() && it->second.kind == utils::JsonKind::String ? it->second.string : "";
}

// The gateway's signed, sealed answer with these members.
support::ScriptedAnswer sealed_answer(const std::vector<std::pair<std::string, std::string>>& members) {
    const base::TextResult sig = utils::Sign(utils::Sha1(utils::GetMapSortJson(support::jsonObject(members))),
                                             utils::ReadKeyFile(material->m.gatewayKeyStore), kPassword);
    auto signed_members = members;
    signed_members.emplace_back("hmac", sig.value);
    const std::string key = utils::GetRandomString(16);
    support::ScriptedAnswer a;
    a.headers = {{"Content-Type", "application/json"},
                 {"encryptKey", utils::PublicEncrypt(key, utils::ReadKeyFile(material->m.merchantCertificate)).value}};
    a.body = "{\"data\":\"" + utils::AesECBEncrypt(support::jsonObject(signed_members), key).value + "\"}";
    return a;
}

// The scripted gateway: it counts every order's request id, does what the
// order's remark asks ("lost": the connection reset after the order was
// taken, so the console cannot know; "slow": held a while) and answers a
// query with what it did: the order it took, or none.
class Gateway {
public:
    Gateway() {
        peer = std::make_unique<support::HttpsPeer>(support::fixtureTls().gatewayPeer,
                                                    [this](const support::ReceivedRequest& r) { return answer(r); });
    }
    std::string url() const {
        std::string u = peer->url("");
        while (!u.empty() && u.back() == '/') u.pop_back();
        return u;
    }
    // How many times each request id reached the gateway as an order.
    std::map<std::string, int> orders() const {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    int order_count() const {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const auto& [id, times] : seen) n += times;
        return n;
    }
    std::atomic<bool> lose_all{false};                 // every order "lost"
    std::function<void(const std::string&)> on_order;  // called as each order arrives (before it is answered)
    std::chrono::milliseconds hold{0};                 // each order answered after this

    std::unique_ptr<support::HttpsPeer> peer;

private:
    support::ScriptedAnswer answer(const support::ReceivedRequest& r) {
        const base::TextResult key =
            utils::PrivateDecrypt(r.header("Encryptkey"), utils::ReadKeyFile(material->m.gatewayKeyStore), kPassword);
        const std::string sent = utils::AesECBDecrypt(r.body, key.value).value;
        const std::string request = member(sent, "requestId");
        if (r.target() == "/transferAccount/query") {
            bool taken = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                taken = seen.count(request) > 0;
            }
            if (taken)
                return sealed_answer({{"merchantId", "M1"},
                                      {"requestId", request},
                                      {"status", "SUCCESS"},
                                      {"code", "0000"},
                                      {"orderId", "G-" + request},
                                      {"orderStatus", "SUCCESS"}});
            return sealed_answer(
                {{"merchantId", "M1"}, {"requestId", request}, {"status", "FAIL"}, {"code", "ORDER_NOT_FOUND"}});
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            ++seen[request];
        }
        if (on_order) on_order(request);
        const std::string remark = member(sent, "remark");
        support::ScriptedAnswer a;
        if (lose_all || remark == "lost") {
            a.reset = true;
            return a;
        }
        if (remark == "refused")
            a = sealed_answer({{"merchantId", "M1"},
                               {"requestId", request},
                               {"status", "FAIL"},
                               {"code", "RECEIVER_INVALID"},
                               {"errorMsg", "receiver unknown"}});
        else
            a = sealed_answer({{"merchantId", "M1"},
                               {"requestId", request},
                               {"partnerId", "P1"},
                               {"status", "SUCCESS"},
                               {"code", "0000"},
                               {"orderId", "G-" + request}});
        a.delay = remark == "slow" ? 300ms : hold;
        return a;
    }

    mutable std::mutex lock;
    std::map<std::string, int> seen;
};

// A payout file of `n` rows for receivers RC1.. with the given remark on each
// (or "" ), amounts 1.00, 2.00, ...
std::string payout_file(int n, const std::function<std::string(int)>& remark = {}) {
    std::string f = "收款方 receiverId,金额 amount,币种 currency,备注 remark\r\n";
    for (int i = 1; i <= n; ++i)
        f += "RC" + std::to_string(i) + "," + std::to_string(i) + ".00,CNY," + (remark ? remark(i) : "") + "\r\n";
    return f;
}

std::string total_of(int n) { return std::to_string(n * (n + 1) / 2) + ".00"; }

class BatchRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        material = new Material();
        transport = new utils::GatewayTransport({support::fixtureTls().gatewayCa, "", {}});
    }
    static void TearDownTestSuite() {
        delete transport;
        transport = nullptr;
        delete material;
        material = nullptr;
    }
    void SetUp() override {
        std::string why;
        journal = journal::Journal::Open(dir.file("journal.db"), why);
        ASSERT_TRUE(journal) << why;
    }
    void start(int concurrency = 4, std::string gateway_url = "", double rate = 0) {
        gomod::Settings s;
        s.gateway_url = gateway_url.empty() ? gateway.url() : gateway_url;
        s.keystore_password = kPassword;
        s.batch_concurrency = concurrency;
        s.batch_rate = rate;
        app = std::make_unique<gomod::App>(gomod::App{s, {transport, journal.get()}});
        router = gomod::MakeRoutes(*app);
        cd = std::make_unique<support::ScopedChdir>(material->site());
        server = std::make_unique<support::TestServer>(router);
    }
    void TearDown() override {
        gateway.peer.reset();
        server.reset();
        cd.reset();
        journal.reset();
    }

    support::ParsedResponse request(const std::string& method, const std::string& target,
                                    const std::string& body = "") {
        return support::fetch(server->port(),
                              method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                                  "Content-Type: text/csv\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body,
                              false, 20000);
    }
    // A run confirmed from the file: its id, or 0 with the answer in `refused`.
    std::int64_t confirm(const std::string& file, const std::string& query,
                         support::ParsedResponse* refused = nullptr) {
        support::ParsedResponse r =
            request("POST", "/batch/api/runs?merchantId=M1&partnerId=P1&fileName=pay.csv&" + query, file);
        if (r.status != 201) {
            if (refused) *refused = r;
            else ADD_FAILURE() << r.status << " " << r.body;
            return 0;
        }
        return json::parse(r.body).at("id").as_int64();
    }
    json::object run(std::int64_t id, const std::string& query = "") {
        support::ParsedResponse r = request("GET", "/batch/api/runs/" + std::to_string(id) + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).as_object();
    }
    std::string state(std::int64_t id) { return std::string(run(id).at("run").at("state").as_string()); }
    // Waits until the run is in `wanted` and no longer at work; its last read.
    json::object wait_for(std::int64_t id, const std::string& wanted, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        json::object last;
        do {
            last = run(id);
            if (last.at("run").at("state").as_string() == wanted && last.at("live").is_null()) return last;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "run " << id << " is not " << wanted << ": " << json::serialize(last);
        return last;
    }
    support::ParsedResponse act(std::int64_t id, const char* action) {
        return request("POST", "/batch/api/runs/" + std::to_string(id) + "/" + action);
    }
    std::int64_t count(const json::object& r, const char* outcome) {
        const json::value* v = r.at("counts").as_object().if_contains(outcome);
        return v ? v->as_int64() : 0;
    }
    // Every request id the gateway saw, each seen once.
    void expect_each_once() {
        for (const auto& [id, times] : gateway.orders()) EXPECT_EQ(times, 1) << id;
    }

    support::TempDir dir;
    Gateway gateway;
    std::unique_ptr<journal::Journal> journal;
    std::unique_ptr<gomod::App> app;
    web::Router router;
    std::unique_ptr<support::ScopedChdir> cd;
    std::unique_ptr<support::TestServer> server;
};

// What another reader of the journal file sees: each run row's state, and
// the state of the order row it names.
std::vector<std::pair<std::string, std::string>> run_rows_seen(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT r.state, COALESCE(o.state, '') FROM run_rows r LEFT JOIN operations o ON o.id = "
                       "r.operation_id ORDER BY r.line",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST_F(BatchRunTest, AConfirmedRunIsDurableWholeBeforeItsFirstRowLeaves) {
    std::vector<std::pair<std::string, std::string>> seen_at_first;
    std::atomic<bool> first{true};
    const std::string path = dir.file("journal.db");
    gateway.on_order = [&](const std::string&) {
        if (first.exchange(false)) seen_at_first = run_rows_seen(path);
    };
    start(1);
    support::CaptureFd console(1);
    const std::int64_t id = confirm(payout_file(6), "rows=6");
    ASSERT_GT(id, 0);
    // Nothing leaves before start.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gateway.order_count(), 0);
    EXPECT_EQ(state(id), "ready");
    ASSERT_EQ(act(id, "start").status, 202);
    const json::object done = wait_for(id, "finished");
    // When the first order reached the gateway, every row was in the file:
    // that one taken with its order row durable as "sending", the rest queued.
    ASSERT_EQ(seen_at_first.size(), 6u);
    EXPECT_EQ(seen_at_first[0], std::make_pair(std::string("sent"), std::string("sending")));
    for (size_t i = 1; i < seen_at_first.size(); ++i)
        EXPECT_EQ(seen_at_first[i], std::make_pair(std::string("queued"), std::string(""))) << i;
    EXPECT_EQ(count(done, "success"), 6);
    EXPECT_EQ(gateway.order_count(), 6);
    expect_each_once();
    // The generated request ids are kept on the rows, and each went to the gateway.
    const json::array& rows = done.at("rows").as_array();
    ASSERT_EQ(rows.size(), 6u);
    for (const json::value& r : rows)
        EXPECT_EQ(gateway.orders().count(std::string(r.at("request_id").as_string())), 1u) << json::serialize(r);
    EXPECT_EQ(done.at("sent_amounts").as_array().at(0).at("amount").as_string(), total_of(6));
    // Each row has the order's own console lines, and the run ends with its progress line.
    const std::string lines = console.finish();
    size_t sign_strings = 0;
    for (size_t at = lines.find("排序："); at != std::string::npos; at = lines.find("排序：", at + 1)) ++sign_strings;
    EXPECT_EQ(sign_strings, 6u);
    EXPECT_NE(lines.find("批量进度： 批次 " + std::to_string(id) + "：已发 6/6，成功 6，异常 0，未知 0"),
              std::string::npos)
        << lines;
}

// The confirmation must match the file as the server checks it again: the
// row count, the total above the threshold, every error's row dropped and
// every warning acknowledged; anything else makes no run.
TEST_F(BatchRunTest, AConfirmationThatDoesNotMatchTheFileMakesNoRun) {
    start();
    const std::string bad_amount = payout_file(3) + "RC9,1.005,CNY,\r\n";  // line 5 in error
    const std::string twice = payout_file(2) + "RC1,1.00,CNY,\r\n";        // line 4 warns: same receiver and amount
    std::string large = "收款方 receiverId,金额 amount,币种 currency\r\nRC1,90000.00,CNY\r\nRC2,10000.01,CNY\r\n";
    const struct {
        const char* name;
        std::string file, query;
        int status;  // 201: made
    } cases[] = {
        {"row count wrong", payout_file(3), "rows=4", 409},
        {"row count missing", payout_file(3), "", 409},
        {"error not dropped", bad_amount, "rows=3", 409},
        {"error dropped", bad_amount, "rows=3&drop=5", 201},
        {"dropped row counted", bad_amount, "rows=4&drop=5", 409},
        {"drop of no row", payout_file(3), "rows=3&drop=9", 400},
        {"warning not acknowledged", twice, "rows=3", 409},
        {"warning acknowledged", twice, "rows=3&ack=4", 201},
        {"large total not typed", large, "rows=2", 409},
        {"large total wrong", large, "rows=2&total=100000.00", 409},
        {"large total typed with separators", large, "rows=2&total=100,000.01", 201},
        // (The same file again: sent again as a new run, as asked.)
        {"large total typed plainly", large, "rows=2&total=100000.01&again=1", 201},
        {"empty file", "", "rows=0", 400},
        {"not lines", payout_file(3), "rows=3&drop=x", 400},
    };
    int made = 0;
    for (const auto& c : cases) {
        support::ParsedResponse refused;
        const std::int64_t id = confirm(c.file, c.query, &refused);
        if (c.status == 201) {
            EXPECT_GT(id, 0) << c.name << ": " << refused.body;
            ++made;
        } else {
            EXPECT_EQ(id, 0) << c.name;
            EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.body;
        }
    }
    const support::ParsedResponse list = request("GET", "/batch/api/runs");
    EXPECT_EQ(json::parse(list.body).at("runs").as_array().size(), static_cast<size_t>(made)) << list.body;
    EXPECT_EQ(gateway.order_count(), 0);
}

// The same file confirmed again for the same merchant would pay every row a
// second time under fresh request ids: it is refused, naming the earlier
// run, unless the operator asks to send it again as a new run. A run
// cancelled before anything of it was sent does not stand in the way.
TEST_F(BatchRunTest, TheSameFileConfirmedAgainIsRefusedUnlessSentAgainAsANewRun) {
    start();
    const std::string file = payout_file(3);
    auto refused_by = [&](const std::string& query, std::int64_t earlier, const char* earlier_state) {
        support::ParsedResponse r;
        EXPECT_EQ(confirm(file, query, &r), 0) << query;
        EXPECT_EQ(r.status, 409) << r.body;
        const json::object body = json::parse(r.body).as_object();
        EXPECT_EQ(body.at("earlier").at("id").as_int64(), earlier) << r.body;
        EXPECT_EQ(body.at("earlier").at("state").as_string(), earlier_state) << r.body;
        // Named by its id, its time where the console runs (the zone said) and its state.
        const std::string created = std::string(run(earlier).at("run").at("created_at").as_string());
        const int zone = gomod::ZoneMinutes(gomod::UtcSeconds(created).value());
        const std::string at = gomod::LocalTimeText(created, zone) + " " + gomod::ZoneText(zone);
        const std::string en = std::string(body.at("en").as_string());
        EXPECT_NE(en.find("run #" + std::to_string(earlier) + " (" + at + ", " + earlier_state + ")"),
                  std::string::npos)
            << en;
        EXPECT_NE(en.find("\"send this file again as a new run\""), std::string::npos) << en;
    };
    auto runs_made = [&] { return json::parse(request("GET", "/batch/api/runs").body).at("runs").as_array().size(); };

    // Cancelled before it sent anything: the file may be confirmed afresh.
    const std::int64_t withdrawn = confirm(file, "rows=3");
    ASSERT_GT(withdrawn, 0);
    ASSERT_EQ(act(withdrawn, "cancel").status, 202);
    const std::int64_t first = confirm(file, "rows=3");
    ASSERT_GT(first, 0);
    refused_by("rows=3", first, "ready");
    refused_by("rows=3&again=0", first, "ready");
    ASSERT_EQ(act(first, "start").status, 202);
    wait_for(first, "finished");
    refused_by("rows=3", first, "finished");
    EXPECT_EQ(runs_made(), 2u);

    // Another merchant's run, or a file that differs by a byte, is no repeat.
    const support::ParsedResponse other =
        request("POST", "/batch/api/runs?merchantId=M2&partnerId=P1&fileName=pay.csv&rows=3", file);
    EXPECT_EQ(other.status, 201) << other.body;
    EXPECT_GT(confirm(file + "RC4,4.00,CNY,\r\n", "rows=4"), 0);

    // Asked for: a new run with request ids of its own, each sent once.
    const std::int64_t again = confirm(file, "rows=3&again=1");
    ASSERT_GT(again, 0);
    ASSERT_EQ(act(again, "start").status, 202);
    const json::object done = wait_for(again, "finished");
    EXPECT_EQ(count(done, "success"), 3);
    EXPECT_EQ(gateway.order_count(), 6);
    expect_each_once();
    // The newest run of the file is the one a further confirmation names.
    refused_by("rows=3", again, "finished");
    EXPECT_EQ(runs_made(), 5u);
}

// Two confirmations of one file at the same moment (two tabs) make one run.
TEST_F(BatchRunTest, TwoConfirmationsOfOneFileAtOnceMakeOneRun) {
    start();
    const std::string file = payout_file(200);
    std::atomic<int> made{0}, refused{0};
    std::vector<std::thread> tabs;
    for (int i = 0; i < 4; ++i)
        tabs.emplace_back([&] {
            const int status =
                request("POST", "/batch/api/runs?merchantId=M1&partnerId=P1&fileName=pay.csv&rows=200", file).status;
            (status == 201 ? made : refused) += status == 201 || status == 409 ? 1 : 0;
        });
    for (std::thread& t : tabs) t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(refused.load(), 3);
}

TEST_F(BatchRunTest, ADroppedRowIsNeverSentAndTheExportListsEveryRow) {
    start();
    std::string file =
        "收款方 receiverId,金额 amount,币种 currency,备注 remark\r\n"
        "RC1,1.00,CNY,\"=HYPERLINK(\"\"x\"\")\"\r\n"
        "RC2,2.00,CNY,refused\r\n"
        "RC3,0,CNY,\r\n"
        "RC4,4.00,CNY,\"two, parts\"\r\n";
    const std::int64_t id = confirm(file, "rows=3&drop=4");
    ASSERT_GT(id, 0);
    ASSERT_EQ(act(id, "start").status, 202);
    const json::object done = wait_for(id, "finished");
    EXPECT_EQ(count(done, "success"), 2);
    EXPECT_EQ(count(done, "anomaly"), 1);
    EXPECT_EQ(count(done, "dropped"), 1);
    EXPECT_EQ(gateway.order_count(), 3);

    const support::ParsedResponse csv = request("GET", "/batch/api/runs/" + std::to_string(id) + "/export");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    ASSERT_TRUE(csv.body.starts_with("\xEF\xBB\xBF")) << csv.body;
    std::vector<std::string> lines;
    for (size_t at = 3; at < csv.body.size();) {
        const size_t end = csv.body.find("\r\n", at);
        lines.push_back(csv.body.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 5u) << csv.body;
    // The file had no request ids: the results name the ones the run made.
    EXPECT_EQ(lines[0],
              "收款方 receiverId,金额 amount,币种 currency,备注 remark,请求流水号 requestId,结果 outcome,网关订单号 "
              "gatewayOrderId,代码 code,信息 message,时间 time (" +
                  gomod::ZoneText(gomod::ZoneMinutes(std::time(nullptr))) + ")");
    const std::regex row_id(R"(,(\d{20,}),)");
    std::set<std::string> ids;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, row_id)) << lines[i];
        ids.insert(m[1]);
    }
    EXPECT_EQ(ids.size(), 4u);  // one request id a row, each its own
    // A formula is text, behind an apostrophe.
    EXPECT_TRUE(
        std::regex_search(lines[1], std::regex(R"re(^RC1,1\.00,CNY,"'=HYPERLINK\(""x""\)",\d+,成功 success,G-)re")))
        << lines[1];
    EXPECT_TRUE(std::regex_search(
        lines[2], std::regex(R"re(^RC2,2\.00,CNY,refused,\d+,失败 failed,,RECEIVER_INVALID,receiver unknown,20)re")))
        << lines[2];
    EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"re(^RC3,0,CNY,,\d+,已剔除 dropped,,,,)re"))) << lines[3];
    EXPECT_TRUE(std::regex_search(lines[4], std::regex(R"re(^RC4,4\.00,CNY,"two, parts",\d+,成功 success,)re")))
        << lines[4];
    // The time in local time, as the header's zone says.
    EXPECT_TRUE(std::regex_search(lines[4], std::regex(R"re(,\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)re"))) << lines[4];
}

TEST_F(BatchRunTest, PauseStopsRowsNotYetSentAndResumeSendsOnlyTheRest) {
    gateway.hold = 100ms;
    start(2);
    const std::int64_t id = confirm(payout_file(40), "rows=40&total=" + total_of(40));
    ASSERT_GT(id, 0);
    ASSERT_EQ(act(id, "start").status, 202);
    while (gateway.order_count() < 4) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(act(id, "pause").status, 202);
    const json::object paused = wait_for(id, "paused");
    EXPECT_EQ(paused.at("run").at("paused_why").as_string(), "operator");
    const int sent = gateway.order_count();
    EXPECT_LT(sent, 40);
    EXPECT_EQ(paused.at("queued").as_int64(), 40 - sent);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gateway.order_count(), sent);  // nothing leaves while paused
    EXPECT_EQ(act(id, "pause").status, 409);

    ASSERT_EQ(act(id, "resume").status, 202);
    const json::object done = wait_for(id, "finished");
    EXPECT_EQ(count(done, "success"), 40);
    EXPECT_EQ(gateway.order_count(), 40);
    expect_each_once();
    EXPECT_EQ(act(id, "resume").status, 409);  // a finished run stays finished
}

TEST_F(BatchRunTest, CancelStopsRowsNotYetSentForGood) {
    gateway.hold = 100ms;
    start(2);
    const std::int64_t id = confirm(payout_file(30), "rows=30");
    ASSERT_GT(id, 0);
    ASSERT_EQ(act(id, "start").status, 202);
    while (gateway.order_count() < 2) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(act(id, "cancel").status, 202);
    const json::object cancelled = wait_for(id, "cancelled");
    const int sent = gateway.order_count();
    EXPECT_EQ(count(cancelled, "success"), sent);  // those in flight finished
    EXPECT_EQ(count(cancelled, "cancelled"), 30 - sent);
    EXPECT_EQ(cancelled.at("queued").as_int64(), 0);
    EXPECT_EQ(act(id, "resume").status, 409);
    EXPECT_EQ(act(id, "start").status, 409);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gateway.order_count(), sent);
    // Some of it was paid: the same file is not taken again as if it had not been.
    support::ParsedResponse refused;
    EXPECT_EQ(confirm(payout_file(30), "rows=30", &refused), 0);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(json::parse(refused.body).at("earlier").at("id").as_int64(), id) << refused.body;
    EXPECT_EQ(json::parse(refused.body).at("earlier").at("state").as_string(), "cancelled") << refused.body;
    // The export accounts for every row: the ones sent with their outcome, the rest cancelled.
    const support::ParsedResponse csv = request("GET", "/batch/api/runs/" + std::to_string(id) + "/export");
    ASSERT_EQ(csv.status, 200);
    std::map<std::string, int> exported;
    int lines = 0;
    for (size_t at = csv.body.find("\r\n") + 2; at < csv.body.size(); ++lines) {
        const size_t end = csv.body.find("\r\n", at);
        const std::string line = csv.body.substr(at, end - at);
        // receiver, amount, currency, remark, the request id the run made, then the outcome
        size_t cell = 0;
        for (int i = 0; i < 5; ++i) cell = line.find(',', cell) + 1;
        ++exported[line.substr(cell, line.find(',', cell) - cell)];
        at = end + 2;
    }
    EXPECT_EQ(lines, 30);
    EXPECT_EQ(exported["成功 success"], sent);
    EXPECT_EQ(exported["已取消 cancelled"], 30 - sent);
    // A ready run is cancelled at once.
    const std::int64_t ready = confirm(payout_file(3), "rows=3");
    EXPECT_EQ(act(ready, "cancel").status, 202);
    EXPECT_EQ(state(ready), "cancelled");
}

// Two tabs pressing start (or resume) at once: one runner takes the run, the
// other is refused, and while it sends neither settle nor another start gets
// in; every row reaches the gateway once.
TEST_F(BatchRunTest, StartPressedInTwoTabsAtOnceSendsEachRowOnce) {
    gateway.hold = 50ms;
    start(4);
    const std::int64_t id = confirm(payout_file(24), "rows=24");
    ASSERT_GT(id, 0);
    std::atomic<int> started{0}, refused{0};
    std::vector<std::thread> tabs;
    for (const char* action : {"start", "resume", "start", "resume"})
        tabs.emplace_back([&, action] {
            const int status = act(id, action).status;
            if (status == 202) ++started;
            else if (status == 409) ++refused;
        });
    for (std::thread& t : tabs) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    while (gateway.order_count() < 1) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(act(id, "settle").status, 409);
    EXPECT_EQ(act(id, "resume").status, 409);
    const json::object done = wait_for(id, "finished");
    EXPECT_EQ(count(done, "success"), 24);
    EXPECT_EQ(gateway.order_count(), 24);
    expect_each_once();
}

// A console that begins to stop refuses every new order: the run it was
// sending stops as a killed one would, interrupted (never a pause the
// operator would read as the journal's refusal), its rows in flight
// answered and the rest still queued.
TEST_F(BatchRunTest, AConsoleThatBeginsToStopLeavesItsRunInterrupted) {
    gateway.hold = 100ms;
    start(2);
    const std::int64_t id = confirm(payout_file(20), "rows=20");
    ASSERT_GT(id, 0);
    ASSERT_EQ(act(id, "start").status, 202);
    while (gateway.order_count() < 2) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(journal->StopBeginning(10s));
    const json::object stopped = wait_for(id, "interrupted");
    EXPECT_EQ(stopped.at("run").at("paused_why").as_string(), "") << json::serialize(stopped);
    const int sent = gateway.order_count();
    EXPECT_EQ(count(stopped, "success"), sent);
    EXPECT_EQ(stopped.at("queued").as_int64(), 20 - sent);
    EXPECT_EQ(stopped.at("unknown").as_int64(), 0);
    expect_each_once();
}

// Five unknown outcomes one after another pause the run; it resumes only
// once they are settled, and settling gives each the gateway's own outcome.
TEST_F(BatchRunTest, FiveUnknownsInARowBrakeTheRunAndSettlingGivesEachTheGatewaysOutcome) {
    start(1);
    gateway.lose_all = true;
    const std::int64_t id = confirm(payout_file(12), "rows=12");
    ASSERT_GT(id, 0);
    ASSERT_EQ(act(id, "start").status, 202);
    const json::object braked = wait_for(id, "paused");
    EXPECT_EQ(braked.at("run").at("paused_why").as_string(), "brake: unknowns in a row");
    EXPECT_EQ(gateway.order_count(), 5);
    EXPECT_EQ(count(braked, "unknown"), 5);
    EXPECT_EQ(braked.at("queued").as_int64(), 7);
    const support::ParsedResponse refused = act(id, "resume");
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("settle them first"), std::string::npos) << refused.body;

    gateway.lose_all = false;
    ASSERT_EQ(act(id, "settle").status, 202);
    const json::object settled = wait_for(id, "paused");
    EXPECT_EQ(count(settled, "unknown"), 0);
    EXPECT_EQ(count(settled, "success"), 5);  // the gateway had taken each
    const json::object successes = run(id, "?outcome=success");
    const json::array& rows = successes.at("rows").as_array();
    ASSERT_EQ(rows.size(), 5u);
    for (const json::value& r : rows)
        EXPECT_EQ(r.at("gateway_order_id").as_string(), "G-" + std::string(r.at("request_id").as_string()));

    ASSERT_EQ(act(id, "resume").status, 202);
    const json::object done = wait_for(id, "finished");
    EXPECT_EQ(count(done, "success"), 12);
    EXPECT_EQ(gateway.order_count(), 12);
    expect_each_once();
}

// A run whose sending ended with unknown rows is unsettled until they are
// settled; an order the gateway never took is settled as not placed.
TEST_F(BatchRunTest, AnUnsettledRunIsFinishedBySettling) {
    start(2);
    const std::int64_t id = confirm(payout_file(6, [](int i) { return i % 3 == 0 ? "lost" : ""; }), "rows=6");
    ASSERT_GT(id, 0);
    ASSERT_EQ(act(id, "start").status, 202);
    const json::object sent = wait_for(id, "unsettled");
    EXPECT_EQ(count(sent, "unknown"), 2);
    EXPECT_EQ(count(sent, "success"), 4);
    ASSERT_EQ(act(id, "settle").status, 202);
    const json::object done = wait_for(id, "finished");
    EXPECT_EQ(count(done, "success"), 6);
    EXPECT_EQ(gateway.order_count(), 6);
}

TEST_F(BatchRunTest, AnUnreachableGatewayBrakesTheRunAtOnce) {
    // A port nothing listens on: the connection is refused.
    start(1, "https://127.0.0.1:1");
    const std::int64_t id = confirm(payout_file(10), "rows=10");
    ASSERT_GT(id, 0);
    ASSERT_EQ(act(id, "start").status, 202);
    const json::object braked = wait_for(id, "paused");
    EXPECT_EQ(braked.at("run").at("paused_why").as_string(), "brake: gateway unreachable");
    EXPECT_EQ(count(braked, "not sent"), 1);
    EXPECT_EQ(braked.at("queued").as_int64(), 9);
}

// Orders arrive at most `concurrency` at once (the next one only when one
// has been answered) and at most `rate` a second.
TEST_F(BatchRunTest, RowsGoAtMostTheConcurrencyAtOnceAndTheRateASecond) {
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    gateway.on_order = [&](const std::string&) {
        std::lock_guard<std::mutex> hold(lock);
        arrivals.push_back(std::chrono::steady_clock::now());
    };
    auto gaps = [&](size_t apart) {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::chrono::milliseconds> out;
        for (size_t i = 0; i + apart < arrivals.size(); ++i)
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i + apart] - arrivals[i]));
        return out;
    };
    {
        gateway.hold = 300ms;
        start(2);
        const std::int64_t id = confirm(payout_file(6), "rows=6");
        ASSERT_EQ(act(id, "start").status, 202);
        wait_for(id, "finished");
        ASSERT_EQ(arrivals.size(), 6u);
        // The third order waits for the first one's answer, and so on.
        for (auto gap : gaps(2)) EXPECT_GE(gap, 250ms);
        // Two do go at once.
        EXPECT_LT(gaps(1).front(), 150ms);
    }
    server.reset();
    cd.reset();
    arrivals.clear();
    gateway.hold = 0ms;
    start(8, "", 10);  // ten a second
    const std::int64_t id = confirm(payout_file(6), "rows=6&again=1");
    ASSERT_EQ(act(id, "start").status, 202);
    wait_for(id, "finished");
    ASSERT_EQ(arrivals.size(), 6u);
    for (auto gap : gaps(1)) EXPECT_GE(gap, 80ms);
}

TEST_F(BatchRunTest, TheInterfaceRefusesWhatItCannotDo) {
    start();
    EXPECT_EQ(request("GET", "/batch/api/runs/99").status, 404);
    EXPECT_EQ(request("GET", "/batch/api/runs/x").status, 404);
    EXPECT_EQ(act(99, "start").status, 409);
    EXPECT_EQ(act(99, "fly").status, 404);
    const std::int64_t id = confirm(payout_file(2), "rows=2");
    EXPECT_EQ(request("GET", "/batch/api/runs/" + std::to_string(id) + "/start").status, 405);
    EXPECT_EQ(act(id, "settle").status, 409);  // nothing was sent yet
    EXPECT_EQ(request("DELETE", "/batch/api/runs").status, 405);
}

// The console itself, killed mid-run and started again on the same journal:
// the run shows as interrupted, nothing resumes by itself, its rows left
// sending are unknown until settled, resume sends only the queued rows, and
// no row ever reaches the gateway twice.
class ProgramRuns : public ::testing::Test {
protected:
    void SetUp() override {
        material_ = std::make_unique<Material>();
        material = material_.get();  // the gateway's keys
        gateway.hold = 150ms;
    }
    void TearDown() override {
        if (HasFailure() && console) std::fprintf(stderr, "console:\n%s\n", console->output().substr(0, 6000).c_str());
        console.reset();
        gateway.peer.reset();
        material = nullptr;
    }
    void start_console() {
        support::ScopedChdir cd(material_->site());
        const char* bin = std::getenv("TC_BINARY_DIR");
        console = std::make_unique<support::ChildProcess>(
            std::string(bin && *bin ? bin : "build") + "/transfer-console", std::vector<std::string>{},
            std::vector<std::string>{"TRANSFER_CONSOLE_GATEWAY_URL=" + gateway.url(),
                                     std::string("TRANSFER_CONSOLE_KEYSTORE_PASSWORD=") + kPassword,
                                     "TRANSFER_CONSOLE_CA_FILE=" + support::fixtureTls().gatewayCa,
                                     "TRANSFER_CONSOLE_BATCH_CONCURRENCY=4"});
        ASSERT_TRUE(console->waitForOutput("serving http://localhost:8082/", 30s)) << console->output();
    }
    support::ParsedResponse request(const std::string& method, const std::string& target,
                                    const std::string& body = "") {
        support::Connection c(8082);
        c.send(method + " " + target + " HTTP/1.1\r\nHost: localhost:8082\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read_response(false, 20000);
    }
    json::object run(std::int64_t id) {
        const support::ParsedResponse r = request("GET", "/batch/api/runs/" + std::to_string(id) + "?limit=500");
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).as_object();
    }
    json::object wait_for(std::int64_t id, const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        json::object last;
        do {
            last = run(id);
            if (last.at("run").at("state").as_string() == wanted && last.at("live").is_null()) return last;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "run " << id << " is not " << wanted << ": " << json::serialize(last);
        return last;
    }

    std::unique_ptr<Material> material_;
    Gateway gateway;
    std::unique_ptr<support::ChildProcess> console;
};

TEST_F(ProgramRuns, AConsoleKilledMidRunNeverSendsARowTwiceAndLosesNone) {
    constexpr int kRows = 60;
    start_console();
    const support::ParsedResponse made =
        request("POST", "/batch/api/runs?merchantId=M1&partnerId=P1&rows=" + std::to_string(kRows), payout_file(kRows));
    ASSERT_EQ(made.status, 201) << made.body;
    const std::int64_t id = json::parse(made.body).at("id").as_int64();
    ASSERT_EQ(request("POST", "/batch/api/runs/" + std::to_string(id) + "/start").status, 202);

    // Killed twice while orders are in flight (the gateway holds each one a
    // while), started again each time.
    std::int64_t unknown_after_kills = 0;
    for (int kill = 0; kill < 2; ++kill) {
        const int before = gateway.order_count();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (gateway.order_count() < before + 6 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        console->kill();
        start_console();
        std::this_thread::sleep_for(300ms);
        const json::object after = run(id);
        EXPECT_EQ(after.at("run").at("state").as_string(), "interrupted") << kill;
        EXPECT_TRUE(after.at("live").is_null());
        EXPECT_EQ(after.at("sending").as_int64(), 0);  // every row left sending is unknown now
        const int sent = gateway.order_count();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(gateway.order_count(), sent) << "nothing resumes by itself";
        unknown_after_kills += after.at("unknown").as_int64();
        if (after.at("unknown").as_int64() > 0) {
            EXPECT_EQ(request("POST", "/batch/api/runs/" + std::to_string(id) + "/resume").status, 409);
            ASSERT_EQ(request("POST", "/batch/api/runs/" + std::to_string(id) + "/settle").status, 202);
            const json::object settled = wait_for(id, "interrupted");
            EXPECT_EQ(settled.at("unknown").as_int64(), 0) << json::serialize(settled);
        }
        ASSERT_EQ(request("POST", "/batch/api/runs/" + std::to_string(id) + "/resume").status, 202);
    }
    EXPECT_GT(unknown_after_kills, 0) << "no order was in flight at a kill";
    const json::object done = wait_for(id, "finished");
    // Every row accounted for: it reached the gateway once and succeeded,
    // or the gateway never had it ("not placed", settled so by a query).
    std::int64_t success = 0, not_placed = 0;
    for (const auto& [outcome, n] : done.at("counts").as_object()) {
        if (outcome == "success") success = n.as_int64();
        else if (outcome == "not placed") not_placed = n.as_int64();
        else ADD_FAILURE() << "a row is " << outcome;
    }
    EXPECT_EQ(success + not_placed, kRows);
    EXPECT_EQ(success, gateway.order_count());
    for (const auto& [request_id, times] : gateway.orders()) EXPECT_EQ(times, 1) << request_id;
    const json::array& rows = done.at("rows").as_array();
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
    const auto at_gateway = gateway.orders();
    for (const json::value& r : rows)
        EXPECT_EQ(at_gateway.count(std::string(r.at("request_id").as_string())),
                  r.at("outcome").as_string() == "success" ? 1u : 0u)
            << json::serialize(r);
}

// Stopped with TERM mid-run, the console lets the rows in flight finish and
// takes no other: the run is interrupted (as after a kill), not a run the
// journal refused, and the next start shows it so with every row accounted
// for; resuming sends only the rows still queued.
TEST_F(ProgramRuns, AConsoleStoppedMidRunLeavesTheRunInterrupted) {
#ifdef _WIN32
    GTEST_SKIP() << "no TERM on Windows: stop() ends the program as a kill does, which the killed-console test covers";
#endif
    constexpr int kRows = 40;
    start_console();
    const support::ParsedResponse made =
        request("POST", "/batch/api/runs?merchantId=M1&partnerId=P1&rows=" + std::to_string(kRows), payout_file(kRows));
    ASSERT_EQ(made.status, 201) << made.body;
    const std::int64_t id = json::parse(made.body).at("id").as_int64();
    ASSERT_EQ(request("POST", "/batch/api/runs/" + std::to_string(id) + "/start").status, 202);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (gateway.order_count() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(console->stop(), 0) << console->output();
    const int sent = gateway.order_count();
    ASSERT_LT(sent, kRows);

    start_console();
    const json::object after = run(id);
    EXPECT_EQ(after.at("run").at("state").as_string(), "interrupted") << json::serialize(after);
    EXPECT_EQ(after.at("unknown").as_int64(), 0);  // those in flight were answered before it stopped
    EXPECT_EQ(after.at("queued").as_int64(), kRows - sent);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gateway.order_count(), sent) << "nothing resumes by itself";
    ASSERT_EQ(request("POST", "/batch/api/runs/" + std::to_string(id) + "/resume").status, 202);
    const json::object done = wait_for(id, "finished");
    const json::value* success = done.at("counts").as_object().if_contains("success");
    EXPECT_EQ(success ? success->as_int64() : 0, kRows) << json::serialize(done);
    EXPECT_EQ(gateway.order_count(), kRows);
    for (const auto& [request_id, times] : gateway.orders()) EXPECT_EQ(times, 1) << request_id;
}

}  // namespace
