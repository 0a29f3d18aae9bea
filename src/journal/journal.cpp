#include "journal/journal.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <time.h>
#endif

#include "base/error_log.h"
#include "base/journal_name.h"
#include "base/waits.h"
#include "journal/db_backends.h"
#include "journal/desk_columns.h"
#include "journal/file_identity.h"
#include "journal/lease.h"
#include "journal/owner_lock.h"
#include "journal/runs.h"
#include "journal/settle.h"
#include "journal/sqlite.h"
#include "platform/platform.h"

namespace journal {

namespace {

// A begin that left no row: nothing may be sent.
Begun refused(std::string why) {
    Begun b;
    b.err = std::move(why);
    return b;
}

// Each entry brings a file from the version before it to its own; the file
// keeps its version in user_version. Entries are only ever added.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the operations.
    "CREATE TABLE operations ("
    " id INTEGER PRIMARY KEY,"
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
    " raw_answer BLOB,"               // as received, when it could not be opened
    " http_status INTEGER,"
    " verified INTEGER,"  // 1, 0, or NULL when the answer carried no signature
    " verdict TEXT,"      // what the browser was given
    " reason TEXT,"
    " gateway_order_id TEXT, gateway_status TEXT,"
    " errors TEXT,"
    " settles INTEGER REFERENCES operations(id),"  // a query run to settle that order
    " settled_status TEXT, settled_by INTEGER REFERENCES operations(id), settled_at TEXT"
    ");"
    "CREATE INDEX operations_request ON operations(request_id);"
    "CREATE INDEX operations_day ON operations(day);"
    "CREATE INDEX operations_state ON operations(state);",
    // 1 -> 2: the outcome a settling query gave an order, and the gateway's code it gave it with.
    "ALTER TABLE operations ADD COLUMN settled_outcome TEXT;"
    "ALTER TABLE operations ADD COLUMN settled_code TEXT;",
    // 2 -> 3: payout runs and their rows, and the run row an order was sent for.
    kRunsMigration,
    // 3 -> 4: the file a run came from, to catch the same file confirmed twice.
    kRunsFileMigration,
    // 4 -> 5: the desk and console instance that wrote each row, and where an imported row came from.
    kDeskMigration,
};
static_assert(std::size(kMigrations) == kSchemaVersion);

base::Error migrate_file(sqlite3* db) {
    if (auto err = sql::exec(db, "BEGIN IMMEDIATE")) return err;
    auto fail = [db](std::string why) {
        sql::exec(db, "ROLLBACK");
        return base::Error(std::move(why));
    };
    std::int64_t found = 0;
    {
        sql::Statement version(db, "PRAGMA user_version");
        if (!version.ok() || version.step() != SQLITE_ROW) return fail(version.error());
        found = version.column_int(0);
    }
    if (found > kSchemaVersion)
        return fail("schema version " + std::to_string(found) + " is newer than this console's (" +
                    std::to_string(kSchemaVersion) + ")");
    for (std::int64_t v = found; v < kSchemaVersion; ++v)
        if (auto err = sql::exec(db, kMigrations[v])) return fail(*err);
    if (found < kSchemaVersion)
        if (auto err = sql::exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str()))
            return fail(*err);
    if (auto err = sql::exec(db, "COMMIT")) return fail(*err);
    return std::nullopt;
}

constexpr const char* kInsert =
    "INSERT INTO operations (started_at, day, kind, state, merchant_id, partner_id, request_id, receiver_id, amount,"
    " currency, sign_string, request_record, settles, desk, instance) VALUES ($1, $2, $3, $13, $4, $5, $6, $7, $8,"
    " $9, $10, $11, $12, $14, $15) RETURNING id";

constexpr const char* kEnd =
    "UPDATE operations SET ended_at = $2, state = $3, verdict = $4, reason = $5, answer = $6, raw_answer = $7,"
    " http_status = $8, verified = $9, gateway_order_id = $10, gateway_status = $11, errors = $12 WHERE id = $1";

constexpr const char* kInFlight =
    "SELECT id, COALESCE(desk, '') FROM operations WHERE kind = 'order' AND state = 'sending' AND merchant_id = $1"
    " AND request_id = $2 LIMIT 1";

// How long the writer waits before it tries the kept endings again.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// How often an idle writer looks at a server's connection.
constexpr auto kLookEvery = std::chrono::seconds(5);
// The most begins and ends one transaction takes: those beyond wait for the next.
constexpr std::size_t kMostInOneCommit = 256;

}  // namespace

// The writer's connection and its statements, prepared once, and what it
// keeps between tasks; used on the writer thread only.
struct Journal::Writer {
    Writer(db::Session& connection, sqlite3* sqlite_file, std::string setting)
        : db(connection), file_db(sqlite_file), path(std::move(setting)) {}
    db::Session& db;
    sqlite3* file_db;  // the SQLite file's connection (the same as db's); null on a server
    std::string path;  // the file's path, or the server's setting
    // Endings whose commit failed, oldest first, written before anything else.
    std::deque<std::pair<std::int64_t, Ending>> kept;
    // The file and its log as the writer left them after its last write.
    FileIdentity file, log;
    // Set once the files were found changed under the writer: every begin is refused.
    std::string broken;
    const Author* author = nullptr;
    // A server's connection lost: why, and when the writer last tried to connect again.
    std::string lost_why;
    std::chrono::steady_clock::time_point last_try{};
    // Rows begun in a transaction whose commit's outcome the lost connection
    // took with it: refused to their flows (nothing was sent), so once the
    // writer is back they are made "not sent" if they were written.
    std::vector<std::int64_t> doubtful;
};

// A row's begin (Begin, Record: entry given, with Record's ending) or its
// end (End: ending and id), owned by whoever waits for it; the writer fills
// in the outcome and hands it to the callback once the commit is synced.
struct Journal::RowWrite {
    const Entry* entry = nullptr;
    const Ending* ending = nullptr;
    std::int64_t id = 0;  // End's row
    std::function<void(Begun)> begun;
    std::function<void(base::Error)> ended;
    Begun row;             // a begin's outcome
    base::Error end_err;   // an end's
    bool decided = false;  // its outcome stands whatever becomes of the transaction
    bool keep = false;     // an ending not written: kept for the writer to retry
};

namespace {

void note_files(Journal::Writer& w) {
    if (w.file_db == nullptr) return;
    w.file = identity_of(w.path);
    w.log = identity_of(w.path + "-wal");
}

base::Error checkpoint(sqlite3* db);

// After each write, before its result is handed back (whoever receives it
// may touch the files at once): a log past its bound folded back (a reader
// holding it makes that fail: next time, then), and the files as they are now.
void after_write(Journal::Writer& w) {
    if (w.file_db == nullptr) return;
    if (w.kept.empty() && w.broken.empty() && identity_of(w.path + "-wal").size > kLogBound) checkpoint(w.file_db);
    note_files(w);
}

template <class T>
void deliver(Journal::Writer& w, const std::function<void(T)>& done, T value) {
    after_write(w);
    done(std::move(value));
}

// The files are still the ones this writer wrote; otherwise the reason, kept for good.
base::Error files_unchanged(Journal::Writer& w) {
    if (w.file_db == nullptr) return std::nullopt;  // a server keeps its own files
    if (w.broken.empty()) {
        std::string change = identity_change(w.file, identity_of(w.path));
        std::string which = w.path;
        if (change.empty()) {
            change = identity_change(w.log, identity_of(w.path + "-wal"));
            which = w.path + "-wal";
        }
        if (change.empty()) return std::nullopt;
        w.broken = "the journal's file " + which + " was " + change +
                   " while the console ran: rows written since the last checkpoint may be lost, and no operation "
                   "is recorded (or sent) until the console is restarted";
        base::log_error("journal: " + w.broken);
    }
    return w.broken;
}

// The new row's id, in `state`; `unique` when another row in flight holds its order's ids.
Begun insert_row(Journal::Writer& w, const Entry& e, State state, bool& unique) {
    using db::Value;
    const Value values[] = {
        Value::Text(now_utc()),           Value::Text(local_day_now()),      Value::Text(e.kind),
        Value::Text(e.merchant_id),       Value::Text(e.partner_id),         Value::Text(e.request_id),
        Value::TextOrNull(e.receiver_id), Value::TextOrNull(e.amount),       Value::TextOrNull(e.currency),
        Value::Text(e.sign_string),       Value::Text(e.request_record),     Value::IdOrNull(e.settles),
        Value::Text(to_string(state)),    Value::TextOrNull(w.author->desk), Value::TextOrNull(w.author->instance)};
    const db::Reply r = w.db.run(kInsert, values);
    unique = r.unique_violation;
    if (!r.ok()) return refused(r.error);
    if (r.rows() != 1) return refused("the new row's id did not come back");
    Begun row;
    row.id = r.integer(0, 0);
    return row;
}

// The row of an order with these ids still "sending", 0 when none; read
// inside the caller's write transaction, so no other begin of this console
// comes between (another console's, on a shared journal, meets the unique
// index on the rows in flight instead).
std::int64_t order_in_flight(Journal::Writer& w, const Entry& e, Begun& row, base::Error& err) {
    if (e.kind != "order") return 0;
    const db::Reply r = w.db.run(kInFlight, {db::Value::Text(e.merchant_id), db::Value::Text(e.request_id)});
    if (!r.ok()) err = r.error;
    if (r.rows() == 0) return 0;
    row.in_flight_desk = r.text(0, 1);
    return r.integer(0, 0);
}

base::Error end(Journal::Writer& w, std::int64_t id, const Ending& e) {
    using db::Value;
    const Value values[] = {Value::Integer(id),
                            Value::Text(now_utc()),
                            Value::Text(to_string(e.state)),
                            Value::Text(e.verdict),
                            Value::Text(to_string(e.reason)),
                            Value::TextOrNull(e.answer),
                            e.raw_answer.empty() ? Value::Null() : Value::Blob(e.raw_answer),
                            e.http_status > 0 ? Value::Integer(e.http_status) : Value::Null(),
                            e.verified ? Value::Integer(*e.verified ? 1 : 0) : Value::Null(),
                            Value::TextOrNull(e.gateway_order_id),
                            Value::TextOrNull(e.gateway_status),
                            Value::TextOrNull(e.errors)};
    return w.db.run(kEnd, values).err();
}

// A begin that left no row (nothing may be sent), or an ending not written
// (kept for the writer to retry).
void fail_one(Journal::RowWrite& r, const std::string& why) {
    if (r.entry != nullptr) {
        r.row = refused(why);
    } else {
        r.end_err = why;
        r.keep = true;
    }
}

// One row's begin or end inside the group's transaction, in a savepoint of
// its own: one refused or failed undoes only itself. A begin refuses an order
// whose ids a row still "sending" holds, rows begun earlier in the same
// transaction included.
void write_in_group(Journal::Writer& w, Journal::RowWrite& r) {
    if (auto err = w.db.script("SAVEPOINT row")) return fail_one(r, *err);
    base::Error err;
    bool held = false;  // the insert met another console's row in flight
    if (r.entry != nullptr) {
        Begun row;
        if (r.ending == nullptr) row.in_flight = order_in_flight(w, *r.entry, row, err);
        if (!err && row.in_flight == 0) {
            // A row recorded whole is written in its final state: never one in flight.
            row = insert_row(w, *r.entry, r.ending != nullptr ? r.ending->state : State::sending, held);
            err = row.err;
        }
        // A payout row is taken in its order row's savepoint: either both are written or neither.
        if (!err && r.entry->run_row > 0) err = take_run_row(w.db, r.entry->run_row, row.id);
        if (!err && r.ending != nullptr) err = end(w, row.id, *r.ending);
        if (err || row.in_flight > 0) w.db.script("ROLLBACK TO row");
        // The row that holds the ids, once the failed insert is undone: it committed meanwhile.
        if (held && r.ending == nullptr) row.in_flight = order_in_flight(w, *r.entry, row, err);
        if (row.in_flight > 0)
            err = "order " + r.entry->merchant_id + "/" + r.entry->request_id + " is still being sent in row " +
                  std::to_string(row.in_flight) +
                  (row.in_flight_desk.empty() ? std::string() : " by desk " + row.in_flight_desk);
        // Undone: no row to name, and its id may be given again.
        r.row = err ? Begun{0, err, row.in_flight, row.in_flight_desk} : row;
    } else {
        err = end(w, r.id, *r.ending);
        if (err) {
            fail_one(r, *err);
            w.db.script("ROLLBACK TO row");
        }
    }
    w.db.script("RELEASE row");
}

// A row whose commit a lost connection left in doubt, found written: it was
// refused to its flow, so nothing was sent. A payout row it took goes back
// to the queue, as when its begin's commit fails on a file.
base::Error make_not_sent(Journal::Writer& w, std::int64_t id) {
    if (auto err = w.db.begin()) return err;
    const db::Reply made = w.db.run(
        "UPDATE operations SET state = $2, ended_at = $3, verdict = 'error', errors = $4, run_id = NULL,"
        " run_row = NULL WHERE id = $1 AND state = 'sending'",
        {db::Value::Integer(id), db::Value::Text(to_string(State::not_sent)), db::Value::Text(now_utc()),
         db::Value::Text("the journal's connection was lost as the row was written: nothing was sent")});
    base::Error err = made.err();
    if (!err && made.changes > 0)
        err = w.db.run(
                      "UPDATE run_rows SET state = 'queued', operation_id = NULL WHERE operation_id = $1 AND"
                      " state = 'sent'",
                      {db::Value::Integer(id)})
                  .err();
    if (!err) err = w.db.commit();
    if (err) w.db.rollback();
    return err;
}

// Connects a server's lost connection again (at most once a second), takes
// the lease back and makes the doubtful rows "not sent"; the reason while
// the server cannot be had, which every begin meanwhile is refused with.
base::Error reconnect(Journal::Writer& w) {
    const auto now = std::chrono::steady_clock::now();
    if (!w.lost_why.empty() && now - w.last_try < std::chrono::seconds(1)) return w.lost_why;
    w.last_try = now;
    base::Error err = w.db.reconnect();
    if (!err) err = take_lease(w.db, *w.author);
    if (!err && !w.doubtful.empty()) {
        for (std::int64_t id : w.doubtful) {
            err = make_not_sent(w, id);
            if (err) break;
        }
        if (!err) w.doubtful.clear();
    }
    if (err) {
        w.lost_why = "the journal's database cannot be reached: " + base::without_passwords(*err, w.path);
        return w.lost_why;
    }
    if (!w.lost_why.empty()) base::log_error("journal: connected to the journal's database again");
    w.lost_why.clear();
    return std::nullopt;
}

// A transaction that could not be made, or was lost, or did not commit: no
// row of it exists, so no begin of it may send anything, and its endings
// are kept for the writer to retry.
void fail_group(std::vector<Journal::RowWrite*>& group, const std::string& why) {
    for (Journal::RowWrite* r : group)
        if (!r->decided) fail_one(*r, why);
}

// The begins and ends waiting, oldest first, in one transaction and one
// synced commit. A begin is refused at once when the files were changed
// under the writer; an end waits behind the kept endings.
bool commit_group(Journal::Writer& w, std::vector<Journal::RowWrite*>& group) {
    base::Error changed;
    for (Journal::RowWrite* r : group)
        if (r->entry != nullptr) {
            changed = files_unchanged(w);
            break;
        }
    const bool endings_wait = !w.kept.empty();
    for (Journal::RowWrite* r : group) {
        if (r->entry != nullptr ? !changed : !endings_wait) continue;
        fail_one(*r, r->entry != nullptr ? *changed : std::string("earlier endings are still waiting"));
        r->decided = true;
    }
    if (std::all_of(group.begin(), group.end(), [](const Journal::RowWrite* r) { return r->decided; })) return false;
    if (w.db.lost() && reconnect(w)) {
        fail_group(group, w.lost_why);
        return false;
    }
    base::Error began = w.db.begin();
    // A server that went away while the writer was idle shows it here, before anything is written: once more,
    // or the begins are refused with the reason it cannot be reached.
    if (began && w.db.lost()) began = reconnect(w) ? base::Error(w.lost_why) : w.db.begin();
    if (began) {
        fail_group(group, w.lost_why.empty() ? *began : w.lost_why);
        return false;
    }
    for (Journal::RowWrite* r : group) {
        if (r->decided) continue;
        write_in_group(w, *r);
        // Some failures (a full disk, an I/O error, the server gone) take the whole transaction with them.
        if (!w.db.in_transaction()) {
            const std::string why = r->entry != nullptr ? r->row.err.value_or("") : r->end_err.value_or("");
            fail_group(group, "the transaction was lost" + (why.empty() ? std::string() : ": " + why));
            return false;
        }
    }
    if (auto err = w.db.commit()) {
        if (w.db.lost())
            for (Journal::RowWrite* r : group)
                if (r->entry != nullptr && !r->decided && !r->row.err && r->row.id > 0) w.doubtful.push_back(r->row.id);
        w.db.rollback();
        fail_group(group, *err);
        return false;
    }
    return true;
}

// The kept endings of the group, in its order, with the text that says so.
void keep_endings(Journal::Writer& w, std::vector<Journal::RowWrite*>& group, std::atomic<std::size_t>& waiting) {
    for (Journal::RowWrite* r : group) {
        if (r->entry != nullptr || !r->keep) continue;
        w.kept.emplace_back(r->id, *r->ending);
        waiting = w.kept.size();
        r->end_err = *r->end_err + "; the ending is kept and retried until it is written (" +
                     std::to_string(w.kept.size()) + " waiting)";
    }
}

// Each outcome to its waiter, once the files are noted; the callback is
// moved out first, as its waiter may let go of the row as soon as it runs.
void deliver_group(Journal::Writer& w, std::vector<Journal::RowWrite*>& group) {
    after_write(w);
    for (Journal::RowWrite* r : group) {
        if (r->entry != nullptr) {
            auto done = std::move(r->begun);
            done(std::move(r->row));
        } else {
            auto done = std::move(r->ended);
            done(std::move(r->end_err));
        }
    }
}

}  // namespace

std::string now_utc() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm t = platform::utc_calendar(std::chrono::system_clock::to_time_t(now));
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string local_day_now() {
    const std::tm t = platform::local_calendar(std::time(nullptr));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

namespace {

base::Error quick_check(sqlite3* db) {
    // Reads every page of the file once (about 1 s per GB here); a damaged
    // page would otherwise pass for a journal until the first order needs it.
    sql::Statement check(db, "PRAGMA quick_check(1)");
    if (!check.ok()) return check.error();
    const int rc = check.step();
    if (rc != SQLITE_ROW) return check.error();
    std::string found = check.column_text(0);
    if (found == "ok") return std::nullopt;
    for (char& c : found)
        if (c == '\n') c = ' ';  // one line on the error log
    return "it is damaged (quick_check: " + found + ")";
}

// Folds the log into the file and cuts the log to nothing; false with the
// reason when readers or another program kept it from completing.
base::Error checkpoint(sqlite3* db) {
    int log = 0, done = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    if (rc == SQLITE_OK) return std::nullopt;
    return std::string("checkpoint: ") + sqlite3_errmsg(db);
}

}  // namespace

std::unique_ptr<Journal> Journal::Open(const std::string& path, std::string& error, Author author) {
    if (base::is_postgres_uri(path)) return OpenShared(path, error, std::move(author));
    std::unique_ptr<OwnerLock> owner = OwnerLock::Take(path, error);
    if (!owner) return nullptr;
    sql::Db db = sql::open(path, true, false, error);
    if (!db) return nullptr;
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        error = "the file cannot be written";
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    {
        sql::Statement mode(db.get(), "PRAGMA journal_mode = WAL");
        if (!mode.ok() || mode.step() != SQLITE_ROW) {
            error = mode.error();
            return nullptr;
        }
        if (mode.column_text(0) != "wal") {
            error = "write-ahead logging is not available (journal mode " + mode.column_text(0) + ")";
            return nullptr;
        }
    }
    // Every commit reaches the disk before it counts, the log included; a
    // log that grew past the bound is cut back to it once it restarts.
    const std::string settings = "PRAGMA synchronous = FULL; PRAGMA journal_size_limit = " + std::to_string(kLogBound);
    if (auto err = sql::exec(db.get(), settings.c_str())) {
        error = *err;
        return nullptr;
    }
    if (auto err = quick_check(db.get())) {
        error = *err;
        return nullptr;
    }
    if (auto err = migrate_file(db.get())) {
        error = *err;
        return nullptr;
    }
    sqlite3* file = db.get();
    return std::unique_ptr<Journal>(
        new Journal(path, db::sqlite_session(std::move(db)), file, std::move(owner), std::move(author)));
}

std::unique_ptr<Journal> Journal::OpenShared(const std::string& setting, std::string& error, Author author) {
    pg::Connection c = pg::Open(setting, error);
    if (!c) return nullptr;
    if (author.instance.empty()) author.instance = new_instance();
    if (author.instance.empty()) {
        error = "the system's random source failed: no id for this console";
        return nullptr;
    }
    std::unique_ptr<db::Session> session = db::pg_session(setting, std::move(c));
    // The lease before any row: a console starting meanwhile leaves this one's rows alone.
    if (auto err = take_lease(*session, author)) {
        error = base::without_passwords(*err, setting);
        return nullptr;
    }
    return std::unique_ptr<Journal>(new Journal(setting, std::move(session), nullptr, nullptr, std::move(author)));
}

base::Error Journal::Backup(const std::string& path, const std::string& to) {
    std::string error;
    sql::Db from = sql::open(path, false, true, error);
    if (!from) return "the journal " + path + " cannot be opened: " + error;
    sqlite3_busy_timeout(from.get(), 5000);
    if (std::filesystem::exists(std::filesystem::u8path(to))) return "the file " + to + " exists already";
    sql::Db into = sql::open(to, true, false, error);
    if (!into) return "the copy " + to + " cannot be made: " + error;
    sqlite3_backup* b = sqlite3_backup_init(into.get(), "main", from.get(), "main");
    if (b == nullptr) return std::string("the copy cannot start: ") + sqlite3_errmsg(into.get());
    // All pages in one step: the copy is of one moment, whatever the console commits meanwhile.
    int rc;
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return std::string("the copy failed: ") + sqlite3_errmsg(into.get());
    if (auto err = quick_check(into.get())) return "the copy " + *err;
    return std::nullopt;
}

Journal::Journal(std::string path, std::unique_ptr<db::Session> session, sqlite3* file, std::unique_ptr<OwnerLock> lock,
                 Author author)
    : path_(std::move(path)), author_(std::move(author)), db_(std::move(session)), file_db_(file),
      owner_(std::move(lock)) {
    writer_ = std::thread([this] {
        Writer w(*db_, file_db_, path_);
        w.author = &author_;
        note_files(w);
        run(w);
    });
}

double Journal::writer_cpu_seconds() {
#ifdef _WIN32
    return -1;  // measured by the Linux bench only
#else
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(writer_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
}

Journal::~Journal() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    db_.reset();
}

void Journal::post(Task task) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Journal::post_row(RowWrite& row) { post(Task{{}, &row}); }

namespace {

// Writes the kept endings, oldest first, until one fails again.
void write_kept(Journal::Writer& w, std::atomic<std::size_t>& waiting) {
    while (!w.kept.empty()) {
        auto& [id, ending] = w.kept.front();
        if (end(w, id, ending)) return;
        base::log_error("journal: row " + std::to_string(id) + " is ended at last; " +
                        std::to_string(w.kept.size() - 1) + " endings still wait");
        w.kept.pop_front();
        waiting = w.kept.size();
    }
}

}  // namespace

void Journal::run(Writer& w) {
    for (;;) {
        Task task;
        std::vector<RowWrite*> group;  // the begins and ends that waited, in order
        bool idle = false;
        {
            std::unique_lock<std::mutex> hold(lock_);
            auto ready = [this] { return stopping_ || !queue_.empty(); };
            if (!w.kept.empty() || !w.lost_why.empty()) wake_.wait_for(hold, kRetryEvery, ready);
            else if (w.db.shared()) idle = !wake_.wait_for(hold, kLookEvery, ready);
            else wake_.wait(hold, ready);
            if (queue_.empty() && stopping_) break;  // everything asked for is written
            while (!queue_.empty() && queue_.front().row != nullptr && group.size() < kMostInOneCommit) {
                group.push_back(queue_.front().row);
                queue_.pop_front();
            }
            if (group.empty() && !queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        // A server's connection, looked at while idle: its loss is seen (and
        // shown) before an order needs it, and mended as soon as it can be.
        if (idle) w.db.run("SELECT 1");
        if (w.db.lost()) reconnect(w);
        note_problem(w.lost_why);
        const std::size_t kept = w.kept.size();
        write_kept(w, waiting_endings_);
        if (w.kept.size() != kept) after_write(w);
        if (!group.empty()) {
            if (commit_group(w, group)) ++row_commits_;
            keep_endings(w, group, waiting_endings_);
            note_problem(w.lost_why);  // a loss the commit found is shown before its begins are refused for it
            deliver_group(w, group);
        } else if (task.run) {
            task.run(w);
        }
        note_problem(w.lost_why);
    }
    // Closing: the last try for the kept endings, then the log folded into the file.
    write_kept(w, waiting_endings_);
    for (const auto& [id, ending] : w.kept) {
        (void)ending;
        base::log_error("journal: row " + std::to_string(id) +
                        " could not be ended before the console stopped; the next start finds it unknown");
    }
    if (w.file_db != nullptr && w.broken.empty())
        if (auto err = checkpoint(w.file_db)) base::log_error("journal: " + *err);
}

boost::asio::awaitable<Begun> Journal::Begin(Entry entry) {
    if (refuse_begins_) co_return refused("the console is stopping");
    RowWrite write;
    write.entry = &entry;
    Begun row = co_await base::await_completion<Begun>([this, &write](std::function<void(Begun)> done) {
        write.begun = std::move(done);
        post_row(write);
    });
    if (!row.err) note_begun(row.id);
    co_return row;
}

boost::asio::awaitable<base::Error> Journal::End(std::int64_t id, Ending ending) {
    RowWrite write;
    write.ending = &ending;
    write.id = id;
    base::Error err =
        co_await base::await_completion<base::Error>([this, &write](std::function<void(base::Error)> done) {
            write.ended = std::move(done);
            post_row(write);
        });
    note_ended(id);
    co_return err;
}

boost::asio::awaitable<Begun> Journal::Record(Entry entry, Ending ending) {
    // The row and its ending in one savepoint: the row is never seen half-written.
    RowWrite write;
    write.entry = &entry;
    write.ending = &ending;
    co_return co_await base::await_completion<Begun>([this, &write](std::function<void(Begun)> done) {
        write.begun = std::move(done);
        post_row(write);
    });
}

boost::asio::awaitable<base::Error> Journal::Settle(std::int64_t order_row, std::int64_t query_row) {
    SettleRefusal refusal = co_await base::await_completion<SettleRefusal>(
        [this, order_row, query_row](std::function<void(SettleRefusal)> done) {
            post(Task{[order_row, query_row, done = std::move(done)](Writer& w) {
                deliver<SettleRefusal>(w, done, settle(w.db, order_row, query_row));
            }});
        });
    if (refusal.why.empty()) co_return std::nullopt;
    co_return refusal.why;
}

boost::asio::awaitable<int> Journal::SettleFromQuery(std::int64_t query_row) {
    struct Done {
        int settled;
        SettleRefusal refusal;
    };
    Done d = co_await base::await_completion<Done>([this, query_row](std::function<void(Done)> done) {
        post(Task{[query_row, done = std::move(done)](Writer& w) {
            Done out{};
            out.settled = settle_from_query(w.db, query_row, out.refusal);
            deliver<Done>(w, done, out);
        }});
    });
    if (!d.refusal.why.empty())
        base::log_error("journal: query row " + std::to_string(query_row) + " settled no order: " + d.refusal.why);
    co_return d.settled;
}

// Runs fn on the writer thread and waits for its result (start-up, tests, benches).
template <class T>
T Journal::run_now(const std::function<T(Writer&)>& fn) {
    std::promise<T> result;
    post(Task{[&](Writer& w) {
        T value = fn(w);
        after_write(w);
        result.set_value(std::move(value));
    }});
    return result.get_future().get();
}

base::Error Journal::MarkInterrupted() {
    return run_now<base::Error>([](Writer& w) {
        // On a shared journal only the rows of consoles whose lease is gone:
        // another desk's orders in flight stay as they are.
        if (w.db.shared()) return mark_stopped_consoles(w.db, w.author->instance);
        // A console that stopped mid-flight cannot know what its last orders did.
        if (auto err = mark_interrupted(w.db, std::nullopt)) return err;
        return mark_runs_interrupted(w.db, std::nullopt);
    });
}

boost::asio::awaitable<base::Error> Journal::Apply(Write write) {
    co_return co_await base::await_completion<base::Error>([this, &write](std::function<void(base::Error)> done) {
        post(Task{[&write, done = std::move(done)](Writer& w) {
            base::Error err = files_unchanged(w);
            deliver<base::Error>(w, done, err ? err : write(w.db));
        }});
    });
}

base::Error Journal::ApplyNow(const Write& write) {
    return run_now<base::Error>([&](Writer& w) {
        if (auto err = files_unchanged(w)) return err;
        return write(w.db);
    });
}

base::Error Journal::Checkpoint() {
    return run_now<base::Error>([](Writer& w) {
        if (w.file_db == nullptr) return base::Error();  // a server folds its own log
        return checkpoint(w.file_db);
    });
}

bool Journal::StopBeginning(std::chrono::milliseconds bound) {
    refuse_begins_ = true;
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait_for(hold, bound, [this] { return begun_.empty() || stop_waiting_; });
    return begun_.empty();
}

void Journal::StopWaiting() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_waiting_ = true;
    }
    idle_.notify_all();
}

void Journal::note_problem(const std::string& why) {
    std::lock_guard<std::mutex> hold(lock_);
    problem_ = why;
}

void Journal::WaitForWrites() {
    // The writer takes its queue in order: this task runs after every one before it.
    run_now<int>([](Writer&) { return 0; });
}

std::string Journal::problem() const {
    std::lock_guard<std::mutex> hold(lock_);
    return problem_;
}

std::size_t Journal::in_flight() {
    std::lock_guard<std::mutex> hold(lock_);
    return begun_.size();
}

void Journal::note_begun(std::int64_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    begun_.insert(id);
}

void Journal::note_ended(std::int64_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    if (begun_.erase(id) > 0 && begun_.empty()) idle_.notify_all();
}

Begun Journal::BeginNow(const Entry& entry) {
    if (refuse_begins_) return refused("the console is stopping");
    std::promise<Begun> result;
    std::future<Begun> done = result.get_future();
    RowWrite write;
    write.entry = &entry;
    write.begun = [&result](Begun b) { result.set_value(std::move(b)); };
    post_row(write);
    Begun row = done.get();
    if (!row.err) note_begun(row.id);
    return row;
}

base::Error Journal::EndNow(std::int64_t id, const Ending& ending) {
    std::promise<base::Error> result;
    std::future<base::Error> done = result.get_future();
    RowWrite write;
    write.ending = &ending;
    write.id = id;
    write.ended = [&result](base::Error e) { result.set_value(std::move(e)); };
    post_row(write);
    base::Error err = done.get();
    note_ended(id);
    return err;
}

SettleRefusal Journal::SettleNow(std::int64_t order_row, std::int64_t query_row) {
    return run_now<SettleRefusal>([&](Writer& w) { return settle(w.db, order_row, query_row); });
}

int Journal::SettleFromQueryNow(std::int64_t query_row, SettleRefusal& refusal) {
    return run_now<int>([&](Writer& w) { return settle_from_query(w.db, query_row, refusal); });
}

}  // namespace journal
