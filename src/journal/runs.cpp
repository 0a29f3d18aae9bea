/*
 * Writes payout runs and their rows to the journal, moves them between states, and reads them
 * back. CreateRun, SetRunState, CancelRun and the Now variants hand a function over a db::Session
 * to Journal::Apply or ApplyNow, while the Read functions open a reader from a path. A run is
 * stored together with its rows; take_run_row later ties a queued row to an operations row, and
 * from then on the row's outcome comes from that operation. State changes name the expected old
 * state in their WHERE clause, so a change that lost a race matches no row instead of overwriting
 * the winner.
 */
#include "journal/runs.h"

#include <charconv>
#include <map>

#include "base/waits.h"
#include "journal/db.h"
#include "journal/journal.h"
#include "journal/lease.h"
#include "journal/outcome.h"
#include "models/record_json.h"

namespace journal {

namespace {

// An empty list gives "[]". Only the opening bracket is in the text before the first value, so a
// length above 1 means a comma is due.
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
base::Error in_transaction(db::Session& db, Steps steps) {
    // A failed begin returns at once, as there is no transaction to roll back.
    if (auto err = db.begin()) return err;
    base::Error err = steps();
    // Steps that return no error are committed even when they wrote nothing, as when create finds
    // an earlier run. The commit's own error lands in the same variable, so the rollback below
    // covers a failed step and a failed commit alike.
    if (!err) err = db.commit();
    if (err) db.rollback();
    return err;
}

using db::Value;

base::Error insert_run(db::Session& db, const NewRun& run, const Author& author, std::int64_t& id) {
    std::int64_t to_send = 0;
    // Dropped rows are stored with the run but not counted: 10 rows with 2 of them dropped give a
    // row_count of 8.
    for (const RunRow& r : run.rows) to_send += r.state == "queued" ? 1 : 0;
    // The order here is the numbering $1 to $12 in the statement. The time is $1 and is used
    // twice, so created_at and updated_at start out equal.
    const Value values[] = {
        Value::Text(now_utc()),       Value::Text(run.merchant_id),   Value::Text(run.partner_id),
        Value::Text(run.file_name),   Value::Text(run.encoding),      Value::Text(json_array(run.columns)),
        Value::Integer(to_send),      Value::Text(run.totals_json),   Value::Text(run.settings_json),
        Value::Text(run.file_sha256), Value::TextOrNull(author.desk), Value::TextOrNull(author.instance)};
    const db::Reply r = db.run(
        "INSERT INTO runs (created_at, state, merchant_id, partner_id, file_name, encoding, columns, row_count,"
        " totals, settings, updated_at, file_sha256, desk, instance) VALUES ($1, 'ready', $2, $3, $4, $5, $6, $7, $8,"
        " $9, $1, $10, $11, $12) RETURNING id",
        values);
    if (!r.ok()) return r.error;
    id = r.rows() == 1 ? r.integer(0, 0) : 0;
    return std::nullopt;
}

// Writes dropped rows as well as queued ones, each with the state it came with. It stops at the
// first failure and relies on create's transaction to undo the run and the rows already inserted.
// The cells are written from the vector; cells_json is filled only when a row is read.
base::Error insert_rows(db::Session& db, std::int64_t run, const std::vector<RunRow>& rows) {
    for (const RunRow& r : rows) {
        const Value values[] = {Value::Integer(run),        Value::Integer(r.line),
                                Value::Text(r.merchant_id), Value::Text(r.partner_id),
                                Value::Text(r.receiver_id), Value::Text(r.amount),
                                Value::Text(r.currency),    Value::Text(r.remark),
                                Value::Text(r.request_id),  Value::Text(json_array(r.cells)),
                                Value::Text(r.state)};
        const db::Reply done = db.run(
            "INSERT INTO run_rows (run_id, line, merchant_id, partner_id, receiver_id, amount, currency, remark,"
            " request_id, cells, state) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
            values);
        if (!done.ok()) return done.error;
    }
    return std::nullopt;
}

// The newest earlier run from the same file for the same merchant, unless
// it was cancelled before any of its rows was sent.
base::Error find_earlier(db::Session& db, const NewRun& run, std::optional<EarlierRun>& out) {
    // What counts is a row in state 'sent', whatever came of its operation. A run cancelled after
    // 1 of its 50 rows was sent is therefore still found, while one cancelled straight from
    // "ready" is not.
    const db::Reply r = db.run(
        "SELECT id, created_at, state FROM runs WHERE file_sha256 = $1 AND merchant_id = $2 AND NOT"
        " (state = 'cancelled' AND NOT EXISTS (SELECT 1 FROM run_rows WHERE run_id = runs.id AND"
        " state = 'sent')) ORDER BY id DESC LIMIT 1",
        {Value::Text(run.file_sha256), Value::Text(run.merchant_id)});
    if (!r.ok()) return r.error;
    if (r.rows() > 0) out = EarlierRun{r.integer(0, 0), r.text(0, 1), r.text(0, 2)};
    return std::nullopt;
}

// Whether an order or a run row already holds the request id for its merchant (1 or 0).
constexpr const char* kRequestIdHeld =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM operations WHERE merchant_id = $1 AND request_id = $2) OR"
    " EXISTS (SELECT 1 FROM run_rows WHERE merchant_id = $1 AND request_id = $2) THEN 1 ELSE 0 END";

// The first row whose request id an order or a run row already holds for its merchant.
base::Error find_taken(db::Session& db, const NewRun& run, RunCreated& out) {
    // This has to run before insert_rows: afterwards the run's own rows would be found as holders
    // of their ids. Dropped rows are looked up too, and the stored rows are matched whatever their
    // state.
    for (const RunRow& r : run.rows) {
        const db::Reply held = db.run(kRequestIdHeld, {Value::Text(r.merchant_id), Value::Text(r.request_id)});
        if (!held.ok()) return held.error;
        if (held.rows() == 0 || held.integer(0, 0) == 0) continue;
        out.taken_line = r.line;
        out.taken_request_id = r.request_id;
        return std::nullopt;
    }
    return std::nullopt;
}

// On a shared journal, runs are made one at a time whichever console makes
// them (a lock of ours, held to the commit): the look for an earlier run
// and for a taken request id is not overtaken by another desk's.
constexpr const char* kTakeRunsLock = "SELECT pg_advisory_xact_lock(8386658547495808621)";

base::Error create(db::Session& db, const NewRun& run, const Author& author, RunCreated& out) {
    return in_transaction(db, [&]() -> base::Error {
        // PostgreSQL releases this lock when the transaction ends, by commit or rollback, so the
        // early returns below need no unlock.
        if (db.shared())
            if (auto err = db.script(kTakeRunsLock)) return err;
        // Without a hash there is nothing to compare: runs stored without one would match each
        // other for the same merchant. Asking to send again skips only this look; the request ids
        // are still checked below.
        if (!run.send_again && !run.file_sha256.empty()) {
            if (auto err = find_earlier(db, run, out.earlier)) return err;
            // Finding an earlier run is an answer, not an error. The id stays 0 and the caller
            // learns the reason from `earlier`, or from `taken_line` in the case below.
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
    // Needs at least one state, as PostgreSQL rejects an empty IN ().
    std::string sql = " AND state IN (";
    for (size_t i = 0; i < from.size(); ++i) sql += (i ? ", '" : "'") + from[i] + "'";
    return sql + ")";
}

// The check of the old state and the change are one statement, so no other writer can come between
// them. A run that does not exist and one in another state look the same: no error, and `changed`
// false. paused_why is rewritten on each change, so a reason does not outlive its pause.
base::Error set_state(db::Session& db, std::int64_t run, const std::vector<std::string>& from, const std::string& to,
                      const std::string& why, bool& changed) {
    const db::Reply r =
        db.run("UPDATE runs SET state = $2, paused_why = $3, updated_at = $4 WHERE id = $1" + state_in(from),
               {Value::Integer(run), Value::Text(to), Value::TextOrNull(why), Value::Text(now_utc())});
    if (!r.ok()) return r.error;
    changed = r.changes > 0;
    return std::nullopt;
}

// The outcome of a run row: its own state unless it was sent, else its operation's outcome.
std::string row_outcome_sql() {
    // The query using this must name run_rows `r`. Inside the subquery the bare `id` is the
    // operation's own, so it also works where operations is joined a second time under another
    // name.
    return "CASE WHEN r.state = 'sent' THEN (SELECT " + outcome_sql() +
           " FROM operations WHERE id = r.operation_id) ELSE r.state END";
}

// facts_of reads these by position, 0 to 12, so a column added or moved here must be matched
// there. The COALESCEs turn NULL into empty text for columns that may be unset.
constexpr const char* kRunColumns =
    "id, created_at, state, COALESCE(paused_why, ''), merchant_id, partner_id, file_name, encoding, columns,"
    " totals, settings, COALESCE(updated_at, ''), row_count";

RunFacts facts_of(const db::Reply& st, int i) {
    RunFacts f;
    f.id = st.integer(i, 0);
    f.created_at = st.text(i, 1);
    f.state = st.text(i, 2);
    f.paused_why = st.text(i, 3);
    f.merchant_id = st.text(i, 4);
    f.partner_id = st.text(i, 5);
    f.file_name = st.text(i, 6);
    f.encoding = st.text(i, 7);
    f.columns_json = st.text(i, 8);
    f.totals_json = st.text(i, 9);
    f.settings_json = st.text(i, 10);
    f.updated_at = st.text(i, 11);
    f.row_count = st.integer(i, 12);
    return f;
}

// Fills cells_json and leaves the `cells` vector empty, so a row read here cannot be passed to
// insert_rows again without losing its cells.
RunRow row_of(const db::Reply& st, int i) {
    RunRow r;
    r.id = st.integer(i, 0);
    r.line = static_cast<int>(st.integer(i, 1));
    r.merchant_id = st.text(i, 2);
    r.partner_id = st.text(i, 3);
    r.receiver_id = st.text(i, 4);
    r.amount = st.text(i, 5);
    r.currency = st.text(i, 6);
    r.remark = st.text(i, 7);
    r.request_id = st.text(i, 8);
    r.cells_json = st.text(i, 9);
    r.state = st.text(i, 10);
    return r;
}

// row_of reads these as columns 0 to 10, and ReadRunRows appends its own from 11 on. Adding one
// here shifts those too.
constexpr const char* kRowColumns =
    "r.id, r.line, r.merchant_id, r.partner_id, r.receiver_id, r.amount, r.currency, r.remark, r.request_id,"
    " r.cells, r.state";

// A statement on a reader of its own: its rows, or the error in err.
std::optional<db::Reply> read(const std::string& path, const std::string& sql, std::initializer_list<Value> params,
                              base::Error& err) {
    auto db = db::reader(path, err);
    if (!db) return std::nullopt;
    db::Reply r = db->run(sql, params);
    if (!r.ok()) {
        err = r.error;
        return std::nullopt;
    }
    return r;
}

}  // namespace

// The run is taken by value because a coroutine keeps its parameters in its frame: the lambda's
// reference to it stays valid while Apply is awaited, even if the caller's object is gone.
boost::asio::awaitable<RunCreated> CreateRun(Journal& journal, NewRun run) {
    RunCreated out;
    out.err = co_await journal.Apply([&](db::Session& db) { return create(db, run, journal.author(), out); });
    // insert_run sets the id before the rows are written and committed. When one of those steps
    // fails the run is rolled back, and the id would name a run that does not exist.
    if (out.err) out.id = 0;
    co_return out;
}

RunCreated CreateRunNow(Journal& journal, const NewRun& run) {
    RunCreated out;
    out.err = journal.ApplyNow([&](db::Session& db) { return create(db, run, journal.author(), out); });
    if (out.err) out.id = 0;
    return out;
}

// A single statement does the whole change, so unlike CancelRun this needs no in_transaction. The
// parameters are by value for the same reason as in CreateRun.
boost::asio::awaitable<StateChange> SetRunState(Journal& journal, std::int64_t run, std::vector<std::string> from,
                                                std::string to, std::string why) {
    StateChange out;
    out.err = co_await journal.Apply([&](db::Session& db) { return set_state(db, run, from, to, why, out.changed); });
    co_return out;
}

StateChange SetRunStateNow(Journal& journal, std::int64_t run, const std::vector<std::string>& from,
                           const std::string& to, const std::string& why) {
    StateChange out;
    out.err = journal.ApplyNow([&](db::Session& db) { return set_state(db, run, from, to, why, out.changed); });
    return out;
}

boost::asio::awaitable<StateChange> CancelRun(Journal& journal, std::int64_t run, std::vector<std::string> from) {
    StateChange out;
    out.err = co_await journal.Apply([&](db::Session& db) {
        return in_transaction(db, [&]() -> base::Error {
            if (auto err = set_state(db, run, from, "cancelled", "", out.changed)) return err;
            // A run that was not in one of the `from` states keeps its rows as they are. Otherwise
            // only the queued rows are cancelled; sent ones stay tied to their operations.
            if (!out.changed) return std::nullopt;
            return db
                .run("UPDATE run_rows SET state = 'cancelled' WHERE run_id = $1 AND state = 'queued'",
                     {Value::Integer(run)})
                .err();
        });
    });
    // The run's own update may have succeeded before the rows' update or the commit failed. All of
    // it was rolled back, so the change is not reported.
    if (out.err) out.changed = false;
    co_return out;
}

base::Error take_run_row(db::Session& db, std::int64_t run_row, std::int64_t operation) {
    const db::Reply take =
        db.run("UPDATE run_rows SET state = 'sent', operation_id = $2 WHERE id = $1 AND state = 'queued'",
               {Value::Integer(run_row), Value::Integer(operation)});
    if (!take.ok()) return take.error;
    // The condition on 'queued' lets a row be taken once. A second attempt on row 7 updates
    // nothing and gives "run row 7 is no longer queued", and that error is what makes the caller
    // roll back its operation.
    if (take.changes != 1) return "run row " + std::to_string(run_row) + " is no longer queued";
    // The run's id is copied onto the operation as well, which lets ReadUnknownOrders find a run's
    // operations without going through run_rows.
    return db
        .run("UPDATE operations SET run_row = $1, run_id = (SELECT run_id FROM run_rows WHERE id = $1) WHERE id = $2",
             {Value::Integer(run_row), Value::Integer(operation)})
        .err();
}

base::Error mark_runs_interrupted(db::Session& db, const Instance& instance) {
    // The time must go in first: it is $1, and the clause added below is numbered from 2.
    std::vector<Value> values = {Value::Text(now_utc())};
    const std::string sql = "UPDATE runs SET state = 'interrupted', updated_at = $1 WHERE state = 'sending'" +
                            instance_clause(instance, 2, values);
    return db.run(sql, values).err();
}

// Lists at most the 500 newest runs; an older one can still be read by its id with ReadRunFacts.
// On failure `out` keeps what it held.
base::Error ReadRuns(const std::string& path, std::vector<RunFacts>& out) {
    base::Error err;
    auto r = read(path, std::string("SELECT ") + kRunColumns + " FROM runs ORDER BY id DESC LIMIT 500", {}, err);
    if (!r) return err;
    out.clear();
    for (int i = 0; i < r->rows(); ++i) out.push_back(facts_of(*r, i));
    return std::nullopt;
}

std::optional<RunFacts> ReadRunFacts(const std::string& path, std::int64_t run, base::Error& err) {
    auto r = read(path, std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = $1", {Value::Integer(run)}, err);
    if (!r) return std::nullopt;
    if (r->rows() > 0) return facts_of(*r, 0);
    // A missing run is reported as an error, so an empty result comes with a reason in err.
    err = "no run " + std::to_string(run);
    return std::nullopt;
}

base::Error ReadRunRows(const std::string& path, std::int64_t run, const RunRowFilter& f,
                        std::vector<RunRowView>& out) {
    base::Error err;
    auto db = db::reader(path, err);
    if (!db) return err;
    // The LEFT JOIN keeps rows that have no operation, such as queued or dropped ones; the
    // COALESCEs then give them 0 and empty texts. A settlement's time takes precedence over the
    // time the operation ended.
    std::string sql = std::string("SELECT ") + kRowColumns + ", " + row_outcome_sql() +
                      ", COALESCE(o.id, 0), COALESCE(o.gateway_order_id, ''),"
                      " COALESCE(o.settled_code, ''), COALESCE(o.answer, ''), COALESCE(o.reason, ''),"
                      " COALESCE(o.settled_at, o.ended_at, '')"
                      " FROM run_rows r LEFT JOIN operations o ON o.id = r.operation_id"
                      " WHERE r.run_id = $1 AND r.line > $2";
    // Paging goes by line: passing the last line of one page as after_line gives the next page,
    // with no row repeated.
    std::vector<Value> values = {Value::Integer(run), Value::Integer(f.after_line)};
    if (!f.outcome.empty()) {
        // SQL does not let WHERE use a result column by name, so the expression is repeated. The
        // third value is added only together with its placeholder, keeping the two counts equal.
        sql += " AND " + row_outcome_sql() + " = $3";
        values.push_back(Value::Text(f.outcome));
    }
    // Clamped, so a limit of 0 reads one row and 20000 reads 10000.
    sql += " ORDER BY r.line LIMIT " + std::to_string(std::clamp(f.limit, 1, 10000));
    const db::Reply st = db->run(sql, values);
    if (!st.ok()) return st.error;
    out.clear();
    for (int i = 0; i < st.rows(); ++i) {
        RunRowView v;
        v.row = row_of(st, i);
        v.outcome = st.text(i, 11);
        v.operation_id = st.integer(i, 12);
        v.gateway_order_id = st.text(i, 13);
        v.code = st.text(i, 14);
        v.message = st.text(i, 15);  // the answer as opened; the caller picks its members
        // An operation with no answer shows its reason instead.
        if (v.message.empty()) v.message = st.text(i, 16);
        v.ended_at = st.text(i, 17);
        out.push_back(std::move(v));
    }
    return std::nullopt;
}

base::Error ReadRunCounts(const std::string& path, std::int64_t run, RunCounts& out) {
    base::Error err;
    auto st = read(
        path, "SELECT " + row_outcome_sql() + ", r.currency, r.amount, r.state FROM run_rows r WHERE r.run_id = $1",
        {Value::Integer(run)}, err);
    if (!st) return err;
    out = RunCounts{};
    // Maps keep their keys in byte order, which gives the two result lists their order.
    std::map<std::string, std::int64_t> outcomes;
    std::map<std::string, std::int64_t> sent;
    for (int i = 0; i < st->rows(); ++i) {
        const std::string outcome = st->text(i, 0);
        ++outcomes[outcome];
        if (outcome == "queued") ++out.queued;
        if (outcome == to_string(State::unknown)) ++out.unknown;
        if (outcome == to_string(State::sending)) ++out.sending;
        // Goes by the row's state, not its outcome, so the sum covers what was handed to
        // operations, including rows whose outcome is unknown. Currencies are summed apart: 12.30
        // and 0.70 in one currency make 1230 + 70 = 1300 cents, shown as "13.00".
        if (st->text(i, 3) == "sent") sent[st->text(i, 1)] += cents_of(st->text(i, 2)).value_or(0);
    }
    for (const auto& [outcome, n] : outcomes) out.outcomes.push_back({outcome, n});
    for (const auto& [currency, cents] : sent) out.sent_amounts.emplace_back(currency, amount_of(cents));
    return std::nullopt;
}

// The list is a snapshot: a row in it may be cancelled or taken before its turn, and take_run_row
// decides at that moment.
base::Error ReadQueuedRows(const std::string& path, std::int64_t run, std::vector<RunRow>& out) {
    base::Error err;
    auto st = read(path,
                   std::string("SELECT ") + kRowColumns +
                       " FROM run_rows r WHERE r.run_id = $1 AND r.state = 'queued' ORDER BY r.line",
                   {Value::Integer(run)}, err);
    if (!st) return err;
    out.clear();
    for (int i = 0; i < st->rows(); ++i) out.push_back(row_of(*st, i));
    return std::nullopt;
}

// Depends on the run_id that take_run_row puts on the operation. An order that has been settled is
// left out even if its state still reads 'unknown'.
base::Error ReadUnknownOrders(const std::string& path, std::int64_t run, std::vector<UnknownOrder>& out) {
    base::Error err;
    auto st = read(path,
                   "SELECT id, merchant_id, partner_id, request_id FROM operations WHERE run_id = $1 AND"
                   " kind = 'order' AND state = 'unknown' AND settled_by IS NULL ORDER BY id",
                   {Value::Integer(run)}, err);
    if (!st) return err;
    out.clear();
    for (int i = 0; i < st->rows(); ++i)
        out.push_back({st->integer(i, 0), st->text(i, 1), st->text(i, 2), st->text(i, 3)});
    return std::nullopt;
}

// A failed read also returns false, so err must be looked at before taking false to mean the id is
// free. The answer reserves nothing; create looks again inside its transaction.
bool RequestIdKnown(const std::string& path, const std::string& merchant_id, const std::string& request_id,
                    base::Error& err) {
    auto st = read(path, kRequestIdHeld, {Value::Text(merchant_id), Value::Text(request_id)}, err);
    return st && st->rows() > 0 && st->integer(0, 0) != 0;
}

std::optional<std::int64_t> cents_of(std::string_view amount) {
    const size_t dot = amount.find('.');
    const std::string_view whole = amount.substr(0, dot);
    const std::string_view part = dot == std::string_view::npos ? std::string_view() : amount.substr(dot + 1);
    // Fifteen whole digits at most keep the sum far inside 64 bits: 999999999999999.99 becomes
    // 99999999999999999 cents. "12.", ".50" and "1.234" are refused here, and signs and spaces by
    // the digit checks below.
    if (whole.empty() || whole.size() > 15 || part.size() > 2 || (dot != std::string_view::npos && part.empty()))
        return std::nullopt;
    for (char c : whole)
        if (c < '0' || c > '9') return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t cents = 0;
    // The result needs no check, since the text is known to be 1 to 15 digits.
    std::from_chars(whole.data(), whole.data() + whole.size(), cents);
    cents *= 100;
    // The first decimal is worth ten cents, so "0.7" and "0.70" both give 70.
    if (part.size() >= 1) cents += (part[0] - '0') * 10;
    if (part.size() == 2) cents += part[1] - '0';
    return cents;
}

std::string amount_of(std::int64_t cents) {
    // Adding 100 keeps the leading zero: 1305 cents leave 5, which becomes "105" and then "05",
    // for "13.05". This holds for amounts of zero and above, which is what cents_of gives.
    const std::string fraction = std::to_string(100 + cents % 100).substr(1);
    return std::to_string(cents / 100) + "." + fraction;
}

}  // namespace journal
