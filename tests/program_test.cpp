// The program as the operator runs it: started in a working directory that
// holds the pages and the merchant's key material, with its settings in the
// environment, against the demo gateway. On Windows this is the .exe itself.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gomod/Settings.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/journal_rows.h"
#include "support/shell.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program always listens on this port.
constexpr unsigned short kPort = 8082;

using support::envDir;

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
    // `through`: a program that runs the console for the test (its
    // arguments first, then the console's path and `args`).
    static std::unique_ptr<support::ChildProcess> launchProgram(std::vector<std::string> args = {},
                                                                std::vector<std::string> through = {},
                                                                std::vector<std::string> env = {}) {
        support::ScopedChdir cd(site_->path());
        env.push_back("TRANSFER_CONSOLE_GATEWAY_URL=" + gatewayUrl_);
        env.push_back("TRANSFER_CONSOLE_KEYSTORE_PASSWORD=" + support::readFile(keys_ + "/keystore-password"));
        env.push_back("TRANSFER_CONSOLE_CA_FILE=" + keys_ + "/ca.pem");
        std::string program = envDir("TC_BINARY_DIR", "build") + "/transfer-console";
        if (!through.empty()) {
            args.insert(args.begin(), program);
            args.insert(args.begin(), through.begin() + 1, through.end());
            program = through.front();
        }
        return std::make_unique<support::ChildProcess>(program, args, env);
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
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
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
    const support::ParsedResponse placed =
        ask("POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:8082\r\n"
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
    program_->kill();  // stopped the hard way, mid-flight
    delete program_;
    program_ = nullptr;
    EXPECT_EQ(placed.get(), "");  // the console never answered
    ASSERT_NO_THROW(startProgram());
    EXPECT_EQ(rowState("PD-KILL"), "unknown/console stopped");
    // The start folded the log into the file: a copy of journal.db alone holds the row.
    support::TempDir copy;
    fs::copy_file(site_->file("journal.db"), copy.file("alone.db"));
    std::string found;
    for (const auto& row : support::journalRows(copy.file("alone.db")))
        if (row.at("request_id") == "PD-KILL") found = row.at("state");
    EXPECT_EQ(found, "unknown");
}

// A second console on the same journal while the first has an order in
// flight, from the same folder and, where the test may make one, from
// another network namespace (where port 8082 is free, so only the journal's
// lock can stop it): refused at start, the first console named, and the
// first one's row left alone, which then ends as answered.
TEST_F(ProgramDemo, ASecondConsoleOnTheSameJournalIsRefusedNamingTheFirst) {
    std::vector<std::vector<std::string>> launchers = {{}};
#ifndef _WIN32
    if (std::system("unshare -n true >/dev/null 2>&1") == 0) launchers.push_back({"unshare", "-n"});
#endif
    auto placed = std::async(std::launch::async, [] { return ask(slowOrder("PD-TWICE"), 30000); });
    ASSERT_TRUE(waitForSending("PD-TWICE")) << rowState("PD-TWICE");
    std::string holder = support::readFile(site_->file("journal.db.lock"));
    holder = holder.substr(0, holder.find('\n'));
    ASSERT_EQ(holder.rfind("process ", 0), 0u) << holder;
    for (const auto& through : launchers) {
        const std::unique_ptr<support::ChildProcess> second = launchProgram({}, through);
        EXPECT_EQ(second->waitExit(30s), 1) << second->output();
        const std::string said = second->outputAtEnd(10s);
        EXPECT_NE(said.find("it is in use by another console (" + holder), std::string::npos) << said;
        EXPECT_EQ(said.find("ListenAndServe:"), std::string::npos) << said;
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

#ifndef _WIN32
// TERM while an order is with the gateway: no new operation is taken, the
// one in flight ends, and the log is folded into the file before the
// console ends, so a copy of journal.db alone holds every row.
TEST_F(ProgramDemo, TermLetsTheOrderInFlightEndAndLeavesEverythingInTheFile) {
    auto placed = std::async(std::launch::async, [] { return ask(slowOrder("PD-TERM"), 30000); });
    ASSERT_TRUE(waitForSending("PD-TERM")) << rowState("PD-TERM");
    program_->signal(SIGTERM);
    ASSERT_TRUE(program_->waitForOutput("stopping: no new operation is taken", 10s)) << program_->output();
    const support::ParsedResponse late = ask(slowOrder("PD-LATE", "Connection: close\r\n"), 10000);
    EXPECT_EQ(late.status, 503) << late.body;
    EXPECT_NE(late.body.find("not sent"), std::string::npos) << late.body;
    const support::ParsedResponse answer = placed.get();
    EXPECT_EQ(answer.body.rfind("订单状态成功\n", 0), 0u) << answer.body;
    EXPECT_EQ(program_->waitExit(30s), 0) << program_->output();
    delete program_;
    program_ = nullptr;
    const std::string wal = site_->file("journal.db-wal");
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    support::TempDir copy;
    fs::copy_file(site_->file("journal.db"), copy.file("alone.db"));
    std::string found;
    for (const auto& row : support::journalRows(copy.file("alone.db")))
        if (row.at("request_id") == "PD-TERM") found = row.at("state");
    EXPECT_EQ(found, "answered");
    EXPECT_EQ(rowState("PD-LATE"), "");
    ASSERT_NO_THROW(startProgram());
}

// A second TERM while the first waits for an order in flight stops at once:
// the order's row is left "sending", and the next start makes it unknown.
TEST_F(ProgramDemo, ASecondTermStopsAtOnce) {
    auto placed = std::async(std::launch::async, [] {
        return support::exchange(kPort, slowOrder("PD-TWICE-TERM", "Connection: close\r\n"), 15000);
    });
    ASSERT_TRUE(waitForSending("PD-TWICE-TERM")) << rowState("PD-TWICE-TERM");
    const auto sent = std::chrono::steady_clock::now();
    program_->signal(SIGTERM);
    ASSERT_TRUE(program_->waitForOutput("stopping: no new operation is taken", 10s)) << program_->output();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->waitExit(10s), 0) << program_->output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s) << "the demo gateway holds the order 5 s";
    EXPECT_NE(program_->output().find("stopping at once: 1 operations in flight"), std::string::npos)
        << program_->output();
    delete program_;
    program_ = nullptr;
    placed.get();
    EXPECT_EQ(rowState("PD-TWICE-TERM"), "sending/<null>");
    ASSERT_NO_THROW(startProgram());
    EXPECT_EQ(rowState("PD-TWICE-TERM"), "unknown/console stopped");
}

// A file size limit the journal's next write passes: the write fails and the
// order is not sent, where the signal would have killed the console.
TEST_F(ProgramDemo, AJournalWritePastTheFileSizeLimitRefusesTheOrderAndTheConsoleLives) {
    delete program_;  // stopped with TERM: the log folded into the file, nothing left to write at start
    program_ = nullptr;
    // 64 blocks of 512 bytes: room for SQLite's 32 KB shared-memory index,
    // not for the log frames of an order with a 40 KB notify address (a
    // remark is held to 200 characters).
    program_ = launchProgram({}, {"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\""}).release();
    ASSERT_TRUE(waitForListener(30s)) << program_->output();
    ASSERT_TRUE(program_->waitForOutput("serving http://localhost:8082/", 30s)) << program_->output();
    const std::string body =
        "merchantId=M1&requestId=PD-FSIZE&partnerId=P1&receiverId=RC&amount=3.00&currency=CNY"
        "&deputeMark=0&remark=r&notifyUrl=https://n.example/" +
        std::string(40000, 'x');
    const support::ParsedResponse refused =
        ask("POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:8082\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            20000);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("not sent"), std::string::npos) << refused.body;
    EXPECT_EQ(program_->waitExit(0ms), -1) << "the console ended: " << program_->output();
    delete program_;
    program_ = nullptr;
    EXPECT_EQ(rowState("PD-FSIZE"), "");
    ASSERT_NO_THROW(startProgram());
}
#endif

// --journal-backup while the console serves: a consistent copy with every
// row; a copy is never written over an existing file.
TEST_F(ProgramDemo, AJournalBackupWhileServingHoldsEveryRow) {
    support::TempDir into;
    const std::string copy = into.file("backup.db");
    ASSERT_EQ(ask(slowOrder("PD-BACKUP"), 30000).status, 200);
    const auto rows = support::journalRows(site_->file("journal.db"));
    ASSERT_FALSE(rows.empty());
    {
        const std::unique_ptr<support::ChildProcess> backup = launchProgram({"--journal-backup", copy});
        EXPECT_EQ(backup->waitExit(30s), 0) << backup->output();
    }
    EXPECT_EQ(support::journalRows(copy).size(), rows.size());
    const std::unique_ptr<support::ChildProcess> again = launchProgram({"--journal-backup", copy});
    EXPECT_EQ(again->waitExit(30s), 1);
    EXPECT_NE(again->outputAtEnd(10s).find("exists already"), std::string::npos) << again->output();
}

// Each row names the desk and the console start that wrote it: the machine
// and the user by default, TRANSFER_CONSOLE_DESK (trimmed) when set, and a
// new instance at every start, as the "serving" line names them. A desk
// name that cannot be shown stops the start.
TEST_F(ProgramDemo, EachRowNamesTheDeskAndTheConsoleStartThatWroteIt) {
    const auto order = [](const std::string& requestId) {
        const std::string body = "merchantId=M1&requestId=" + requestId +
                                 "&partnerId=P1&receiverId=RC&amount=1.00&currency=CNY"
                                 "&notifyUrl=https://n.example/&remark=desk&deputeMark=0";
        return ask(
            "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:8082\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            30000);
    };
    // The instance the serving line names for the desk ("" when it names neither).
    const auto instance = [](const std::string& desk) {
        const std::string said = program_->output();
        const std::string marker = " as desk " + desk + " (instance ";
        const size_t at = said.rfind(marker);
        return at == std::string::npos ? std::string() : said.substr(at + marker.size(), 16);
    };
    const auto row = [](const std::string& requestId) {
        for (const auto& r : support::journalRows(site_->file("journal.db")))
            if (r.at("request_id") == requestId) return r;
        return support::JournalRow{};
    };
#ifndef _WIN32
    auto line = [](const std::string& out) { return out.substr(0, out.find('\n')); };
    const std::string machine = line(support::runOk("hostname")) + "/" + line(support::runOk("id -un"));
    const std::string named = "财务一号台";
#else
    const std::string machine = gomod::DefaultDesk(platform::host_name(), platform::user_name());
    const std::string named = "desk 1";
#endif
    ASSERT_EQ(order("PD-DESK-1").status, 200);
    const std::string first = instance(machine);
    ASSERT_EQ(first.size(), 16u) << program_->output();
    EXPECT_EQ(row("PD-DESK-1")["desk"], machine);
    EXPECT_EQ(row("PD-DESK-1")["instance"], first);

    delete program_;
    program_ = launchProgram({}, {}, {"TRANSFER_CONSOLE_DESK=  " + named + " "}).release();
    ASSERT_TRUE(waitForListener(30s) && program_->waitForOutput("serving http://localhost:8082/", 30s))
        << program_->output();
    ASSERT_EQ(order("PD-DESK-2").status, 200);
    const std::string second = instance(named);
    ASSERT_EQ(second.size(), 16u) << program_->output();
    EXPECT_NE(second, first);
    EXPECT_EQ(row("PD-DESK-2")["desk"], named);
    EXPECT_EQ(row("PD-DESK-2")["instance"], second);
    EXPECT_EQ(row("PD-DESK-1")["desk"], machine) << "an earlier row keeps its desk";

    const std::unique_ptr<support::ChildProcess> refused = launchProgram({}, {}, {"TRANSFER_CONSOLE_DESK=desk\x1b[2J"});
    EXPECT_EQ(refused->waitExit(30s), 1) << refused->output();
    const std::string said = refused->outputAtEnd(10s);
    EXPECT_NE(said.find("transfer-console: TRANSFER_CONSOLE_DESK holds a control or invisible character "
                        "(desk\\x1b[2J)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("serving"), std::string::npos) << said;

    delete program_;
    program_ = nullptr;
    ASSERT_NO_THROW(startProgram());
}

// A journal that opens but has one page of bytes flipped is refused at
// start (exit 1, the reason given), before the console listens.
TEST_F(ProgramDemo, ADamagedJournalIsRefusedAtStart) {
    support::TempDir into;
    const std::string damaged = into.file("damaged.db");
    {
        const std::unique_ptr<support::ChildProcess> backup = launchProgram({"--journal-backup", damaged});
        ASSERT_EQ(backup->waitExit(30s), 0) << backup->output();
    }
    std::string bytes = support::readFile(damaged);
    ASSERT_GE(bytes.size(), 3u * 4096);
    for (size_t i = bytes.size() - 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xFF);
    support::writeFile(damaged, bytes);
    const std::unique_ptr<support::ChildProcess> started =
        launchProgram({}, {}, {"TRANSFER_CONSOLE_JOURNAL=" + damaged});
    EXPECT_EQ(started->waitExit(30s), 1) << started->output();
    const std::string said = started->outputAtEnd(10s);
    EXPECT_NE(said.find("the journal " + damaged + " cannot be opened: "), std::string::npos) << said;
    EXPECT_TRUE(said.find("damaged") != std::string::npos || said.find("malformed") != std::string::npos) << said;
}

// A PostgreSQL journal that cannot be reached stops the start, and one is
// never copied by --journal-backup: one line naming it, its password masked,
// and nothing made in its name.
TEST_F(ProgramDemo, APostgresJournalIsNamedWithItsPasswordMasked) {
    struct Case {
        std::string setting;
        std::string shown;
    };
    // Port 9 (discard): no PostgreSQL server answers there.
    const Case cases[] = {
        {"postgresql://desk:Pg-S3cret@127.0.0.1:9/journal", "postgresql://desk:***@127.0.0.1:9/journal"},
        {"postgres://desk@127.0.0.1:9/journal?password=Pg-S3cret", "postgres://desk@127.0.0.1:9/journal?password=***"},
    };
    support::TempDir into;
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, std::vector<std::string>{"--journal-backup", into.file("b.db")}}) {
            const std::string command = args.empty() ? "start" : "--journal-backup";
            const std::unique_ptr<support::ChildProcess> refused =
                launchProgram(args, {}, {"TRANSFER_CONSOLE_JOURNAL=" + c.setting});
            EXPECT_EQ(refused->waitExit(30s), 1) << command << ": " << refused->output();
            const std::string said = refused->outputAtEnd(10s);
            EXPECT_EQ(said.find("Pg-S3cret"), std::string::npos) << command << ": " << said;
            const std::string expected = args.empty() ? " cannot be opened: " : " is a PostgreSQL server's: ";
            EXPECT_NE(said.find("transfer-console: the journal " + c.shown + expected), std::string::npos)
                << command << ": " << said;
        }
    }
    EXPECT_FALSE(fs::exists(into.file("b.db")));
    for (const auto& entry : fs::directory_iterator(site_->path()))
        EXPECT_EQ(entry.path().filename().string().find("Pg-S3cret"), std::string::npos) << entry.path();
    // The console already serving is untouched.
    EXPECT_EQ(get("/").status, 200);
}

}  // namespace
