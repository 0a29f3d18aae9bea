// The program as the operator runs it: started in a working directory that
// holds the pages and the merchant's key material, with its settings in the
// environment, against the demo gateway. On Windows this is the .exe itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/journal_rows.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program always listens on this port.
constexpr unsigned short kPort = 8082;

std::string envDir(const char* name, const char* fallback) {
    const char* d = std::getenv(name);
    return d != nullptr && *d != '\0' ? d : fallback;
}

// True once something accepts connections on the port.
bool waitForListener(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        try {
            support::Connection probe(kPort);
            return true;
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(100ms);
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class ProgramDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            site_ = new support::TempDir;
            const fs::path www = fs::path(envDir("TC_SOURCE_DIR", ".")) / "www";
            fs::copy(www / "view", site_->path() / "view", fs::copy_options::recursive);
            fs::copy(www / "js", site_->path() / "js", fs::copy_options::recursive);
            const std::string keys = site_->file("demo-keys");
            support::copyDemoKeys(keys);
            fs::create_directories(site_->path() / "package");
            fs::copy_file(keys + "/client.pfx", site_->path() / "package" / "client.pfx");
            fs::copy_file(keys + "/quorvel.cer", site_->path() / "package" / "quorvel.cer");

            const std::string bin = envDir("TC_BINARY_DIR", "build");
            gateway_ = new support::ChildProcess(
                // A "demo:slow" order is held 2 s: time enough for a second console to fail.
                bin + "/demo-gateway", {"--port", "0", "--keys", keys, "--slow-ms", "2000"},
                {"DEMO_GATEWAY_KEYSTORE_PASSWORD=" + support::readFile(keys + "/gateway-keystore-password")});
            const std::string marker = "listening on ";
            if (!gateway_->waitForOutput(marker, 30s)) throw std::runtime_error("no gateway: " + gateway_->output());
            const std::string out = gateway_->output();
            const size_t at = out.find(marker) + marker.size();
            const std::string gatewayUrl = out.substr(at, out.find('\n', at) - at);

            // Something else on the port would answer in the program's place.
            if (waitForListener(0ms)) throw std::runtime_error("port 8082 is already in use on this machine");
            gatewayUrl_ = gatewayUrl;
            keys_ = keys;
            startProgram();
        } catch (const std::exception& e) {
            setupError_ = e.what();
        }
    }
    // The program, started in the site folder it serves (and keeps its journal in).
    static std::unique_ptr<support::ChildProcess> launchProgram() {
        support::ScopedChdir cd(site_->path());
        return std::make_unique<support::ChildProcess>(
            envDir("TC_BINARY_DIR", "build") + "/transfer-console", std::vector<std::string>{},
            std::vector<std::string>{
                "TRANSFER_CONSOLE_GATEWAY_URL=" + gatewayUrl_,
                "TRANSFER_CONSOLE_KEYSTORE_PASSWORD=" + support::readFile(keys_ + "/keystore-password"),
                "TRANSFER_CONSOLE_CA_FILE=" + keys_ + "/ca.pem"});
    }
    static void startProgram() {
        program_ = launchProgram().release();
        // Its "serving" line comes once it has taken the journal over, after
        // it listens.
        if (!waitForListener(30s) || !program_->waitForOutput("serving http://localhost:8082/", 30s) ||
            program_->waitExit(0ms) != -1)
            throw std::runtime_error("the program did not start serving: " + program_->output());
    }
    static void TearDownTestSuite() {
        delete program_;  // stopped when it goes
        delete gateway_;
        delete site_;
    }
    void SetUp() override { ASSERT_EQ(setupError_, ""); }

    // One exchange on a connection this side closes first, so the program's
    // port is left with no TIME_WAIT behind (a later bind of it would fail).
    static support::ParsedResponse ask(const std::string& request, int idleMs = 10000) {
        support::Connection c(kPort);
        c.send(request);
        return c.read_response(false, idleMs);
    }
    static support::ParsedResponse get(const std::string& target) {
        return ask("GET " + target + " HTTP/1.1\r\nHost: localhost:8082\r\n\r\n");
    }

    // A slow order (the demo gateway holds it 5 s) for the request id, as
    // the request to send; and its journal row's "state/reason" ("" before
    // it has one).
    static std::string slowOrder(const std::string& requestId, const char* connection = "") {
        const std::string body = "merchantId=M1&requestId=" + requestId +
                                 "&partnerId=P1&receiverId=RC&amount=3.00&currency=CNY"
                                 "&notifyUrl=https://n.example/&remark=demo:slow&deputeMark=0";
        return std::string("POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:8082\r\n") + connection +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string rowState(const std::string& requestId) {
        for (const auto& row : support::journalRows(site_->file("journal.db")))
            if (row.at("request_id") == requestId) return row.at("state") + "/" + row.at("reason");
        return std::string();
    }
    // True once the order's row is "sending" (written before it left).
    static bool waitForSending(const std::string& requestId) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (rowState(requestId) != "sending/<null>" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return rowState(requestId) == "sending/<null>";
    }

    static inline support::TempDir* site_ = nullptr;
    static inline support::ChildProcess* gateway_ = nullptr;
    static inline support::ChildProcess* program_ = nullptr;
    static inline std::string setupError_;
    static inline std::string gatewayUrl_, keys_;
};

TEST_F(ProgramDemo, ServesTheIndexPageAndAScript) {
    const support::ParsedResponse page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos) << page.header("Content-Type");
    EXPECT_NE(page.body.find("transferAccountOrder"), std::string::npos) << "the index links the order page";

    const support::ParsedResponse script = get("/js/console.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, support::readFile(site_->file("js/console.js")));
    EXPECT_NE(script.header("Content-Type").find("javascript"), std::string::npos) << script.header("Content-Type");
}

TEST_F(ProgramDemo, PlacesAnOrderAgainstTheDemoGateway) {
    const std::string body =
        "merchantId=M1&requestId=PD-1&partnerId=P1&receiverId=RC&amount=12.50&currency=CNY"
        "&notifyUrl=https://n.example/&remark=first&deputeMark=0";
    const support::ParsedResponse placed = ask(
        "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:8082\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        30000);
    EXPECT_EQ(placed.status, 200);
    EXPECT_EQ(placed.body.rfind("订单状态成功\n", 0), 0u) << placed.body;
    EXPECT_NE(placed.body.find("\"orderId\":\""), std::string::npos) << placed.body;
    // The console narrates the order, its labels in UTF-8 as the operator reads them.
    EXPECT_TRUE(program_->waitForOutput("订单成功:", 10s)) << program_->output();
    EXPECT_NE(program_->output().find("排序："), std::string::npos) << program_->output();
    EXPECT_NE(program_->output().find("提交订单信息："), std::string::npos) << program_->output();
}

// An order in flight when the console is killed: its row stays "sending",
// and the next start turns it into "unknown", so nobody takes it for unsent.
TEST_F(ProgramDemo, AnOrderInFlightWhenTheConsoleIsKilledIsUnknownAfterTheRestart) {
    // The raw exchange: the console goes away under it, and no answer is expected.
    auto placed = std::async(std::launch::async, [] {
        return support::exchange(kPort, slowOrder("PD-KILL", "Connection: close\r\n"), 15000);
    });
    ASSERT_TRUE(waitForSending("PD-KILL")) << rowState("PD-KILL");
    delete program_;  // stopped the hard way, mid-flight
    program_ = nullptr;
    EXPECT_EQ(placed.get(), "");  // the console never answered
    ASSERT_NO_THROW(startProgram());
    EXPECT_EQ(rowState("PD-KILL"), "unknown/console stopped");
}

// A second console started by mistake in the same folder, while the first
// has an order in flight: it cannot listen, says so, ends with status 1, and
// leaves the first console's row alone, which then ends as answered.
TEST_F(ProgramDemo, ASecondConsoleBesideARunningOneLeavesItsOrdersInFlightAlone) {
    auto placed = std::async(std::launch::async, [] { return ask(slowOrder("PD-TWICE"), 30000); });
    ASSERT_TRUE(waitForSending("PD-TWICE")) << rowState("PD-TWICE");
    {
        const std::unique_ptr<support::ChildProcess> second = launchProgram();
        EXPECT_EQ(second->waitExit(30s), 1);
        EXPECT_NE(second->outputAtEnd(10s).find("ListenAndServe:"), std::string::npos) << second->output();
    }
    // The demo gateway holds the order for 2 s; a second console slower than
    // that to fail cannot show anything here.
    if (placed.wait_for(0s) == std::future_status::ready)
        GTEST_SKIP() << "the second console took longer to fail than the gateway held the order";
    EXPECT_EQ(rowState("PD-TWICE"), "sending/<null>");  // still the first console's, in flight
    const support::ParsedResponse answer = placed.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.rfind("订单状态成功\n", 0), 0u) << answer.body;
    EXPECT_EQ(rowState("PD-TWICE"), "answered/verified");
}

}  // namespace
