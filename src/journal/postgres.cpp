#include "journal/postgres.h"

#include <charconv>
#include <iterator>

#include "base/journal_name.h"
#include "journal/desk_columns.h"

namespace journal::pg {

namespace {

// The desk columns as on SQLite, and the consoles running on the journal,
// each holding its lease (a session advisory lock on its number) while it runs.
const std::string kDeskAndConsolesMigration = std::string(kDeskMigration) +
                                              "CREATE TABLE consoles ("
                                              " id BIGSERIAL PRIMARY KEY,"  // the lease's lock number
                                              " instance TEXT NOT NULL UNIQUE,"
                                              " desk TEXT NOT NULL,"
                                              " started_at TEXT NOT NULL"
                                              ");";

// The journal's migrations, in order: the one at index v takes a schema
// from version v to v + 1. The same tables and columns as the SQLite
// journal's, in PostgreSQL's types (times stay ISO 8601 texts, so both
// journals order and show them alike).
const char* const kMigrations[] = {
    // 0 -> 1: the operations.
    "CREATE TABLE operations ("
    " id BIGSERIAL PRIMARY KEY,"
    " started_at TEXT NOT NULL,"  // UTC, ISO 8601 with milliseconds
    " day TEXT NOT NULL,"         // the local calendar day it started
    " ended_at TEXT,"
    " kind TEXT NOT NULL,"   // order | query | voucher
    " state TEXT NOT NULL,"  // sending | not sent | answered | unknown
    " merchant_id TEXT NOT NULL, partner_id TEXT NOT NULL, request_id TEXT NOT NULL,"
    " receiver_id TEXT, amount TEXT, currency TEXT,"
    " sign_string TEXT NOT NULL,"
    " request_record TEXT NOT NULL,"  // as sent, with its signature
    " answer TEXT,"                   // as opened
    " raw_answer BYTEA,"              // as received, when it could not be opened
    " http_status BIGINT,"
    " verified BIGINT,"  // 1, 0, or NULL when the answer carried no signature
    " verdict TEXT,"     // what the browser was given
    " reason TEXT,"
    " gateway_order_id TEXT, gateway_status TEXT,"
    " errors TEXT,"
    " settles BIGINT REFERENCES operations(id),"  // a query run to settle that order
    " settled_status TEXT, settled_by BIGINT REFERENCES operations(id), settled_at TEXT"
    ");"
    "CREATE INDEX operations_request ON operations(request_id);"
    "CREATE INDEX operations_day ON operations(day);"
    "CREATE INDEX operations_state ON operations(state);"
    // An order's request id is in flight at most once for its merchant,
    // whichever console sends it: a second row in flight fails its insert.
    "CREATE UNIQUE INDEX operations_in_flight ON operations (merchant_id, request_id)"
    " WHERE kind = 'order' AND state = 'sending';",
    // 1 -> 2: the outcome a settling query gave an order, and the gateway's code it gave it with.
    "ALTER TABLE operations ADD COLUMN settled_outcome TEXT;"
    "ALTER TABLE operations ADD COLUMN settled_code TEXT;",
    // 2 -> 3: payout runs and their rows, and the run row an order was sent for.
    "CREATE TABLE runs ("
    " id BIGSERIAL PRIMARY KEY,"
    " created_at TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " merchant_id TEXT NOT NULL, partner_id TEXT NOT NULL,"
    " file_name TEXT NOT NULL, encoding TEXT NOT NULL,"
    " columns TEXT NOT NULL,"
    " row_count BIGINT NOT NULL,"
    " totals TEXT NOT NULL,"
    " settings TEXT NOT NULL,"
    " paused_why TEXT, ended_why TEXT, updated_at TEXT"
    ");"
    "CREATE TABLE run_rows ("
    " id BIGSERIAL PRIMARY KEY,"
    " run_id BIGINT NOT NULL REFERENCES runs(id),"
    " line BIGINT NOT NULL,"
    " merchant_id TEXT NOT NULL, partner_id TEXT NOT NULL, receiver_id TEXT NOT NULL,"
    " amount TEXT NOT NULL, currency TEXT NOT NULL, remark TEXT NOT NULL,"
    " request_id TEXT NOT NULL,"
    " cells TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " operation_id BIGINT REFERENCES operations(id)"
    ");"
    "CREATE INDEX run_rows_run ON run_rows(run_id, state);"
    "ALTER TABLE operations ADD COLUMN run_id BIGINT REFERENCES runs(id);"
    "ALTER TABLE operations ADD COLUMN run_row BIGINT REFERENCES run_rows(id);",
    // 3 -> 4: the file a run came from, to catch the same file confirmed twice.
    "ALTER TABLE runs ADD COLUMN file_sha256 TEXT;"
    "CREATE INDEX runs_file ON runs(file_sha256, merchant_id);"
    "CREATE INDEX run_rows_request ON run_rows(request_id);",
    // 4 -> 5: the desk and console instance that wrote each row, and where an
    // imported row came from; the consoles and their leases.
    kDeskAndConsolesMigration.c_str(),
};

// The advisory lock the migrations are made under (its key, a constant of
// ours: "tcjournl" in ASCII).
constexpr const char* kTakeMigrationLock = "SELECT pg_advisory_xact_lock(8386658547495808620)";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void replace_all(std::string& text, const std::string& what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The error text with every password the setting or the connection holds
// masked: libpq may repeat part of a setting it could not read.
std::string scrubbed(std::string text, const std::string& setting, PGconn* c) {
    std::vector<std::string> secrets = base::journal_passwords(setting);
    char* parse_error = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(setting.c_str(), &parse_error)) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
            if (std::string_view(o->keyword) == "password" && o->val != nullptr) secrets.emplace_back(o->val);
        PQconninfoFree(options);
    }
    PQfreemem(parse_error);
    if (c != nullptr && PQpass(c) != nullptr) secrets.emplace_back(PQpass(c));
    for (const std::string& secret : secrets) replace_all(text, secret, "***");
    return trimmed(std::move(text));
}

// The connection's own error text, with its password masked.
std::string connection_error(PGconn* c) {
    std::string text = trimmed(PQerrorMessage(c));
    if (const char* password = PQpass(c); password != nullptr) replace_all(text, password, "***");
    return text;
}

// Notices ("relation ... already exists, skipping") are the server's chatter, not ours to print.
void ignore_notice(void*, const char*) {}

}  // namespace

std::int64_t SchemaVersion() { return static_cast<std::int64_t>(std::size(kMigrations)); }

Connection Connect(const std::string& setting, std::string& error, std::chrono::seconds timeout) {
    // Keywords are read in order, the later winning: the setting's own
    // connect_timeout, when it has one, overrides ours.
    const std::string seconds = std::to_string(timeout.count());
    // A server gone without a word (a cable pulled, a machine stopped) is
    // noticed within about half a minute, not two hours; a statement that
    // waits longer than that (a lock someone holds) fails instead of holding
    // the journal's writer.
    const char* keywords[] = {"connect_timeout",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "options",
                              "dbname",
                              nullptr};
    const char* values[] = {seconds.c_str(), "10",   "5", "3", "30000", "-c statement_timeout=30000",
                            setting.c_str(), nullptr};
    Connection c(PQconnectdbParams(keywords, values, 1));
    if (!c) {
        error = "out of memory for a connection";
        return nullptr;
    }
    if (PQstatus(c.get()) != CONNECTION_OK) {
        error = scrubbed(PQerrorMessage(c.get()), setting, c.get());
        return nullptr;
    }
    PQsetNoticeProcessor(c.get(), ignore_notice, nullptr);
    return c;
}

int Reply::rows() const { return result ? PQntuples(result.get()) : 0; }

std::string Reply::text(int row, int column) const {
    if (!result || PQgetisnull(result.get(), row, column)) return "";
    return std::string(PQgetvalue(result.get(), row, column), PQgetlength(result.get(), row, column));
}

bool Reply::is_null(int row, int column) const { return !result || PQgetisnull(result.get(), row, column); }

std::int64_t Reply::integer(int row, int column) const {
    const std::string t = text(row, column);
    std::int64_t value = 0;
    std::from_chars(t.data(), t.data() + t.size(), value);
    return value;
}

std::string Reply::bytes(int row, int column) const {
    if (is_null(row, column)) return "";
    std::size_t size = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result.get(), row, column)), &size);
    if (raw == nullptr) return "";
    std::string out(reinterpret_cast<const char*>(raw), size);
    PQfreemem(raw);
    return out;
}

Reply Exec(PGconn* c, std::string_view sql, std::span<const Param> params) {
    Reply reply;
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) {
        // A text parameter ends at its first NUL: refused rather than cut short.
        if (p && p->find('\0') != std::string::npos) {
            reply.error = "a value holds a NUL byte, which a PostgreSQL text cannot";
            return reply;
        }
        values.push_back(p ? p->c_str() : nullptr);
    }
    const std::string text(sql);
    Result r(
        PQexecParams(c, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    if (!r) {
        reply.error = connection_error(c);
        return reply;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        reply.result = std::move(r);
        return reply;
    }
    reply.error = trimmed(PQresultErrorMessage(r.get()));
    if (reply.error.empty()) reply.error = PQresStatus(status);
    if (const char* code = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) reply.sqlstate = code;
    return reply;
}

Reply Exec(PGconn* c, std::string_view sql, std::initializer_list<Param> params) {
    return Exec(c, sql, std::span<const Param>(params.begin(), params.size()));
}

base::Error RunScript(PGconn* c, const char* sql) {
    Result r(PQexec(c, sql));
    if (!r) return connection_error(c);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
    std::string error = trimmed(PQresultErrorMessage(r.get()));
    return error.empty() ? std::string(PQresStatus(status)) : error;
}

std::string ByteaParam(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

base::Error InTransaction(PGconn* c, const std::function<base::Error()>& body) {
    if (auto err = RunScript(c, "BEGIN")) return err;
    if (auto err = body()) {
        RunScript(c, "ROLLBACK");
        return err;
    }
    return Commit(c);
}

base::Error Commit(PGconn* c) {
    Result r(PQexec(c, "COMMIT"));
    if (!r) return connection_error(c);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return trimmed(PQresultErrorMessage(r.get()));
    // A transaction a failed statement aborted "commits" as a rollback, without an error.
    if (std::string_view(PQcmdStatus(r.get())) != "COMMIT")
        return std::string("the transaction was rolled back: a statement in it failed");
    return std::nullopt;
}

base::Error Migrate(PGconn* c) {
    return InTransaction(c, [c]() -> base::Error {
        // From here to the commit, one console at a time: the next one finds the work done.
        if (auto err = RunScript(c, kTakeMigrationLock)) return err;
        if (auto err = RunScript(c, "CREATE TABLE IF NOT EXISTS journal_schema (version BIGINT NOT NULL)")) return err;
        const Reply found = Exec(c, "SELECT version FROM journal_schema");
        if (!found.ok()) return found.error;
        const std::int64_t version = found.rows() > 0 ? found.integer(0, 0) : 0;
        if (version > SchemaVersion())
            return "schema version " + std::to_string(version) + " is newer than this console's (" +
                   std::to_string(SchemaVersion()) + ")";
        for (std::int64_t v = version; v < SchemaVersion(); ++v)
            if (auto err = RunScript(c, kMigrations[v])) return err;
        if (version == SchemaVersion()) return std::nullopt;
        const Reply kept =
            found.rows() > 0
                ? Exec(c, "UPDATE journal_schema SET version = $1", {std::to_string(SchemaVersion())})
                : Exec(c, "INSERT INTO journal_schema (version) VALUES ($1)", {std::to_string(SchemaVersion())});
        return kept.ok() ? base::Error() : base::Error(kept.error);
    });
}

Connection Open(const std::string& setting, std::string& error) {
    Connection c = Connect(setting, error);
    if (!c) return nullptr;
    if (auto err = Migrate(c.get())) {
        error = scrubbed(*err, setting, c.get());
        return nullptr;
    }
    return c;
}

}  // namespace journal::pg
