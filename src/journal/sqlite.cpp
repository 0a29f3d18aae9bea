#include "journal/sqlite.h"

namespace journal::sql {

Db open(const std::string& path, bool create, bool read_only, std::string& error) {
    sqlite3* raw = nullptr;
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (create && !read_only) flags |= SQLITE_OPEN_CREATE;
    // Each connection is used by one thread at a time, under our own order.
    flags |= SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

base::Error exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return text;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
        error_ = sqlite3_errmsg(db);
    stmt_.reset(raw);
}

Statement& Statement::text(int at, std::string_view value) {
    if (stmt_) sqlite3_bind_text(stmt_.get(), at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::text_or_null(int at, const std::optional<std::string>& value) {
    return value ? text(at, *value) : null(at);
}

Statement& Statement::blob(int at, std::string_view value) {
    if (stmt_) sqlite3_bind_blob(stmt_.get(), at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::integer(int at, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_.get(), at, value);
    return *this;
}

Statement& Statement::null(int at) {
    if (stmt_) sqlite3_bind_null(stmt_.get(), at);
    return *this;
}

int Statement::step() {
    if (!stmt_) return SQLITE_MISUSE;
    const int rc = sqlite3_step(stmt_.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    return rc;
}

base::Error Statement::run() {
    if (!stmt_) return error_;
    int rc;
    while ((rc = step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return error_;
    return std::nullopt;
}

void Statement::reset() {
    if (!stmt_) return;
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
}

std::string Statement::column_text(int at) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), at));
    const int n = sqlite3_column_bytes(stmt_.get(), at);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::int64_t Statement::column_int(int at) const { return sqlite3_column_int64(stmt_.get(), at); }

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_.get()) : 0; }

std::string Statement::column_name(int at) const {
    const char* name = stmt_ ? sqlite3_column_name(stmt_.get(), at) : nullptr;
    return name ? name : "";
}

bool Statement::column_is_null(int at) const { return sqlite3_column_type(stmt_.get(), at) == SQLITE_NULL; }

std::optional<Db> reader(const std::string& path, base::Error& err) {
    std::string why;
    Db db = open(path, false, true, why);
    if (!db) {
        err = why;
        return std::nullopt;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

}  // namespace journal::sql
