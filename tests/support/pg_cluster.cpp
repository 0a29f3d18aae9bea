#include "support/pg_cluster.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/shell.h"

namespace support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuperuser = "tc_admin";
// How long pg_ctl may wait for the server to start or stop; the whole
// command is given up on a little later still.
constexpr int kPgCtlSeconds = 30;

std::string bin(const char* program) { return std::string(kPgBinDir) + "/" + program; }

std::string randomHex(int bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device seed;
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        const unsigned b = seed() & 0xff;
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// A loopback port nothing listens on now (the server binds it a moment later).
unsigned short freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) throw std::runtime_error("socket() failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0;
    ::close(s);
    if (!bound) throw std::runtime_error("no free loopback port");
    return ntohs(a.sin_port);
}

}  // namespace

bool PgCluster::Available() {
    for (const char* program : {"initdb", "pg_ctl", "psql", "postgres"})
        if (::access(bin(program).c_str(), X_OK) != 0) return false;
    return true;
}

PgCluster::PgCluster() : password_(randomHex(12)) {
    // The server refuses to run as root: as root, the folder goes to the
    // postgres user the package made, and its programs run as that user.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr) throw std::runtime_error("running as root, and there is no postgres user to run the server");
        if (::chown(folder_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot give " + folder_.path().string() + " to the postgres user");
        runner_ = "runuser -u postgres -- ";
    }
    fs::permissions(folder_.path(), fs::perms::owner_all, fs::perm_options::replace);
    InitDb();
    Start();
    Psql("postgres", "CREATE ROLE " + user_ + " LOGIN PASSWORD '" + password_ + "'");
    CreateDatabase("journal");
}

PgCluster::~PgCluster() { Stop(); }

std::string PgCluster::AsServerUser(const std::string& command) const {
    // In the folder: the server's user may not be allowed into ours.
    return "cd " + shellQuote(folder_.path().string()) + " && " + runner_ + command;
}

void PgCluster::InitDb() {
    // No sync and no locale: made in a moment, the same everywhere. Local
    // (socket) connections are trusted, inside a folder only the server's
    // user and root can enter; TCP ones need the password.
    runOk(AsServerUser(bin("initdb") + " -D data -U " + kSuperuser +
                       " -E UTF8 --no-locale --no-sync --auth-local=trust --auth-host=scram-sha-256 2>&1"));
}

void PgCluster::Start() {
    // A port taken between the look and the bind: another look.
    for (int attempt = 1;; ++attempt) {
        port_ = freeLoopbackPort();
        if (Launch() == 0) return;
        const std::string log = Log();
        if (attempt < 3 && log.find("Address already in use") != std::string::npos) continue;
        Stop();  // a server that came up too late is not left behind
        throw std::runtime_error("the PostgreSQL server in " + folder_.path().string() + " did not start within " +
                                 std::to_string(kPgCtlSeconds) + " s; its log:\n" + log);
    }
}

int PgCluster::Launch() {
    const std::string options = "-p " + std::to_string(port_) + " -k " + shellQuote(socket_dir()) +
                                " -c listen_addresses=127.0.0.1 -c fsync=off";
    const std::string start = "timeout " + std::to_string(kPgCtlSeconds + 10) + " " + bin("pg_ctl") +
                              " -D data -l server.log -w -t " + std::to_string(kPgCtlSeconds) + " -o " +
                              shellQuote(options) + " start >/dev/null 2>&1";
    return runStatus(AsServerUser(start));
}

void PgCluster::Stop() noexcept {
    if (!fs::exists(folder_.path() / "data" / "postmaster.pid")) return;
    runStatus(AsServerUser("timeout " + std::to_string(kPgCtlSeconds + 10) + " " + bin("pg_ctl") +
                           " -D data -m fast -w -t " + std::to_string(kPgCtlSeconds) + " stop >/dev/null 2>&1"));
}

void PgCluster::StopServer() {
    Stop();
    if (fs::exists(folder_.path() / "data" / "postmaster.pid"))
        throw std::runtime_error("the PostgreSQL server in " + folder_.path().string() + " did not stop; its log:\n" +
                                 Log());
}

void PgCluster::StartServer() {
    // The same port: the settings the consoles hold name it.
    if (Launch() != 0)
        throw std::runtime_error("the PostgreSQL server in " + folder_.path().string() +
                                 " did not start again on port " + std::to_string(port_) + "; its log:\n" + Log());
}

std::string PgCluster::uri(const std::string& database) const {
    return "postgresql://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgCluster::CreateDatabase(const std::string& name) const {
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            throw std::runtime_error("not a plain database name: " + name);
    Psql("postgres", "CREATE DATABASE " + name + " OWNER " + user_);
    return uri(name);
}

std::string PgCluster::Psql(const std::string& database, const std::string& sql) const {
    return runOk(AsServerUser(bin("psql") + " -X -q -A -t -v ON_ERROR_STOP=1 -h " + shellQuote(socket_dir()) + " -p " +
                              std::to_string(port_) + " -U " + kSuperuser + " -d " + shellQuote(database) + " -c " +
                              shellQuote(sql) + " 2>&1"));
}

std::string PgCluster::Log() const {
    try {
        return readFile((folder_.path() / "server.log").string());
    } catch (const std::runtime_error&) {
        return "(no log)";
    }
}

PgCluster* SharedPgCluster(std::string& why) {
    static std::string failure;
    static const std::unique_ptr<PgCluster> cluster = [] {
        try {
            return std::make_unique<PgCluster>();
        } catch (const std::exception& e) {
            failure = e.what();
            return std::unique_ptr<PgCluster>();
        }
    }();
    why = failure;
    return cluster.get();
}

std::string TestDatabaseName(const std::string& prefix) {
    std::string name = prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                        : '_';
    return name.substr(0, 60);
}

}  // namespace support
