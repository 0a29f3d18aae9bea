#include "journal/runs.h"

#include <charconv>
#include <map>

#include "base/waits.h"
#include "journal/journal.h"
#include "journal/outcome.h"
#include "journal/sqlite.h"
#include "models/record_json.h"

namespace journal {

namespace {

std::string json_array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (const std::string& v : values) {
        if (out.size() > 1) out += ",";
        models::append_json_string(out, v);
    }
    return out + "]";
}

// Runs the steps inside one write transaction, rolled back on any error.
template <class Steps>
base::Error in_transaction(sqlite3* db, Steps steps) {
    if (auto err = sql::exec(db, "BEGIN IMMEDIATE")) return err;
    base::Error err = steps();
    if (!err) err = sql::exec(db, "COMMIT");
    if (err) sql::exec(db, "ROLLBACK");
    return err;
}

base::Error insert_run(sqlite3* db, const NewRun& run, const Author& author, std::int64_t& id) {
    std::int64_t to_send = 0;
    for (const RunRow& r : run.rows) to_send += r.state == "queued" ? 1 : 0;
    sql::Statement st(db,
                      "INSERT INTO runs (created_at, state, merchant_id, partner_id, file_name, encoding, columns,"
                      " row_count, totals, settings, updated_at, file_sha256, desk, instance) VALUES (?1, 'ready', ?2,"
                      " ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?1, ?10, NULLIF(?11, ''), NULLIF(?12, ''))");
    st.text(1, now_utc()).text(2, run.merchant_id).text(3, run.partner_id).text(4, run.file_name);
    st.text(5, run.encoding).text(6, json_array(run.columns)).integer(7, to_send).text(8, run.totals_json);
    st.text(9, run.settings_json).text(10, run.file_sha256).text(11, author.desk).text(12, author.instance);
    if (auto err = st.run()) return err;
    id = sqlite3_last_insert_rowid(db);
    return std::nullopt;
}

base::Error insert_rows(sqlite3* db, std::int64_t run, const std::vector<RunRow>& rows) {
    sql::Statement st(db,
                      "INSERT INTO run_rows (run_id, line, merchant_id, partner_id, receiver_id, amount, currency,"
                      " remark, request_id, cells, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    for (const RunRow& r : rows) {
        st.reset();
        st.integer(1, run).integer(2, r.line).text(3, r.merchant_id).text(4, r.partner_id).text(5, r.receiver_id);
        st.text(6, r.amount).text(7, r.currency).text(8, r.remark).text(9, r.request_id);
        st.text(10, json_array(r.cells)).text(11, r.state);
        if (auto err = st.run()) return err;
    }
    return std::nullopt;
}

// The newest earlier run from the same file for the same merchant, unless
// it was cancelled before any of its rows was sent.
base::Error find_earlier(sqlite3* db, const NewRun& run, std::optional<EarlierRun>& out) {
    sql::Statement st(db,
                      "SELECT id, created_at, state FROM runs WHERE file_sha256 = ?1 AND merchant_id = ?2 AND NOT"
                      " (state = 'cancelled' AND NOT EXISTS (SELECT 1 FROM run_rows WHERE run_id = runs.id AND"
                      " state = 'sent')) ORDER BY id DESC LIMIT 1");
    st.text(1, run.file_sha256).text(2, run.merchant_id);
    const int rc = st.step();
    if (rc == SQLITE_ROW) out = EarlierRun{st.column_int(0), st.column_text(1), st.column_text(2)};
    else if (rc != SQLITE_DONE) return st.error();
    return std::nullopt;
}

// The first row whose request id an order or a run row already holds for its merchant.
base::Error find_taken(sqlite3* db, const NewRun& run, RunCreated& out) {
    sql::Statement st(db,
                      "SELECT EXISTS (SELECT 1 FROM operations WHERE request_id = ?2 AND merchant_id = ?1) OR"
                      " EXISTS (SELECT 1 FROM run_rows WHERE request_id = ?2 AND merchant_id = ?1)");
    for (const RunRow& r : run.rows) {
        st.reset();
        st.text(1, r.merchant_id).text(2, r.request_id);
        if (st.step() != SQLITE_ROW) return st.error();
        if (st.column_int(0) == 0) continue;
        out.taken_line = r.line;
        out.taken_request_id = r.request_id;
        return std::nullopt;
    }
    return std::nullopt;
}

base::Error create(sqlite3* db, const NewRun& run, const Author& author, RunCreated& out) {
    return in_transaction(db, [&]() -> base::Error {
        if (!run.send_again && !run.file_sha256.empty()) {
            if (auto err = find_earlier(db, run, out.earlier)) return err;
            if (out.earlier) return std::nullopt;
        }
        if (auto err = find_taken(db, run, out)) return err;
        if (out.taken_line > 0) return std::nullopt;
        if (auto err = insert_run(db, run, author, out.id)) return err;
        return insert_rows(db, out.id, run.rows);
    });
}

// " AND state IN ('a', 'b')" for states of our own vocabulary (never operator text).
std::string state_in(const std::vector<std::string>& from) {
    std::string sql = " AND state IN (";
    for (size_t i = 0; i < from.size(); ++i) sql += (i ? ", '" : "'") + from[i] + "'";
    return sql + ")";
}

base::Error set_state(sqlite3* db, std::int64_t run, const std::vector<std::string>& from, const std::string& to,
                      const std::string& why, bool& changed) {
    sql::Statement st(db,
                      "UPDATE runs SET state = ?2, paused_why = ?3, updated_at = ?4 WHERE id = ?1" + state_in(from));
    st.integer(1, run).text(2, to).text_or_null(3, why.empty() ? std::nullopt : std::optional<std::string>(why));
    st.text(4, now_utc());
    if (auto err = st.run()) return err;
    changed = sqlite3_changes(db) > 0;
    return std::nullopt;
}

// The outcome of a run row: its own state unless it was sent, else its operation's outcome.
std::string row_outcome_sql() {
    return "CASE WHEN r.state = 'sent' THEN (SELECT " + outcome_sql() +
           " FROM operations WHERE id = r.operation_id) ELSE r.state END";
}

constexpr const char* kRunColumns =
    "id, created_at, state, COALESCE(paused_why, ''), merchant_id, partner_id, file_name, encoding, columns,"
    " totals, settings, COALESCE(updated_at, ''), row_count";

RunFacts facts_of(const sql::Statement& st) {
    RunFacts f;
    f.id = st.column_int(0);
    f.created_at = st.column_text(1);
    f.state = st.column_text(2);
    f.paused_why = st.column_text(3);
    f.merchant_id = st.column_text(4);
    f.partner_id = st.column_text(5);
    f.file_name = st.column_text(6);
    f.encoding = st.column_text(7);
    f.columns_json = st.column_text(8);
    f.totals_json = st.column_text(9);
    f.settings_json = st.column_text(10);
    f.updated_at = st.column_text(11);
    f.row_count = st.column_int(12);
    return f;
}

RunRow row_of(const sql::Statement& st) {
    RunRow r;
    r.id = st.column_int(0);
    r.line = static_cast<int>(st.column_int(1));
    r.merchant_id = st.column_text(2);
    r.partner_id = st.column_text(3);
    r.receiver_id = st.column_text(4);
    r.amount = st.column_text(5);
    r.currency = st.column_text(6);
    r.remark = st.column_text(7);
    r.request_id = st.column_text(8);
    r.cells_json = st.column_text(9);
    r.state = st.column_text(10);
    return r;
}

constexpr const char* kRowColumns =
    "r.id, r.line, r.merchant_id, r.partner_id, r.receiver_id, r.amount, r.currency, r.remark, r.request_id,"
    " r.cells, r.state";

}  // namespace

boost::asio::awaitable<RunCreated> CreateRun(Journal& journal, NewRun run) {
    RunCreated out;
    out.err = co_await journal.Apply([&](sqlite3* db) { return create(db, run, journal.author(), out); });
    if (out.err) out.id = 0;
    co_return out;
}

RunCreated CreateRunNow(Journal& journal, const NewRun& run) {
    RunCreated out;
    out.err = journal.ApplyNow([&](sqlite3* db) { return create(db, run, journal.author(), out); });
    if (out.err) out.id = 0;
    return out;
}

boost::asio::awaitable<StateChange> SetRunState(Journal& journal, std::int64_t run, std::vector<std::string> from,
                                                std::string to, std::string why) {
    StateChange out;
    out.err = co_await journal.Apply([&](sqlite3* db) { return set_state(db, run, from, to, why, out.changed); });
    co_return out;
}

StateChange SetRunStateNow(Journal& journal, std::int64_t run, const std::vector<std::string>& from,
                           const std::string& to, const std::string& why) {
    StateChange out;
    out.err = journal.ApplyNow([&](sqlite3* db) { return set_state(db, run, from, to, why, out.changed); });
    return out;
}

boost::asio::awaitable<StateChange> CancelRun(Journal& journal, std::int64_t run, std::vector<std::string> from) {
    StateChange out;
    out.err = co_await journal.Apply([&](sqlite3* db) {
        return in_transaction(db, [&]() -> base::Error {
            if (auto err = set_state(db, run, from, "cancelled", "", out.changed)) return err;
            if (!out.changed) return std::nullopt;
            sql::Statement rows(db, "UPDATE run_rows SET state = 'cancelled' WHERE run_id = ?1 AND state = 'queued'");
            rows.integer(1, run);
            return rows.run();
        });
    });
    if (out.err) out.changed = false;
    co_return out;
}

base::Error take_run_row(sqlite3* db, std::int64_t run_row, std::int64_t operation) {
    sql::Statement take(db, "UPDATE run_rows SET state = 'sent', operation_id = ?2 WHERE id = ?1 AND state = 'queued'");
    take.integer(1, run_row).integer(2, operation);
    if (auto err = take.run()) return err;
    if (sqlite3_changes(db) != 1) return "run row " + std::to_string(run_row) + " is no longer queued";
    sql::Statement name(db,
                        "UPDATE operations SET run_row = ?1, run_id = (SELECT run_id FROM run_rows WHERE id = ?1)"
                        " WHERE id = ?2");
    name.integer(1, run_row).integer(2, operation);
    return name.run();
}

base::Error mark_runs_interrupted(sqlite3* db) {
    sql::Statement st(db, "UPDATE runs SET state = 'interrupted', updated_at = ?1 WHERE state = 'sending'");
    st.text(1, now_utc());
    return st.run();
}

base::Error ReadRuns(const std::string& path, std::vector<RunFacts>& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    sql::Statement st(db->get(), std::string("SELECT ") + kRunColumns + " FROM runs ORDER BY id DESC LIMIT 500");
    out.clear();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.push_back(facts_of(st));
    if (rc != SQLITE_DONE) return st.error();
    return std::nullopt;
}

std::optional<RunFacts> ReadRunFacts(const std::string& path, std::int64_t run, base::Error& err) {
    auto db = sql::reader(path, err);
    if (!db) return std::nullopt;
    sql::Statement st(db->get(), std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?1");
    st.integer(1, run);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return facts_of(st);
    err = rc == SQLITE_DONE ? "no run " + std::to_string(run) : st.error();
    return std::nullopt;
}

base::Error ReadRunRows(const std::string& path, std::int64_t run, const RunRowFilter& f,
                        std::vector<RunRowView>& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    std::string sql = std::string("SELECT ") + kRowColumns + ", " + row_outcome_sql() +
                      ", COALESCE(o.id, 0), COALESCE(o.gateway_order_id, ''),"
                      " COALESCE(o.settled_code, ''), COALESCE(o.answer, ''), COALESCE(o.reason, ''),"
                      " COALESCE(o.settled_at, o.ended_at, '')"
                      " FROM run_rows r LEFT JOIN operations o ON o.id = r.operation_id"
                      " WHERE r.run_id = ?1 AND r.line > ?2";
    if (!f.outcome.empty()) sql += " AND " + row_outcome_sql() + " = ?3";
    sql += " ORDER BY r.line LIMIT " + std::to_string(std::clamp(f.limit, 1, 10000));
    sql::Statement st(db->get(), sql);
    st.integer(1, run).integer(2, f.after_line);
    if (!f.outcome.empty()) st.text(3, f.outcome);
    out.clear();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        RunRowView v;
        v.row = row_of(st);
        v.outcome = st.column_text(11);
        v.operation_id = st.column_int(12);
        v.gateway_order_id = st.column_text(13);
        v.code = st.column_text(14);
        v.message = st.column_text(15);  // the answer as opened; the caller picks its members
        if (v.message.empty()) v.message = st.column_text(16);
        v.ended_at = st.column_text(17);
        out.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return st.error();
    return std::nullopt;
}

base::Error ReadRunCounts(const std::string& path, std::int64_t run, RunCounts& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    sql::Statement st(db->get(), "SELECT " + row_outcome_sql() +
                                     ", r.currency, r.amount, r.state FROM run_rows r WHERE r.run_id = ?1");
    st.integer(1, run);
    out = RunCounts{};
    std::map<std::string, std::int64_t> outcomes;
    std::map<std::string, std::int64_t> sent;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        const std::string outcome = st.column_text(0);
        ++outcomes[outcome];
        if (outcome == "queued") ++out.queued;
        if (outcome == to_string(State::unknown)) ++out.unknown;
        if (outcome == to_string(State::sending)) ++out.sending;
        if (st.column_text(3) == "sent") sent[st.column_text(1)] += cents_of(st.column_text(2)).value_or(0);
    }
    if (rc != SQLITE_DONE) return st.error();
    for (const auto& [outcome, n] : outcomes) out.outcomes.push_back({outcome, n});
    for (const auto& [currency, cents] : sent) out.sent_amounts.emplace_back(currency, amount_of(cents));
    return std::nullopt;
}

base::Error ReadQueuedRows(const std::string& path, std::int64_t run, std::vector<RunRow>& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    sql::Statement st(db->get(), std::string("SELECT ") + kRowColumns +
                                     " FROM run_rows r WHERE r.run_id = ?1 AND r.state = 'queued' ORDER BY r.line");
    st.integer(1, run);
    out.clear();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) out.push_back(row_of(st));
    if (rc != SQLITE_DONE) return st.error();
    return std::nullopt;
}

base::Error ReadUnknownOrders(const std::string& path, std::int64_t run, std::vector<UnknownOrder>& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    sql::Statement st(db->get(),
                      "SELECT id, merchant_id, partner_id, request_id FROM operations WHERE run_id = ?1 AND"
                      " kind = 'order' AND state = 'unknown' AND settled_by IS NULL ORDER BY id");
    st.integer(1, run);
    out.clear();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        out.push_back({st.column_int(0), st.column_text(1), st.column_text(2), st.column_text(3)});
    if (rc != SQLITE_DONE) return st.error();
    return std::nullopt;
}

bool RequestIdKnown(const std::string& path, const std::string& merchant_id, const std::string& request_id,
                    base::Error& err) {
    auto db = sql::reader(path, err);
    if (!db) return false;
    sql::Statement st(db->get(),
                      "SELECT EXISTS (SELECT 1 FROM operations WHERE merchant_id = ?1 AND request_id = ?2) OR"
                      " EXISTS (SELECT 1 FROM run_rows WHERE merchant_id = ?1 AND request_id = ?2)");
    st.text(1, merchant_id).text(2, request_id);
    if (st.step() != SQLITE_ROW) {
        err = st.error();
        return false;
    }
    return st.column_int(0) != 0;
}

std::optional<std::int64_t> cents_of(std::string_view amount) {
    const size_t dot = amount.find('.');
    const std::string_view whole = amount.substr(0, dot);
    const std::string_view part = dot == std::string_view::npos ? std::string_view() : amount.substr(dot + 1);
    if (whole.empty() || whole.size() > 15 || part.size() > 2 || (dot != std::string_view::npos && part.empty()))
        return std::nullopt;
    for (char c : whole)
        if (c < '0' || c > '9') return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t cents = 0;
    std::from_chars(whole.data(), whole.data() + whole.size(), cents);
    cents *= 100;
    if (part.size() >= 1) cents += (part[0] - '0') * 10;
    if (part.size() == 2) cents += part[1] - '0';
    return cents;
}

std::string amount_of(std::int64_t cents) {
    const std::string fraction = std::to_string(100 + cents % 100).substr(1);
    return std::to_string(cents / 100) + "." + fraction;
}

}  // namespace journal
