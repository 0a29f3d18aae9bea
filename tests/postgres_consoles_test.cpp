// Several desks on one shared PostgreSQL journal, each desk the real
// console program. The console always listens on port 8082, so each desk
// runs in a network namespace of its own (made here, its loopback up),
// reaching the server by its Unix socket and the gateway, a scripted HTTPS
// peer of this program's, through a listener the peer opens inside that
// namespace. Every page, answer and line of output the test sees is kept and
// searched for the journal's password at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/https_peer.h"
#include "support/json_object.h"
#include "support/pg_cluster.h"
#include "support/test_server.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr unsigned short kConsolePort = 8082;

using support::envDir;

// A network namespace of the test's own with its loopback up: sockets made
// and programs started by run() live in it.
class NetNamespace {
public:
    NetNamespace() {
        std::string why;
        std::thread([&] { why = make(); }).join();
        if (!why.empty()) throw std::runtime_error(why);
    }
    ~NetNamespace() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // Runs `f` on a thread inside the namespace; its result, or its exception.
    template <class F>
    auto run(F&& f) -> decltype(f()) {
        return std::async(std::launch::async,
                          [&] {
                              if (::setns(fd_, CLONE_NEWNET) != 0)
                                  throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
                              return f();
                          })
            .get();
    }

private:
    // On a thread of its own, which alone moves into the new namespace.
    std::string make() {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
        up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
        const std::string why = up ? "" : std::string("the loopback does not come up: ") + std::strerror(errno);
        if (s >= 0) ::close(s);
        return why;
    }

    int fd_ = -1;
};

// A text member of a JSON object text ("" when absent).
std::string member(const std::string& text, const char* name) {
    const utils::JsonObject top = utils::getMapFromJson(text);
    auto it = top.find(name);
    return it != top.end() && it->second.kind == utils::JsonKind::String ? it->second.string : "";
}

// The scripted gateway, one for every desk: a listener in each desk's
// namespace, one count of the orders that reached it across them all. An
// order is answered as placed at once, unless the test holds its request id
// (answered once released) or loses it (the connection reset after the
// order was taken, so the console cannot know).
class Gateway {
public:
    // Its URL as seen from inside the namespace.
    std::string listenIn(NetNamespace& ns) {
        auto peer = ns.run([this] {
            return std::make_unique<support::HttpsPeer>(
                support::fixtureTls().gatewayPeer, [this](const support::ReceivedRequest& r) { return answer(r); });
        });
        std::string url = peer->url("");
        while (!url.empty() && url.back() == '/') url.pop_back();
        std::lock_guard<std::mutex> guard(lock_);
        peers_.push_back(std::move(peer));
        return url;
    }
    void hold(const std::string& request) {
        std::lock_guard<std::mutex> guard(lock_);
        held_.insert(request);
    }
    void releaseAll() {
        std::lock_guard<std::mutex> guard(lock_);
        held_.clear();
    }
    // Every order's answer waits this long at the gateway.
    void delayOrders(std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> guard(lock_);
        delay_ = delay;
    }
    void lose(const std::string& request) {
        std::lock_guard<std::mutex> guard(lock_);
        lost_.insert(request);
    }
    // How many times each request id reached the gateway as an order.
    std::map<std::string, int> orders() const {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }
    int ordersOf(const std::string& request) const {
        const auto all = orders();
        auto it = all.find(request);
        return it == all.end() ? 0 : it->second;
    }
    // Waits until the order has arrived; false after the timeout.
    bool waitForOrder(const std::string& request, std::chrono::milliseconds timeout = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ordersOf(request) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return ordersOf(request) > 0;
    }

private:
    bool isHeld(const std::string& request) const {
        std::lock_guard<std::mutex> guard(lock_);
        return held_.count(request) > 0;
    }

    // The gateway's signed, sealed answer with these members.
    static support::ScriptedAnswer sealed(const std::vector<std::pair<std::string, std::string>>& members) {
        const support::KeyMaterial& m = support::fixtureKeys();
        const base::TextResult sig = utils::Sign(utils::Sha1(utils::GetMapSortJson(support::jsonObject(members))),
                                                 utils::ReadKeyFile(m.gatewayKeyStore), support::kFixturePassword);
        auto signedMembers = members;
        signedMembers.emplace_back("hmac", sig.value);
        const std::string key = utils::GetRandomString(16);
        support::ScriptedAnswer a;
        a.headers = {{"Content-Type", "application/json"},
                     {"encryptKey", utils::PublicEncrypt(key, utils::ReadKeyFile(m.merchantCertificate)).value}};
        a.body = "{\"data\":\"" + utils::AesECBEncrypt(support::jsonObject(signedMembers), key).value + "\"}";
        return a;
    }

    support::ScriptedAnswer answer(const support::ReceivedRequest& r) {
        const support::KeyMaterial& m = support::fixtureKeys();
        const base::TextResult key = utils::PrivateDecrypt(
            r.header("Encryptkey"), utils::ReadKeyFile(m.gatewayKeyStore), support::kFixturePassword);
        const std::string request = member(utils::AesECBDecrypt(r.body, key.value).value, "requestId");
        if (r.target() == "/transferAccount/query")
            return sealed(
                {{"merchantId", "M1"}, {"requestId", request}, {"status", "FAIL"}, {"code", "ORDER_NOT_FOUND"}});
        bool lost = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++seen_[request];
            lost = lost_.count(request) > 0;
        }
        support::ScriptedAnswer a;
        if (lost) {
            a.reset = true;
            return a;
        }
        a = sealed({{"merchantId", "M1"},
                    {"requestId", request},
                    {"partnerId", "P1"},
                    {"status", "SUCCESS"},
                    {"code", "0000"},
                    {"orderId", "G-" + request}});
        a.heldWhile = [this, request] { return isHeld(request); };
        std::lock_guard<std::mutex> guard(lock_);
        a.delay = delay_;
        return a;
    }

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<support::HttpsPeer>> peers_;
    std::map<std::string, int> seen_;
    std::set<std::string> held_, lost_;
    std::chrono::milliseconds delay_{0};
};

// A row of the shared journal's operations, read by the server's own psql.
struct Row {
    long id = 0;
    std::string request, state, reason, instance;
};

// One desk: its namespace, its working folder (pages and key material), the
// gateway's URL from there, and its console while one runs.
struct Desk {
    std::string name;
    std::unique_ptr<NetNamespace> ns;
    support::TempDir site;
    std::string gatewayUrl;
    std::unique_ptr<support::ChildProcess> console;
};

class SharedJournal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::PgCluster::Available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (no initdb, pg_ctl, psql in " << support::kPgBinDir
                         << "); ./run installs it";
        try {
            NetNamespace probe;
        } catch (const std::runtime_error& e) {
            GTEST_SKIP() << "each console needs a network namespace of its own, and none can be made here: "
                         << e.what();
        }
        std::string why;
        cluster_ = support::SharedPgCluster(why);
        ASSERT_NE(cluster_, nullptr) << why;
        database_ = support::TestDatabaseName("c_");
        cluster_->CreateDatabase(database_);
        // By the server's socket (the desks' namespaces have no route to its
        // TCP port), with the role's password in the URI all the same.
        journal_ = "postgresql://" + cluster_->user() + ":" + cluster_->password() + "@/" + database_ +
                   "?host=" + cluster_->socket_dir() + "&port=" + std::to_string(cluster_->port());
    }

    void TearDown() override {
        gateway_.releaseAll();
        // Each console ends as TERM asks, whatever it went through, and says nothing of a fault in itself.
        for (auto& desk : desks_) EXPECT_EQ(stop(*desk), 0) << desk->name;
        for (const auto& [where, text] : seen_) {
            if (!where.ends_with("console output")) continue;
            for (const char* fault : {"Sanitizer", "runtime error:", "terminate called"})
                EXPECT_EQ(text.find(fault), std::string::npos) << where << ":\n" << text;
        }
        if (cluster_ == nullptr) return;
        const std::string password = cluster_->password();
        ASSERT_FALSE(password.empty());
        for (const auto& [where, text] : seen_) {
            const size_t at = text.find(password);
            // Shown around where it was, itself left out.
            EXPECT_EQ(at, std::string::npos) << "the journal's password in " << where << ", after \""
                                             << text.substr(at < 200 ? 0 : at - 200, std::min<size_t>(at, 200)) << "\"";
        }
    }

    Desk& addDesk(const std::string& name) {
        auto desk = std::make_unique<Desk>();
        desk->name = name;
        desk->ns = std::make_unique<NetNamespace>();
        desk->gatewayUrl = gateway_.listenIn(*desk->ns);
        const fs::path www = fs::path(envDir("TC_SOURCE_DIR", ".")) / "www";
        fs::copy(www / "view", desk->site.path() / "view", fs::copy_options::recursive);
        fs::copy(www / "js", desk->site.path() / "js", fs::copy_options::recursive);
        fs::create_directories(desk->site.path() / "package");
        fs::copy_file(support::fixtureKeys().keyStore, desk->site.path() / "package" / "client.pfx");
        fs::copy_file(support::fixtureKeys().certificate, desk->site.path() / "package" / "quorvel.cer");
        desks_.push_back(std::move(desk));
        return *desks_.back();
    }

    // The desk's console, started in its namespace and folder; it has taken
    // the journal over once it says it serves.
    std::unique_ptr<support::ChildProcess> launch(Desk& desk, const std::string& journal) {
        std::vector<std::string> env = {
            "TRANSFER_CONSOLE_JOURNAL=" + journal,
            "TRANSFER_CONSOLE_DESK=" + desk.name,
            "TRANSFER_CONSOLE_GATEWAY_URL=" + desk.gatewayUrl,
            "TRANSFER_CONSOLE_KEYSTORE_PASSWORD=" + std::string(support::kFixturePassword),
            "TRANSFER_CONSOLE_CA_FILE=" + support::fixtureTls().gatewayCa,
        };
        const std::string program = envDir("TC_BINARY_DIR", "build") + "/transfer-console";
        return desk.ns->run([&] {
            support::ScopedChdir cd(desk.site.path());
            return std::make_unique<support::ChildProcess>(program, std::vector<std::string>{}, env);
        });
    }
    void start(Desk& desk) {
        ASSERT_EQ(desk.console, nullptr) << desk.name << " runs already";
        desk.console = launch(desk, journal_);
        ASSERT_TRUE(desk.console->waitForOutput("serving http://localhost:8082/", 30s))
            << desk.name << ": " << desk.console->output();
    }
    // Its output kept, then stopped (TERM) unless it ended already; its exit status.
    int stop(Desk& desk) {
        if (desk.console == nullptr) return 0;
        const int status = desk.console->stop();
        keep(desk.name + "'s console output", desk.console->outputAtEnd(5s));
        desk.console.reset();
        return status;
    }
    void kill(Desk& desk) {
        ASSERT_NE(desk.console, nullptr);
        desk.console->kill();
        keep(desk.name + "'s console output", desk.console->outputAtEnd(5s));
        desk.console.reset();
    }

    // One exchange with the desk's console; its answer kept.
    support::ParsedResponse ask(Desk& desk, const std::string& request, int idleMs = 30000) {
        std::unique_ptr<support::Connection> c =
            desk.ns->run([] { return std::make_unique<support::Connection>(kConsolePort); });
        c->send(request);
        support::ParsedResponse answer = c->read_response(false, idleMs);
        std::string headers;
        for (const auto& [name, value] : answer.headers.items) headers += name + ": " + value + "\n";
        keep(desk.name + ": " + request.substr(0, request.find("\r\n")), headers + "\n" + answer.body);
        return answer;
    }
    // True when the desk's console closes the connection without a byte of answer.
    bool goesUnanswered(Desk& desk, const std::string& request) {
        std::unique_ptr<support::Connection> c =
            desk.ns->run([] { return std::make_unique<support::Connection>(kConsolePort); });
        c->send(request);
        return c->closed_by_peer(30000) && c->unread().empty();
    }
    support::ParsedResponse get(Desk& desk, const std::string& target) {
        return ask(desk, "GET " + target + " HTTP/1.1\r\nHost: localhost:8082\r\n\r\n", 10000);
    }
    static std::string order(const std::string& request, const char* connection = "") {
        const std::string body = "merchantId=M1&requestId=" + request +
                                 "&partnerId=P1&receiverId=RC&amount=3.00&currency=CNY"
                                 "&notifyUrl=https://n.example/&remark=desk&deputeMark=0";
        return std::string("POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:8082\r\n") + connection +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    // The journal's order rows, oldest first.
    std::vector<Row> rows() const {
        std::istringstream lines(cluster_->Psql(database_,
                                                "SELECT id, request_id, state, coalesce(reason, ''),"
                                                " coalesce(instance, '') FROM operations WHERE kind = 'order'"
                                                " ORDER BY id"));
        std::vector<Row> out;
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> cells;
            for (size_t at = 0;; at = line.find('|', at) + 1) {
                cells.push_back(line.substr(at, line.find('|', at) - at));
                if (line.find('|', at) == std::string::npos) break;
            }
            if (cells.size() == 5) out.push_back({std::stol(cells[0]), cells[1], cells[2], cells[3], cells[4]});
        }
        return out;
    }
    // "state/reason" of the request id's one row; "" when it has none, "several" when more.
    std::string rowState(const std::string& request) const {
        std::string found;
        for (const Row& r : rows())
            if (r.request == request) found = found.empty() ? r.state + "/" + r.reason : "several";
        return found;
    }
    bool waitForState(const std::string& request, const std::string& state, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (rowState(request) != state && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return rowState(request) == state;
    }
    // The advisory locks the server holds now: the running consoles' leases.
    int leases() const {
        return std::stoi(cluster_->Psql(database_, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"));
    }

    // True once exactly n leases are held.
    bool waitForLeases(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (leases() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        return leases() == n;
    }

    // Called from the threads that ask the desks at once.
    void keep(const std::string& where, const std::string& text) {
        std::lock_guard<std::mutex> guard(seen_lock_);
        seen_.emplace_back(where, text);
    }

    support::PgCluster* cluster_ = nullptr;
    std::string database_, journal_;
    Gateway gateway_;
    std::vector<std::unique_ptr<Desk>> desks_;
    std::mutex seen_lock_;
    std::vector<std::pair<std::string, std::string>>
        seen_;  // where, what: everything the test was shown (under seen_lock_)
};

// What the history interface lists under a query, as a desk's pages read it.
std::string listed(const support::ParsedResponse& r) { return std::to_string(r.status) + " " + r.body; }

TEST_F(SharedJournal, OneRequestIdFromTwoDesksAtOnceLeavesOnceAndEveryDeskSeesEveryRow) {
    Desk& a = addDesk("desk-a");
    Desk& b = addDesk("desk-b");
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    ASSERT_EQ(ask(a, order("OWN-A")).status, 200);
    ASSERT_EQ(ask(b, order("OWN-B")).status, 200);
    gateway_.lose("LOST-A");  // its outcome unknown: one for "needs attention"
    ask(a, order("LOST-A"));
    ASSERT_EQ(rowState("LOST-A").rfind("unknown/", 0), 0u) << rowState("LOST-A");

    // Both desks send the same order at the same moment; the gateway holds
    // the one it gets, so the other meets it in flight.
    gateway_.hold("SAME");
    std::promise<void> go;
    std::shared_future<void> fired = go.get_future().share();
    std::future<support::ParsedResponse> fromA = std::async(std::launch::async, [&] {
        fired.wait();
        return ask(a, order("SAME"));
    });
    std::future<support::ParsedResponse> fromB = std::async(std::launch::async, [&] {
        fired.wait();
        return ask(b, order("SAME"));
    });
    go.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fromA.wait_for(10ms) != std::future_status::ready && fromB.wait_for(10ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    const bool aRefused = fromA.wait_for(0s) == std::future_status::ready;
    ASSERT_TRUE(aRefused || fromB.wait_for(0s) == std::future_status::ready) << "neither desk was answered";
    std::future<support::ParsedResponse>& refusedOne = aRefused ? fromA : fromB;
    std::future<support::ParsedResponse>& sentOne = aRefused ? fromB : fromA;
    // The other is still with the gateway: both were in flight together.
    EXPECT_NE(sentOne.wait_for(0s), std::future_status::ready);
    ASSERT_TRUE(gateway_.waitForOrder("SAME"));
    const support::ParsedResponse refused = refusedOne.get();
    gateway_.releaseAll();
    const support::ParsedResponse sent = sentOne.get();

    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.body.rfind("订单状态成功\n", 0), 0u) << sent.body;
    std::vector<Row> same;
    for (const Row& r : rows())
        if (r.request == "SAME") same.push_back(r);
    ASSERT_EQ(same.size(), 1u) << "one row for the request id";
    EXPECT_EQ(same[0].state, "answered");
    const std::string held = std::to_string(same[0].id);
    EXPECT_EQ(refused.status, 409) << refused.body;
    // The refusal names the desk whose console holds the order.
    const std::string holder = aRefused ? b.name : a.name;
    EXPECT_NE(refused.body.find("not sent: order M1/SAME is still being sent in journal row " + held + " by desk " +
                                holder + ";"),
              std::string::npos)
        << refused.body;
    EXPECT_NE(refused.body.find("（记录 #" + held + "，台席 " + holder + "）"), std::string::npos) << refused.body;
    EXPECT_EQ(refused.header("X-Journal-Row"), held);
    EXPECT_EQ(gateway_.orders(), (std::map<std::string, int>{{"LOST-A", 1}, {"OWN-A", 1}, {"OWN-B", 1}, {"SAME", 1}}));
    // The row records which console sent it: the desk whose answer came.
    std::set<std::string> instances;
    for (const Row& r : rows()) instances.insert(r.instance);
    EXPECT_EQ(instances.size(), 2u) << "two consoles wrote the rows";
    EXPECT_EQ(instances.count(""), 0u);

    // Both desks read one history: the same list, the duplicate warning's
    // rows under the request id, and "needs attention"'s unknown order.
    for (const char* query :
         {"/history/api/operations?kind=order&limit=500", "/history/api/operations?kind=order&limit=500&request=SAME",
          "/history/api/operations?kind=order&outcome=unknown&limit=1"}) {
        const std::string fromDeskA = listed(get(a, query));
        EXPECT_EQ(fromDeskA.rfind("200 ", 0), 0u) << fromDeskA;
        EXPECT_EQ(fromDeskA, listed(get(b, query))) << query;
    }
    const std::string all = get(b, "/history/api/operations?kind=order&limit=500").body;
    for (const char* request : {"OWN-A", "OWN-B", "LOST-A", "SAME"})
        EXPECT_NE(all.find("\"request_id\":\"" + std::string(request) + "\""), std::string::npos) << request << all;
    const std::string duplicate = get(b, "/history/api/operations?kind=order&limit=500&request=SAME").body;
    EXPECT_NE(duplicate.find("\"id\":" + held + ","), std::string::npos) << duplicate;
    const std::string attention = get(b, "/history/api/operations?kind=order&outcome=unknown&limit=1").body;
    EXPECT_NE(attention.find("\"total\":1"), std::string::npos) << attention;
    EXPECT_NE(attention.find("\"request_id\":\"LOST-A\""), std::string::npos) << attention;
}

// A console starting settles only the rows of consoles whose lease is gone:
// one starting while desk A runs leaves A's order in flight alone; once A is
// killed, the next start makes it unknown. Desk B runs throughout, with an
// order of its own in flight, and its rows are never touched.
TEST_F(SharedJournal, AKilledDesksOrderBecomesUnknownOnlyOnceItsConsoleIsGone) {
    Desk& a = addDesk("desk-a");
    Desk& b = addDesk("desk-b");
    Desk& c = addDesk("desk-c");
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    ASSERT_EQ(ask(b, order("B-DONE")).status, 200);
    gateway_.hold("A-HELD");
    gateway_.hold("B-HELD");
    auto placedA = std::async(std::launch::async, [&] { return goesUnanswered(a, order("A-HELD")); });
    auto placedB = std::async(std::launch::async, [&] { return ask(b, order("B-HELD")); });
    ASSERT_TRUE(gateway_.waitForOrder("A-HELD") && gateway_.waitForOrder("B-HELD"));
    const auto untouched = [&](const char* when) {
        EXPECT_EQ(rowState("B-DONE"), "answered/verified") << when;
        EXPECT_EQ(rowState("B-HELD"), "sending/") << when;
    };
    EXPECT_EQ(rowState("A-HELD"), "sending/");
    untouched("at first");

    ASSERT_NO_FATAL_FAILURE(start(c));
    EXPECT_EQ(rowState("A-HELD"), "sending/") << "a console starting while A runs";
    untouched("after C started while A runs");
    EXPECT_EQ(stop(c), 0);

    // A and B hold theirs (C's went as it stopped); then the server sees A's session end, and its lease with it.
    ASSERT_TRUE(waitForLeases(2)) << leases();
    kill(a);
    EXPECT_TRUE(placedA.get()) << "A never answered";
    ASSERT_TRUE(waitForLeases(1)) << "A's lease is still held";
    EXPECT_EQ(rowState("A-HELD"), "sending/") << "nobody has started since A was killed";
    untouched("after A was killed");

    ASSERT_NO_FATAL_FAILURE(start(a));
    EXPECT_EQ(rowState("A-HELD"), "unknown/console stopped");
    untouched("after A started again");

    gateway_.releaseAll();
    const support::ParsedResponse answeredB = placedB.get();
    EXPECT_EQ(answeredB.status, 200) << answeredB.body;
    EXPECT_EQ(rowState("B-HELD"), "answered/verified");
    EXPECT_EQ(rowState("A-HELD"), "unknown/console stopped") << "B's answer settles only its own row";
    EXPECT_EQ(gateway_.orders(), (std::map<std::string, int>{{"A-HELD", 1}, {"B-DONE", 1}, {"B-HELD", 1}}));
}

// A JSON member's text as written ("" when absent): the first `"name":` in
// the text, its value up to the next comma or brace.
std::string rawMember(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    if (json.compare(from, 1, "\"") == 0) {
        size_t end = from + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        return json.substr(from, end + 1 - from);
    }
    return json.substr(from, json.find_first_of(",}", from) - from);
}

// The journal's server stopped while a desk runs, with an order at the
// gateway: orders are refused, not sent, while it is down, the status page
// and the history say why, the answer that came meanwhile is written once
// the server is back, and orders are served again within seconds. No order
// reached the gateway twice, and every one has its row.
TEST_F(SharedJournal, TheServerStoppedAndStartedMidRunRefusesOrdersThenServesThemAgain) {
    Desk& a = addDesk("desk-a");
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_EQ(ask(a, order("UP-1")).status, 200);
    EXPECT_EQ(rawMember(get(a, "/status/state").body, "problem"), "\"\"");
    gateway_.hold("AT-GATEWAY");
    auto atGateway = std::async(std::launch::async, [&] { return ask(a, order("AT-GATEWAY")); });
    ASSERT_TRUE(gateway_.waitForOrder("AT-GATEWAY"));
    ASSERT_EQ(rowState("AT-GATEWAY"), "sending/");

    ASSERT_NO_THROW(cluster_->StopServer());
    // The answer comes while the journal cannot take it: the operator sees
    // it all the same, and the journal keeps its ending to write later.
    gateway_.releaseAll();
    const support::ParsedResponse answered = atGateway.get();
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(answered.body.rfind("订单状态成功\n", 0), 0u) << answered.body;

    const support::ParsedResponse refused = ask(a, order("WHILE-DOWN"));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.header("Content-Type").rfind("text/plain", 0), 0u) << refused.header("Content-Type");
    EXPECT_NE(refused.body.find("not sent"), std::string::npos) << refused.body;
    EXPECT_EQ(gateway_.ordersOf("WHILE-DOWN"), 0) << "refused, yet sent";
    std::string state = get(a, "/status/state").body;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         rawMember(state, "problem") == "\"\"" && std::chrono::steady_clock::now() < until;
         state = get(a, "/status/state").body)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(rawMember(state, "problem").find("cannot be reached"), std::string::npos) << state;
    EXPECT_EQ(rawMember(state, "endings_waiting"), "1") << state;
    const support::ParsedResponse history = get(a, "/history/api/operations?kind=order");
    EXPECT_EQ(history.status, 500) << history.body;
    EXPECT_NE(history.body.find("the journal could not be read"), std::string::npos) << history.body;

    ASSERT_NO_THROW(cluster_->StartServer());
    // The same request id again until it is taken: refused ones were never
    // sent, so the gateway sees it once.
    const auto back = std::chrono::steady_clock::now();
    support::ParsedResponse again;
    for (const auto until = back + 20s; std::chrono::steady_clock::now() < until;) {
        again = ask(a, order("WHILE-DOWN"));
        if (again.status != 503) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s) << "served again only after this long";
    EXPECT_TRUE(waitForState("AT-GATEWAY", "answered/verified", 10s)) << rowState("AT-GATEWAY");
    state = get(a, "/status/state").body;
    EXPECT_EQ(rawMember(state, "problem"), "\"\"") << state;
    EXPECT_EQ(rawMember(state, "endings_waiting"), "0") << state;
    EXPECT_EQ(get(a, "/history/api/operations?kind=order").status, 200);

    // Every order the gateway took, once, and its one row answered; no row of an order it never saw.
    const std::map<std::string, int> sent = gateway_.orders();
    EXPECT_EQ(sent, (std::map<std::string, int>{{"AT-GATEWAY", 1}, {"UP-1", 1}, {"WHILE-DOWN", 1}}));
    std::map<std::string, int> journaled;
    for (const Row& r : rows()) {
        ++journaled[r.request];
        EXPECT_EQ(r.state + "/" + r.reason, "answered/verified") << r.request;
    }
    EXPECT_EQ(journaled, sent);
}

// The journal's password, whether in the URI's user part or among its
// parameters, is in no page, answer, status, history or line of output of a
// console, nor of one that cannot open its journal; the status page names
// the journal with the password masked.
TEST_F(SharedJournal, TheJournalsPasswordIsShownNowhere) {
    Desk& a = addDesk("desk-a");
    Desk& b = addDesk("desk-b");
    ASSERT_NO_FATAL_FAILURE(start(a));
    const std::string inParameters = "postgresql:///" + database_ + "?host=" + cluster_->socket_dir() +
                                     "&port=" + std::to_string(cluster_->port()) + "&user=" + cluster_->user() +
                                     "&password=" + cluster_->password();
    b.console = launch(b, inParameters);
    ASSERT_TRUE(b.console->waitForOutput("serving http://localhost:8082/", 30s)) << b.console->output();

    ASSERT_EQ(ask(a, order("SHOWN-A")).status, 200);
    ASSERT_EQ(ask(b, order("SHOWN-B")).status, 200);
    gateway_.lose("SHOWN-LOST");
    ask(b, order("SHOWN-LOST"));
    const std::string row = std::to_string(rows().front().id);
    for (Desk* desk : {&a, &b}) {
        for (const std::string& target :
             std::vector<std::string>{"/", "/history", "/status", "/batch", "/history/api/operations?limit=500",
                                      "/history/api/operations/" + row, "/history/api/export.csv",
                                      "/history/api/totals", "/batch/api/runs"}) {
            const support::ParsedResponse page = get(*desk, target);
            EXPECT_EQ(page.status, 200) << desk->name << " " << target << ": " << page.body;
        }
        const std::string state = get(*desk, "/status/state").body;
        EXPECT_NE(state.find("***"), std::string::npos) << desk->name << ": the journal is named, masked: " << state;
    }
    EXPECT_NE(get(a, "/status/state").body.find("postgresql://desk:***@/" + database_), std::string::npos);

    // A console whose journal cannot be opened names it in its one line, masked.
    const std::string missing = "postgresql://" + cluster_->user() + ":" + cluster_->password() +
                                "@/no_such_journal?host=" + cluster_->socket_dir() +
                                "&port=" + std::to_string(cluster_->port());
    Desk& c = addDesk("desk-c");
    const std::unique_ptr<support::ChildProcess> refused = launch(c, missing);
    EXPECT_EQ(refused->waitExit(30s), 1);
    const std::string said = refused->outputAtEnd(10s);
    keep("the refused console's output", said);
    EXPECT_NE(said.find("the journal postgresql://desk:***@/no_such_journal?"), std::string::npos) << said;
    EXPECT_NE(said.find("cannot be opened"), std::string::npos) << said;

    // Stopped, with everything they said kept for the search at the end; nor
    // is it in any file the consoles left in their folders.
    EXPECT_EQ(stop(a), 0);
    EXPECT_EQ(stop(b), 0);
    for (Desk* desk : {&a, &b, &c})
        for (const auto& entry : fs::recursive_directory_iterator(desk->site.path()))
            if (entry.is_regular_file()) keep(entry.path().string(), support::readFile(entry.path().string()));
}

// A running desk's connection to the server lost for a moment (the server
// restarted, or its session ended) lets its lease go until its writer
// connects again: a console starting meanwhile must still leave the running
// desk's order in flight alone, and so cannot send its request id.
TEST_F(SharedJournal, AConsoleStartingWhileARunningDeskReconnectsLeavesItsOrderAlone) {
    struct Case {
        const char* what;
        std::function<void(support::PgCluster&, const std::string&)> lose;
    };
    const Case cases[] = {
        {"the server restarted",
         [](support::PgCluster& cluster, const std::string&) {
             cluster.StopServer();
             cluster.StartServer();
         }},
        {"its session ended",
         [](support::PgCluster& cluster, const std::string& database) {
             cluster.Psql(database, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" +
                                        cluster.user() + "'");
         }},
    };
    Desk& a = addDesk("desk-a");
    Desk& c = addDesk("desk-c");
    ASSERT_NO_FATAL_FAILURE(start(a));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string request = std::string("HELD-") + (&k == cases ? "1" : "2");
        gateway_.hold(request);
        auto placed = std::async(std::launch::async, [&] { return ask(a, order(request)); });
        ASSERT_TRUE(gateway_.waitForOrder(request));
        ASSERT_NO_THROW(k.lose(*cluster_, database_));
        ASSERT_NO_FATAL_FAILURE(start(c));
        EXPECT_EQ(rowState(request), "sending/") << "desk A runs, its order in flight";
        EXPECT_EQ(ask(c, order(request)).status, 409);
        gateway_.releaseAll();
        const support::ParsedResponse answered = placed.get();
        EXPECT_EQ(answered.status, 200) << answered.body;
        EXPECT_TRUE(waitForState(request, "answered/verified", 10s)) << rowState(request);
        EXPECT_EQ(gateway_.ordersOf(request), 1);
        EXPECT_EQ(stop(c), 0);
    }
}

// Orders arriving all the while the server stops and starts again: each
// one either reached the gateway once and has its one row answered, or was
// refused (503, not sent) and the gateway never saw it, whatever moment of
// its begin, its sending or its ending the server went away in.
TEST_F(SharedJournal, OrdersSentAsTheServerStopsAreEachSentOnceOrRefused) {
    Desk& a = addDesk("desk-a");
    ASSERT_NO_FATAL_FAILURE(start(a));
    gateway_.delayOrders(40ms);
    constexpr int kOrders = 50;  // one every 60 ms: before, while and after the server is away
    std::vector<std::future<support::ParsedResponse>> answers;
    std::future<void> stopped;
    for (int i = 0; i < kOrders; ++i) {
        if (i == kOrders / 4)
            stopped = std::async(std::launch::async, [&] {
                cluster_->StopServer();
                std::this_thread::sleep_for(300ms);
                cluster_->StartServer();
            });
        answers.push_back(
            std::async(std::launch::async, [&, i] { return ask(a, order("BURST-" + std::to_string(i))); }));
        std::this_thread::sleep_for(60ms);
    }
    ASSERT_NO_THROW(stopped.get());
    std::map<std::string, int> statuses;
    for (int i = 0; i < kOrders; ++i) statuses["BURST-" + std::to_string(i)] = answers[i].get().status;

    // Served again once the server is back (the burst may end before the console has connected again).
    const auto until = std::chrono::steady_clock::now() + 20s;
    int after = 503;
    while (after == 503 && std::chrono::steady_clock::now() < until) {
        after = ask(a, order("BURST-AFTER")).status;
        if (after == 503) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(after, 200);
    statuses["BURST-AFTER"] = after;
    // The kept endings written.
    while (rawMember(get(a, "/status/state").body, "endings_waiting") != "0" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    std::map<std::string, std::vector<std::string>> journaled;
    for (const Row& r : rows()) journaled[r.request].push_back(r.state + "/" + r.reason);
    const std::map<std::string, int> sent = gateway_.orders();
    int refused = 0;
    for (const auto& [request, status] : statuses) {
        SCOPED_TRACE(request);
        const auto at = sent.find(request);
        const int times = at == sent.end() ? 0 : at->second;
        const std::vector<std::string> states = journaled[request];
        if (status == 503) {
            ++refused;
            EXPECT_EQ(times, 0) << "refused, yet sent";
            for (const std::string& state : states) EXPECT_EQ(state.rfind("not sent/", 0), 0u) << state;
        } else {
            EXPECT_EQ(status, 200);
            EXPECT_EQ(times, 1);
            EXPECT_EQ(states, std::vector<std::string>{"answered/verified"});
        }
    }
    EXPECT_GT(refused, 0) << "no order met the server away";
    EXPECT_EQ(statuses["BURST-0"], 200);
}

}  // namespace
