#pragma once
// A throwaway PostgreSQL 15 server for tests: a cluster made with initdb in a
// scratch folder, run by an unprivileged user (the "postgres" system user
// when the tests run as root), listening on a Unix socket in that folder and
// on a free loopback port, with a role that logs in with a password and a
// database it owns. Stopped and removed when the object goes.
//
// One per test program is enough: SharedPgCluster() makes it at first use
// and stops it when the program ends; each test may take a database of its own.
#include <memory>
#include <string>

#include "support/files.h"

namespace support {

// Where Debian's PostgreSQL 15 keeps its programs.
inline constexpr const char* kPgBinDir = "/usr/lib/postgresql/15/bin";

class PgCluster {
public:
    // True when initdb, pg_ctl and psql are installed.
    static bool Available();

    // Makes and starts the cluster, with the role and a database "journal";
    // throws std::runtime_error saying why (with the server's log) when it
    // cannot, within about a minute.
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    unsigned short port() const { return port_; }
    // The folder holding the server's Unix socket.
    std::string socket_dir() const { return folder_.path().string(); }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    // postgresql://user:password@127.0.0.1:port/database
    std::string uri(const std::string& database = "journal") const;
    // A new database the role owns (a name of letters, digits and '_'); its URI.
    std::string CreateDatabase(const std::string& name) const;
    // Runs SQL as the cluster's superuser over the socket, in the database;
    // its rows, unaligned ("a|b" a line). Throws std::runtime_error when it fails.
    std::string Psql(const std::string& database, const std::string& sql) const;
    // The server's log so far.
    std::string Log() const;

    // Stops the server (fast shutdown: its sessions are ended), keeping its
    // data: a journal's server going away. Throws std::runtime_error when it
    // does not stop.
    void StopServer();
    // Starts the stopped server again on the same port and socket, with the
    // same data and role; throws std::runtime_error saying why when it cannot.
    void StartServer();

private:
    void InitDb();
    void Start();
    // pg_ctl start on port_; its exit status.
    int Launch();
    void Stop() noexcept;
    std::string AsServerUser(const std::string& command) const;

    TempDir folder_;
    std::string runner_;  // the prefix that runs a command as the server's user ("" when we are that user)
    std::string user_ = "desk";
    std::string password_;
    unsigned short port_ = 0;
};

// The test program's one cluster, made at first use; null with the reason
// in `why` when it could not be made (the same reason at every later call).
PgCluster* SharedPgCluster(std::string& why);

// A database name for the running test: `prefix` and the test's name, in
// lower case with '_' for anything not a letter or digit, cut to 60 characters.
std::string TestDatabaseName(const std::string& prefix);

}  // namespace support
