#pragma once
// Owning handles for SQLite's connection and statements, and the few calls
// the journal makes through them. Every failure comes back as SQLite's own
// message text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "base/result.h"

namespace journal::sql {

struct CloseDb {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// Opens (or with create, creates) the file; read_only opens it for reading.
Db open(const std::string& path, bool create, bool read_only, std::string& error);

// A read-only connection that waits up to 5 s for a writer's lock, as the
// journal's readers open it; the reason in err when it cannot be opened.
std::optional<Db> reader(const std::string& path, base::Error& err);

// Runs statements that return no rows.
base::Error exec(sqlite3* db, const char* sql);

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    bool ok() const { return stmt_ != nullptr; }
    const std::string& error() const { return error_; }

    // Binds from 1 on; an empty optional binds NULL.
    Statement& text(int at, std::string_view value);
    Statement& text_or_null(int at, const std::optional<std::string>& value);
    Statement& blob(int at, std::string_view value);
    Statement& integer(int at, std::int64_t value);
    Statement& null(int at);

    // SQLITE_ROW, SQLITE_DONE or an error code (its text in error()).
    int step();
    // Steps to the end; the error text, if any.
    base::Error run();
    void reset();

    std::string column_text(int at) const;
    std::int64_t column_int(int at) const;
    bool column_is_null(int at) const;
    int column_count() const;
    std::string column_name(int at) const;

private:
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt_;
    std::string error_;
};

}  // namespace journal::sql
