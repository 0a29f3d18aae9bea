#pragma once
// The journal's connection to its database, whichever keeps it: an SQLite
// file (a desk's own) or a PostgreSQL server (a team's). The journal's SQL
// is written once for both: values as parameters $1, $2, ... (never spliced
// in), ids made by RETURNING, no boolean results (0 or 1 instead). What a
// statement gives back is read whole, each value as text (NULL apart, a
// BLOB or BYTEA as its bytes).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace journal::db {

// One parameter.
struct Value {
    enum class Kind { null, text, integer, blob };
    Kind kind = Kind::null;
    std::string bytes;  // text or blob
    std::int64_t number = 0;

    static Value Null() { return {}; }
    static Value Text(std::string_view t) { return {Kind::text, std::string(t), 0}; }
    static Value Integer(std::int64_t n) { return {Kind::integer, {}, n}; }
    static Value Blob(std::string_view b) { return {Kind::blob, std::string(b), 0}; }
    // NULL for an empty text.
    static Value TextOrNull(std::string_view t) { return t.empty() ? Null() : Text(t); }
    // NULL for 0 (no such row, no status).
    static Value IdOrNull(std::int64_t n) { return n == 0 ? Null() : Integer(n); }
};

// A statement's outcome: its rows, or why it failed.
struct Reply {
    std::string error;              // empty when it ran
    bool unique_violation = false;  // it failed on a unique index (a row in flight held already, ...)
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> values;
    std::int64_t changes = 0;  // rows an INSERT, UPDATE or DELETE touched

    bool ok() const { return error.empty(); }
    base::Error err() const { return ok() ? base::Error() : base::Error(error); }
    int rows() const { return static_cast<int>(values.size()); }
    bool is_null(int row, int column) const { return !values.at(row).at(column).has_value(); }
    std::string text(int row, int column) const { return values.at(row).at(column).value_or(""); }
    std::int64_t integer(int row, int column) const;  // 0 for NULL
};

class Session {
public:
    virtual ~Session() = default;
    // Whether it is a PostgreSQL server's (else an SQLite file's).
    virtual bool shared() const = 0;
    // One statement with its parameters.
    virtual Reply run(std::string_view sql, std::span<const Value> params) = 0;
    Reply run(std::string_view sql, std::initializer_list<Value> params = {}) {
        return run(sql, std::span<const Value>(params.begin(), params.size()));
    }
    // Statements without parameters, several at once.
    virtual base::Error script(const char* sql) = 0;
    // A write transaction (SQLite's taken at once: BEGIN IMMEDIATE).
    virtual base::Error begin() = 0;
    // The commit; an error when the transaction was rolled back instead.
    virtual base::Error commit() = 0;
    void rollback() { script("ROLLBACK"); }
    // Whether a transaction is open (a failure may have ended it).
    virtual bool in_transaction() = 0;
    // Whether the connection is gone (a server stopped, a network cut); a
    // file's never is.
    virtual bool lost() { return false; }
    // Connects again after a loss; the reason when it cannot yet.
    virtual base::Error reconnect() { return std::nullopt; }
};

// A read-only connection, as the journal's readers use: a file's own, or
// one of the server's kept between reads. Null with the reason.
std::unique_ptr<Session> reader(const std::string& setting, base::Error& err);

}  // namespace journal::db
