#include "journal/db.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/journal_name.h"
#include "journal/db_backends.h"

namespace journal::db {

std::int64_t Reply::integer(int row, int column) const {
    const std::optional<std::string>& v = values.at(row).at(column);
    std::int64_t n = 0;
    if (v) std::from_chars(v->data(), v->data() + v->size(), n);
    return n;
}

namespace {

// "$12" becomes "?12": SQLite's numbered parameter, bound by that number.
std::string sqlite_text(std::string_view sql) {
    std::string out(sql);
    for (char& c : out)
        if (c == '$') c = '?';
    return out;
}

class SqliteSession final : public Session {
public:
    explicit SqliteSession(sql::Db db) : db_(std::move(db)) {}
    bool shared() const override { return false; }

    Reply run(std::string_view text, std::span<const Value> params) override {
        Reply reply;
        sql::Statement& st = prepared(text);
        if (!st.ok()) {
            reply.error = st.error();
            return reply;
        }
        st.reset();
        for (std::size_t i = 0; i < params.size(); ++i) bind(st, static_cast<int>(i + 1), params[i]);
        const int columns = st.column_count();
        for (int i = 0; i < columns; ++i) reply.columns.push_back(st.column_name(i));
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) {
            auto& row = reply.values.emplace_back();
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row.push_back(st.column_is_null(i) ? std::nullopt : std::optional<std::string>(st.column_text(i)));
        }
        if (rc != SQLITE_DONE) {
            reply.error = st.error().empty() ? std::string("statement failed") : st.error();
            reply.unique_violation = sqlite3_extended_errcode(db_.get()) == SQLITE_CONSTRAINT_UNIQUE;
            reply.values.clear();
        } else {
            reply.changes = sqlite3_changes(db_.get());
        }
        st.reset();  // no statement stays open between commits
        return reply;
    }

    base::Error script(const char* text) override { return sql::exec(db_.get(), text); }
    base::Error begin() override { return sql::exec(db_.get(), "BEGIN IMMEDIATE"); }
    base::Error commit() override { return sql::exec(db_.get(), "COMMIT"); }
    bool in_transaction() override { return sqlite3_get_autocommit(db_.get()) == 0; }

    sqlite3* handle() { return db_.get(); }

private:
    static void bind(sql::Statement& st, int at, const Value& v) {
        switch (v.kind) {
            case Value::Kind::null: st.null(at); break;
            case Value::Kind::text: st.text(at, v.bytes); break;
            case Value::Kind::integer: st.integer(at, v.number); break;
            case Value::Kind::blob: st.blob(at, v.bytes); break;
        }
    }

    sql::Statement& prepared(std::string_view text) {
        auto it = statements_.find(text);
        if (it == statements_.end())
            it = statements_.try_emplace(std::string(text), db_.get(), sqlite_text(text)).first;
        return it->second;
    }

    sql::Db db_;
    // Looked up by the SQL text as given, without copying it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
    };
    // Kept for the connection's life, finalized before it closes.
    std::unordered_map<std::string, sql::Statement, TextHash, std::equal_to<>> statements_;
};

std::optional<std::string> pg_param(const Value& v) {
    switch (v.kind) {
        case Value::Kind::null: return std::nullopt;
        case Value::Kind::text: return v.bytes;
        case Value::Kind::integer: return std::to_string(v.number);
        case Value::Kind::blob: return pg::ByteaParam(v.bytes);
    }
    return std::nullopt;
}

// BYTEA's type number in PostgreSQL's catalogue.
constexpr Oid kByteaType = 17;

Reply pg_run(PGconn* c, std::string_view text, std::span<const Value> params) {
    std::vector<pg::Param> texts;
    texts.reserve(params.size());
    for (const Value& v : params) texts.push_back(pg_param(v));
    pg::Reply r = pg::Exec(c, text, texts);
    Reply reply;
    if (!r.ok()) {
        reply.error = r.error.empty() ? std::string("statement failed") : r.error;
        reply.unique_violation = r.sqlstate == "23505";
        return reply;
    }
    PGresult* res = r.result.get();
    const int columns = PQnfields(res);
    for (int i = 0; i < columns; ++i) reply.columns.emplace_back(PQfname(res, i));
    const int rows = PQntuples(res);
    reply.values.reserve(rows);
    for (int row = 0; row < rows; ++row) {
        auto& out = reply.values.emplace_back();
        out.reserve(columns);
        for (int i = 0; i < columns; ++i) {
            if (PQgetisnull(res, row, i)) out.emplace_back();
            else if (PQftype(res, i) == kByteaType) out.emplace_back(r.bytes(row, i));
            else out.emplace_back(r.text(row, i));
        }
    }
    const char* touched = PQcmdTuples(res);
    if (touched != nullptr && *touched != '\0') reply.changes = std::strtoll(touched, nullptr, 10);
    return reply;
}

class PgSession : public Session {
public:
    PgSession(std::string setting, pg::Connection c) : setting_(std::move(setting)), c_(std::move(c)) {}
    bool shared() const override { return true; }
    Reply run(std::string_view text, std::span<const Value> params) override {
        if (!c_) {
            Reply lost;
            lost.error = "the journal's database is not connected";
            return lost;
        }
        return pg_run(c_.get(), text, params);
    }
    base::Error script(const char* text) override {
        if (!c_) return std::string("the journal's database is not connected");
        return pg::RunScript(c_.get(), text);
    }
    base::Error begin() override { return script("BEGIN"); }
    base::Error commit() override {
        if (!c_) return std::string("the journal's database is not connected");
        return pg::Commit(c_.get());
    }
    bool in_transaction() override {
        if (!c_) return false;
        const PGTransactionStatusType t = PQtransactionStatus(c_.get());
        return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
    }
    bool lost() override { return !c_ || PQstatus(c_.get()) != CONNECTION_OK; }
    base::Error reconnect() override {
        std::string error;
        pg::Connection fresh = pg::Connect(setting_, error);
        if (!fresh) return error;
        c_ = std::move(fresh);
        return std::nullopt;
    }

    pg::Connection release() { return std::move(c_); }
    void replace(pg::Connection c) { c_ = std::move(c); }

private:
    std::string setting_;
    pg::Connection c_;
};

constexpr const char* kReadOnly = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
constexpr const char* kUnreachable = "the journal's database cannot be reached: ";
// A reader waits for a connection on a thread of the CPU pool: not long.
constexpr std::chrono::seconds kReaderConnectTimeout{3};

// The server's read-only connections kept between reads, a few per setting.
class ReaderPool {
public:
    static constexpr std::size_t kKept = 8;

    // A kept connection (`kept` set), or a new one.
    pg::Connection take(const std::string& setting, std::string& error, bool& kept) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto& idle = idle_[setting];
            kept = !idle.empty();
            if (kept) {
                pg::Connection c = std::move(idle.back());
                idle.pop_back();
                return c;
            }
        }
        return connect(setting, error);
    }

    static pg::Connection connect(const std::string& setting, std::string& error) {
        pg::Connection c = pg::Connect(setting, error, kReaderConnectTimeout);
        if (!c) {
            error = kUnreachable + error;
            return nullptr;
        }
        if (auto err = pg::RunScript(c.get(), kReadOnly)) {
            error = *err;
            return nullptr;
        }
        return c;
    }

    void give_back(const std::string& setting, pg::Connection c) {
        if (!c || PQstatus(c.get()) != CONNECTION_OK || PQtransactionStatus(c.get()) != PQTRANS_IDLE) return;
        std::lock_guard<std::mutex> hold(lock_);
        auto& kept = idle_[setting];
        if (kept.size() < kKept) kept.push_back(std::move(c));
    }

private:
    std::mutex lock_;
    std::map<std::string, std::vector<pg::Connection>> idle_;
};

ReaderPool& reader_pool() {
    static ReaderPool* pool = new ReaderPool;  // outlives every reader, at exit too
    return *pool;
}

class PooledReader final : public PgSession {
public:
    PooledReader(const std::string& setting, pg::Connection c, bool kept)
        : PgSession(setting, std::move(c)), setting_(setting), kept_(kept) {}
    ~PooledReader() override { reader_pool().give_back(setting_, release()); }

    // A kept connection the server has closed since (it restarted) fails
    // its first statement: a read changes nothing, so it is read once more
    // on a new connection.
    Reply run(std::string_view text, std::span<const Value> params) override {
        Reply r = PgSession::run(text, params);
        if (r.ok() || !lost()) return r;
        if (!kept_) {
            r.error = kUnreachable + r.error;
            return r;
        }
        kept_ = false;
        std::string error;
        pg::Connection fresh = ReaderPool::connect(setting_, error);
        if (!fresh) {
            r.error = error;
            return r;
        }
        replace(std::move(fresh));
        return PgSession::run(text, params);
    }

private:
    std::string setting_;
    bool kept_;  // the connection was kept from an earlier reader's
};

}  // namespace

std::unique_ptr<Session> sqlite_session(sql::Db db) { return std::make_unique<SqliteSession>(std::move(db)); }

std::unique_ptr<Session> pg_session(std::string setting, pg::Connection c) {
    return std::make_unique<PgSession>(std::move(setting), std::move(c));
}

std::unique_ptr<Session> reader(const std::string& setting, base::Error& err) {
    if (base::is_postgres_uri(setting)) {
        std::string error;
        bool kept = false;
        pg::Connection c = reader_pool().take(setting, error, kept);
        if (!c) {
            err = error;
            return nullptr;
        }
        return std::make_unique<PooledReader>(setting, std::move(c), kept);
    }
    auto file = sql::reader(setting, err);
    if (!file) return nullptr;
    return sqlite_session(std::move(*file));
}

}  // namespace journal::db
