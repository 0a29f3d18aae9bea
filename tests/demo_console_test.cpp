// The console against the demo gateway, both real: every answer the demo
// gateway can give reaches the browser as its verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "gomod/App.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/keys.h"
#include "support/test_server.h"
#include "utils/gateway/transport.h"

using namespace std::chrono_literals;

namespace {

std::string binary_dir() {
    const char* d = std::getenv("TC_BINARY_DIR");
    return d ? d : "build";
}

class DemoConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            dir_ = new support::TempDir;
            const std::string keys = dir_->file("keys");
            // demo/make-keys.sh ran once in the fixture step; this suite works on a copy.
            support::copyDemoKeys(keys);
            std::filesystem::create_directories(dir_->path() / "site/package");
            std::filesystem::copy_file(keys + "/client.pfx", dir_->path() / "site/package/client.pfx");
            std::filesystem::copy_file(keys + "/quorvel.cer", dir_->path() / "site/package/quorvel.cer");
            gateway_ = new support::ChildProcess(
                // A "demo:slow" order is held 200 ms here, not the five seconds of the demo.
                binary_dir() + "/demo-gateway", {"--port", "0", "--keys", keys, "--slow-ms", "200"},
                {"DEMO_GATEWAY_KEYSTORE_PASSWORD=" + support::readFile(keys + "/gateway-keystore-password")});
            const std::string marker = "listening on ";
            if (!gateway_->waitForOutput(marker, 30s)) throw std::runtime_error("no gateway: " + gateway_->output());
            const std::string out = gateway_->output();
            const size_t at = out.find(marker) + marker.size();
            settings_.gateway_url = out.substr(at, out.find('\n', at) - at);
            settings_.keystore_password = support::readFile(keys + "/keystore-password");
            transport_ = new utils::GatewayTransport({keys + "/ca.pem", "", {}});
        } catch (const std::exception& e) {
            setup_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        if (gateway_) gateway_->stop();
        delete gateway_;
        delete transport_;
        transport_ = nullptr;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        cd_ = std::make_unique<support::ScopedChdir>(dir_->path() / "site");
        server_ = std::make_unique<support::TestServer>(router_);
    }
    void TearDown() override {
        server_.reset();
        cd_.reset();
    }

    std::string post(const std::string& path, const std::string& body) {
        const std::string req = "POST " + path +
                                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        return support::fetch(server_->port(), req, false, 20000).body;
    }
    static std::string order(const std::string& request_id, const std::string& remark) {
        return "merchantId=M1&requestId=" + request_id +
               "&partnerId=P1&receiverId=RC&amount=12.50&currency=CNY&notifyUrl=https://n.example/&remark=" + remark +
               "&deputeMark=0";
    }

    static inline support::TempDir* dir_ = nullptr;
    static inline support::ChildProcess* gateway_ = nullptr;
    static inline gomod::Settings settings_;
    static inline utils::GatewayTransport* transport_ = nullptr;
    static inline std::string setup_error_;
    gomod::App app_{settings_, {transport_, nullptr}};
    web::Router router_ = gomod::MakeRoutes(app_);
    std::unique_ptr<support::ScopedChdir> cd_;
    std::unique_ptr<support::TestServer> server_;
};

TEST_F(DemoConsole, AnOrderIsPlacedAndThenFoundByQueryAndVoucher) {
    const std::string placed = post("/transferAccountOrder", order("DC-1", "first"));
    ASSERT_EQ(placed.rfind("订单状态成功\n", 0), 0u) << placed;
    const size_t at = placed.find("\"orderId\":\"");
    ASSERT_NE(at, std::string::npos) << placed;
    const std::string order_id = placed.substr(at + 11, placed.find('"', at + 11) - (at + 11));

    const std::string found = post("/transferAccountQuery", "merchantId=M1&requestId=DC-1&partnerId=P1");
    EXPECT_EQ(found.rfind("订单状态成功\n", 0), 0u) << found;
    EXPECT_NE(found.find(order_id), std::string::npos) << found;

    const std::string voucher =
        post("/generateTransferVoucher", "merchantId=M1&requestId=DC-2&partnerId=P1&orderId=" + order_id);
    EXPECT_EQ(voucher.rfind("订单状态成功\n", 0), 0u) << voucher;

    const std::string unknown = post("/transferAccountQuery", "merchantId=M1&requestId=never-placed&partnerId=P1");
    EXPECT_EQ(unknown.rfind("订单状态异常\n", 0), 0u) << unknown;
}

TEST_F(DemoConsole, EachDemoRemarkGivesItsVerdict) {
    const struct {
        const char* remark;
        const char* starts;  // what the browser's answer begins with; "" for an empty answer
    } cases[] = {
        {"demo:fail", "订单状态异常\n"},      {"demo:unsigned", "错误信息\n{"}, {"demo:badsig", ""},
        {"demo:nodata", "错误信息\nNO Data"}, {"demo:500", "错误信息\n"},       {"demo:redirect", "订单状态成功\n"},
        {"demo:gzip", "订单状态成功\n"},      {"demo:slow", "订单状态成功\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string got = post("/transferAccountOrder", order("DR-" + std::to_string(++n), c.remark));
        if (std::string(c.starts).empty()) EXPECT_EQ(got, "") << c.remark;
        else EXPECT_EQ(got.rfind(c.starts, 0), 0u) << c.remark << ": " << got;
    }
}

}  // namespace
