// The program's command line and its check at start, as the operator meets
// them: --check and its exit status, --version, --help, a refused argument,
// and a console whose gateway never answers the handshake still serving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/child_process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/peer_setup.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::envDir;

std::string program() { return envDir("TC_BINARY_DIR", "build") + "/transfer-console"; }

// The pages and the demo's merchant files in a folder of their own.
struct Site {
    support::TempDir dir;
    std::string password;
    Site() {
        const fs::path www = fs::path(envDir("TC_SOURCE_DIR", ".")) / "www";
        fs::copy(www / "view", dir.path() / "view", fs::copy_options::recursive);
        fs::copy(www / "js", dir.path() / "js", fs::copy_options::recursive);
        const std::string keys = dir.file("demo-keys");
        support::copyDemoKeys(keys);
        fs::create_directories(dir.path() / "package");
        fs::copy_file(keys + "/client.pfx", dir.path() / "package" / "client.pfx");
        fs::copy_file(keys + "/quorvel.cer", dir.path() / "package" / "quorvel.cer");
        password = support::readFile(keys + "/keystore-password");
    }
    std::vector<std::string> env(const std::string& gateway, const std::string& pass) const {
        return {"TRANSFER_CONSOLE_GATEWAY_URL=" + gateway, "TRANSFER_CONSOLE_KEYSTORE_PASSWORD=" + pass,
                "TRANSFER_CONSOLE_CA_FILE=" + dir.file("demo-keys/ca.pem")};
    }
};

// A loopback address nobody listens on.
std::string closedGateway() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return "https://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

struct Ran {
    int status;
    std::string output;
};

Ran run(const Site& site, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    support::ScopedChdir cd(site.dir.path());
    support::ChildProcess p(program(), args, env);
    const int status = p.waitExit(60s);
    return {status, p.outputAtEnd(10s)};
}

TEST(ProgramCheck, ExitsZeroWhenNoFindingIsAProblem) {
    Site site;
    const Ran r = run(site, {"--check"}, site.env(closedGateway(), site.password));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("check: ok: key store package/client.pfx opens with the password setting"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("check: warning: nothing answers at 127.0.0.1:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("check: 6 ok, 1 warning, 0 problems"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("serving http://"), std::string::npos) << "--check does not serve:\n" << r.output;
    EXPECT_EQ(r.output.find(site.password), std::string::npos) << "the password shows:\n" << r.output;
}

TEST(ProgramCheck, ExitsOneOnAProblemAndNeverShowsThePassword) {
    Site site;
    const std::string wrong = "wrong-password-4711";
    const Ran r = run(site, {"--check"}, site.env(closedGateway(), wrong));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(
        r.output.find("check: problem: key store package/client.pfx: the key store does not open with this password"),
        std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("1 problem: see the problems above"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(wrong), std::string::npos) << "the password shows:\n" << r.output;
}

TEST(ProgramCheck, VersionHelpAndRefusedArguments) {
    Site site;
    const Ran version = run(site, {"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("transfer-console ", 0), 0u) << version.output;
    for (const char* part : {"(commit ", "OpenSSL ", "libcurl ", "nghttp2 "})
        EXPECT_NE(version.output.find(part), std::string::npos) << part << " in " << version.output;

    const Ran help = run(site, {"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(
        help.output.rfind(
            "usage: transfer-console [--check | --version | --help | --journal-backup FILE | --journal-import FILE]\n",
            0),
        0u)
        << help.output;
    EXPECT_NE(help.output.find("--check"), std::string::npos);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--serve"}, std::vector<std::string>{"--check", "--version"},
          std::vector<std::string>{"check"}}) {
        const Ran refused = run(site, args, {});
        EXPECT_EQ(refused.status, 2) << args[0] << ": " << refused.output;
        EXPECT_NE(refused.output.find("transfer-console: unknown argument \"" + args[0]), std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find("usage: transfer-console [--check | --version | --help | --journal-backup FILE | "
                                      "--journal-import FILE]"),
                  std::string::npos)
            << refused.output;
    }
}

// The port the program always listens on.
constexpr unsigned short kPort = 8082;

TEST(ProgramCheck, ServesAtOnceWhileAGatewayThatNeverAnswersIsGivenUpOn) {
    Site site;
    // Connections land in the backlog and are never accepted: the TLS greeting goes unanswered.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io);
    support::listenOnLoopback(silent);
    const std::string gateway = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());

    support::ScopedChdir cd(site.dir.path());
    support::ChildProcess p(program(), {}, site.env(gateway, site.password));
    ASSERT_TRUE(p.waitForOutput("serving http://localhost:8082/ with gateway " + gateway, 30s)) << p.output();
    {
        support::Connection c(kPort);
        c.send("GET / HTTP/1.1\r\nHost: localhost:8082\r\n\r\n");
        const support::ParsedResponse page = c.read_response(false, 10000);
        EXPECT_EQ(page.status, 200);
    }
    // The gateway step takes its 5 s: the page came before it ended.
    EXPECT_EQ(p.output().find("did not answer within"), std::string::npos) << "the page waited for the gateway step:\n"
                                                                           << p.output();

    ASSERT_TRUE(p.waitForOutput("check: 6 ok, 1 warning, 0 problems", 15s)) << p.output();
    EXPECT_NE(p.output().find("check: warning: the gateway 127.0.0.1:"), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("did not answer within 5 s"), std::string::npos) << p.output();
    EXPECT_EQ(p.waitExit(0ms), -1) << "the console still runs:\n" << p.output();
    EXPECT_EQ(p.output().find(site.password), std::string::npos) << "the password shows";
    // The findings come before the serving line, the gateway's after it.
    const std::string out = p.output();
    EXPECT_LT(out.find("check: ok: the merchant key matches its certificate"), out.find("serving http://"));
    EXPECT_GT(out.find("did not answer within"), out.find("serving http://"));
}

}  // namespace
