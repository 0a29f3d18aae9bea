#pragma once
// Payout runs in the journal: a file of transfers confirmed once, kept as a
// run and one row per transfer, each row sent through the order operation
// exactly once.
//
// A run's states:
//
//   ready ──start──> sending ──queue empty, nothing unknown──> finished
//                     │  ^  └──queue empty, some unknown──> unsettled ──settle──> finished
//          pause/brake│  │resume (only with no unknown row)
//                     v  │
//                    paused           interrupted (found "sending" at start)
//
//   ready, sending, paused, interrupted, unsettled ──cancel──> cancelled
//   paused, interrupted, unsettled, cancelled: "settle" queries every unknown row
//   (a run whose rows are all answered and none queued becomes finished; a
//   cancelled run stays cancelled).
//
// "paused" says why: "operator", "brake: unknowns in a row", "brake: gateway
// unreachable", "journal refused". Nothing resumes by itself: a console that
// stops mid-run (killed, or told to stop: it then lets the rows in flight
// finish and takes no other) leaves the run "sending" or makes it
// "interrupted" itself, and the next start (MarkInterrupted) makes a run left
// "sending" "interrupted" after turning its rows left "sending" unknown.
//
// A run row's states: "queued" (written with the run, before anything is
// sent), "sent" (taken by the order operation: the operations row it names
// says how it went), "dropped" (the operator dropped it at confirmation; never
// sent) and "cancelled" (the run was cancelled before it was sent). A row
// goes from "queued" to "sent" in the same transaction that makes its
// operation's row durable ("sending"), before the first byte leaves, and
// only if it is still "queued": so a console killed between any two steps
// either finds it queued with no operation row (nothing left: it may be sent)
// or sent with one (it was begun: unknown at worst, settled by a query), and
// never sends it a second time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "journal/db.h"

namespace journal {

class Journal;

// The tables of the runs, added to an operations journal.
inline constexpr const char* kRunsMigration =
    "CREATE TABLE runs ("
    " id INTEGER PRIMARY KEY,"
    " created_at TEXT NOT NULL,"  // UTC, ISO 8601 with milliseconds
    " state TEXT NOT NULL,"       // ready | sending | paused | interrupted | unsettled | cancelled | finished
    " merchant_id TEXT NOT NULL, partner_id TEXT NOT NULL,"  // the run's defaults
    " file_name TEXT NOT NULL, encoding TEXT NOT NULL,"
    " columns TEXT NOT NULL,"       // the file's header, a JSON array
    " row_count INTEGER NOT NULL,"  // rows to send (dropped ones apart)
    " totals TEXT NOT NULL,"        // [{"currency","total","rows"}] of the rows to send
    " settings TEXT NOT NULL,"      // {"concurrency","rate"} it was confirmed with
    " paused_why TEXT, ended_why TEXT, updated_at TEXT"
    ");"
    "CREATE TABLE run_rows ("
    " id INTEGER PRIMARY KEY,"
    " run_id INTEGER NOT NULL REFERENCES runs(id),"
    " line INTEGER NOT NULL,"  // where the row starts in the file (1 = header)
    " merchant_id TEXT NOT NULL, partner_id TEXT NOT NULL, receiver_id TEXT NOT NULL,"
    " amount TEXT NOT NULL, currency TEXT NOT NULL, remark TEXT NOT NULL,"
    " request_id TEXT NOT NULL,"  // the file's, or generated once when the run was made
    " cells TEXT NOT NULL,"       // the file's cells, a JSON array
    " state TEXT NOT NULL,"       // queued | sent | dropped | cancelled
    " operation_id INTEGER REFERENCES operations(id)"
    ");"
    "CREATE INDEX run_rows_run ON run_rows(run_id, state);"
    "ALTER TABLE operations ADD COLUMN run_id INTEGER REFERENCES runs(id);"
    "ALTER TABLE operations ADD COLUMN run_row INTEGER REFERENCES run_rows(id);";
// The file a run was confirmed from, as the SHA-256 of its bytes (hex), so
// that the same file confirmed again for the same merchant is caught; and
// the run rows by request id, looked up for each row a run is made with.
inline constexpr const char* kRunsFileMigration =
    "ALTER TABLE runs ADD COLUMN file_sha256 TEXT;"
    "CREATE INDEX runs_file ON runs(file_sha256, merchant_id);"
    "CREATE INDEX run_rows_request ON run_rows(request_id);";

inline constexpr const char* kRunStates[] = {"ready",     "sending",   "paused",  "interrupted",
                                             "unsettled", "cancelled", "finished"};
inline constexpr const char* kRunRowStates[] = {"queued", "sent", "dropped", "cancelled"};

// Why a run paused.
inline constexpr const char* kPausedByOperator = "operator";
inline constexpr const char* kBrakeUnknowns = "brake: unknowns in a row";
inline constexpr const char* kBrakeUnreachable = "brake: gateway unreachable";
inline constexpr const char* kJournalRefused = "journal refused";

struct RunRow {
    std::int64_t id = 0;  // 0 until written
    int line = 0;
    std::string merchant_id, partner_id, receiver_id, amount, currency, remark, request_id;
    std::vector<std::string> cells;  // written as a JSON array
    std::string cells_json;          // as read back
    std::string state = "queued";
};

struct NewRun {
    std::string merchant_id, partner_id, file_name, encoding;
    std::string file_sha256;  // hex, of the file's bytes
    // Made even when an earlier run came from the same file for the same
    // merchant (the operator asked to send the file again as a new run).
    bool send_again = false;
    std::vector<std::string> columns;
    std::string totals_json = "[]", settings_json = "{}";
    std::vector<RunRow> rows;  // "queued" and "dropped" ones, in file order
};

// An earlier run from the same file for the same merchant, one that was not
// cancelled before anything of it was sent: it may have paid already.
struct EarlierRun {
    std::int64_t id = 0;
    std::string created_at, state;
};

// The run and all its rows in one transaction, committed and synced; its
// id. Unless the run is sent again, it is not made (id 0, no error) when an
// earlier run came from the same file for the same merchant: that run in
// `earlier`. The look for it is in the same transaction, so two
// confirmations of one file at once make one run. Nor is it made when a
// row's request id is already held by an order or a run row for its merchant
// (looked for again in the transaction: a check made before it may be
// overtaken by another run made meanwhile): that row's line in `taken_line`.
struct RunCreated {
    std::int64_t id = 0;
    base::Error err;  // nothing was written
    std::optional<EarlierRun> earlier;
    int taken_line = 0;
    std::string taken_request_id;
};
boost::asio::awaitable<RunCreated> CreateRun(Journal& journal, NewRun run);
RunCreated CreateRunNow(Journal& journal, const NewRun& run);

// The run's state (and, for "paused", why) when it is now one of `from`;
// false when it was not (nothing changed).
struct StateChange {
    base::Error err;
    bool changed = false;
};
boost::asio::awaitable<StateChange> SetRunState(Journal& journal, std::int64_t run, std::vector<std::string> from,
                                                std::string to, std::string why = "");
// Cancelled: its queued rows cancelled with it, in one transaction.
boost::asio::awaitable<StateChange> CancelRun(Journal& journal, std::int64_t run, std::vector<std::string> from);
StateChange SetRunStateNow(Journal& journal, std::int64_t run, const std::vector<std::string>& from,
                           const std::string& to, const std::string& why = "");

// On the writer's connection, in the transaction that begins the operation
// row `operation`: takes run row `run_row` from "queued" to "sent" and names
// it on the operation's row. The error when the row is not queued (the
// transaction is rolled back: nothing is sent).
base::Error take_run_row(db::Session& db, std::int64_t run_row, std::int64_t operation);
// At start, after the operations left "sending" became unknown: runs left
// "sending" (by `instance`'s console: see lease.h) become "interrupted".
base::Error mark_runs_interrupted(db::Session& db, const std::optional<std::string>& instance);

// Reading (own read-only connection per call; blocking: off the event loops).

struct RunFacts {
    std::int64_t id = 0;
    std::string created_at, state, paused_why, merchant_id, partner_id, file_name, encoding;
    std::string columns_json, totals_json, settings_json, updated_at;
    std::int64_t row_count = 0;
};
base::Error ReadRuns(const std::string& path, std::vector<RunFacts>& out);  // newest first
std::optional<RunFacts> ReadRunFacts(const std::string& path, std::int64_t run, base::Error& err);

// Rows as the run's page and export show them: the row, its outcome (the
// row's state when it was not sent, else the operation's outcome, see
// outcome_sql) and its operation's facts.
struct RunRowView {
    RunRow row;
    std::string outcome;
    std::int64_t operation_id = 0;
    std::string gateway_order_id, code, message, ended_at;
};
struct RunRowFilter {
    std::string outcome;  // "" for all
    int after_line = 0;   // rows after this line
    int limit = 100;      // 1..10000
};
base::Error ReadRunRows(const std::string& path, std::int64_t run, const RunRowFilter& f, std::vector<RunRowView>& out);

// How many rows of the run have each outcome, and the amounts of the sent ones.
struct OutcomeCount {
    std::string outcome;
    std::int64_t rows = 0;
};
struct RunCounts {
    std::vector<OutcomeCount> outcomes;                             // by outcome, as bytes
    std::vector<std::pair<std::string, std::string>> sent_amounts;  // currency, exact sum
    std::int64_t queued = 0, unknown = 0, sending = 0;
};
base::Error ReadRunCounts(const std::string& path, std::int64_t run, RunCounts& out);

// The rows still queued, in file order.
base::Error ReadQueuedRows(const std::string& path, std::int64_t run, std::vector<RunRow>& out);
// The operations rows of the run whose outcome is unknown (not settled), with their ids.
struct UnknownOrder {
    std::int64_t operation_id = 0;
    std::string merchant_id, partner_id, request_id;
};
base::Error ReadUnknownOrders(const std::string& path, std::int64_t run, std::vector<UnknownOrder>& out);

// Whether any operation row already holds these merchant and request ids, or any run row does.
bool RequestIdKnown(const std::string& path, const std::string& merchant_id, const std::string& request_id,
                    base::Error& err);

// "12.30" + "0.70" exactly: amounts as cents; none for a text that is no amount of at most two decimals.
std::optional<std::int64_t> cents_of(std::string_view amount);
std::string amount_of(std::int64_t cents);

}  // namespace journal
