#pragma once
// The journal on a PostgreSQL server, through libpq: owning handles for its
// connection and results, the few calls the journal makes through them, and
// the journal's schema there with its migrations. Every failure comes back
// as libpq's own text, with the setting's password never in it. Statements
// take their values as parameters ($1, $2, ... in text format), never spliced
// into the SQL.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/result.h"

namespace journal::pg {

struct Finish {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct Clear {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Connection = std::unique_ptr<PGconn, Finish>;
using Result = std::unique_ptr<PGresult, Clear>;

// One parameter's text; an empty optional is NULL.
using Param = std::optional<std::string>;

// How long a connection may take to be made, unless the setting names its
// own connect_timeout.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The journal's schema version on PostgreSQL, the number of its migrations.
std::int64_t SchemaVersion();

// Connects to the server the setting names (a postgresql:// URI or a
// key=value string); null with the reason in error.
Connection Connect(const std::string& setting, std::string& error, std::chrono::seconds timeout = kConnectTimeout);

// What a statement gave: its rows (or none, for a statement without), or
// why it failed.
struct Reply {
    Result result;         // null when it failed
    std::string error;     // libpq's text, when it failed
    std::string sqlstate;  // the server's code for the failure ("23505": a unique constraint), when it gave one
    bool ok() const { return result != nullptr; }

    int rows() const;
    std::string text(int row, int column) const;
    bool is_null(int row, int column) const;
    std::int64_t integer(int row, int column) const;  // 0 for NULL or a text that is no number
    std::string bytes(int row, int column) const;     // a BYTEA column's bytes
};

// One statement with its parameters.
Reply Exec(PGconn* c, std::string_view sql, std::span<const Param> params = {});
Reply Exec(PGconn* c, std::string_view sql, std::initializer_list<Param> params);

// Statements of our own, several at once, with no parameter (the migrations).
base::Error RunScript(PGconn* c, const char* sql);

// A BYTEA value as a text parameter ("\x" and two hex digits a byte).
std::string ByteaParam(std::string_view bytes);

// Runs `body` in a transaction: committed when it returns no error, rolled
// back when it does (its error comes back) or when the commit fails.
base::Error InTransaction(PGconn* c, const std::function<base::Error()>& body);
// Commits the open transaction; the error when it failed or was rolled back instead.
base::Error Commit(PGconn* c);

// Brings the journal's schema up to this program's version, once however
// many consoles do it at the same moment; a schema newer than the
// program's is refused.
base::Error Migrate(PGconn* c);

// Connects and migrates; null with the reason in error.
Connection Open(const std::string& setting, std::string& error);

}  // namespace journal::pg
