#include "journal/journal.h"

#include <chrono>
#include <ctime>
#include <future>

#ifndef _WIN32
#include <pthread.h>
#include <time.h>
#endif

#include "base/waits.h"
#include "journal/sqlite.h"
#include "platform/platform.h"

namespace journal {

namespace {

// Each entry brings a file from the version before it to its own; the file
// keeps its version in user_version. Entries are only ever added.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the operations.
    "CREATE TABLE operations ("
    " id INTEGER PRIMARY KEY,"
    " started_at TEXT NOT NULL,"       // UTC, ISO 8601 with milliseconds
    " day TEXT NOT NULL,"              // the local calendar day it started
    " ended_at TEXT,"
    " kind TEXT NOT NULL,"             // order | query | voucher
    " state TEXT NOT NULL,"            // sending | not sent | answered | unknown
    " merchant_id TEXT NOT NULL, partner_id TEXT NOT NULL, request_id TEXT NOT NULL,"
    " receiver_id TEXT, amount TEXT, currency TEXT,"
    " sign_string TEXT NOT NULL,"
    " request_record TEXT NOT NULL,"   // as sent, with its signature
    " answer TEXT,"                    // as opened
    " raw_answer BLOB,"                // as received, when it could not be opened
    " http_status INTEGER,"
    " verified INTEGER,"               // 1, 0, or NULL when the answer carried no signature
    " verdict TEXT,"                   // what the browser was given
    " reason TEXT,"
    " gateway_order_id TEXT, gateway_status TEXT,"
    " errors TEXT,"
    " settles INTEGER REFERENCES operations(id),"  // a query run to settle that order
    " settled_status TEXT, settled_by INTEGER REFERENCES operations(id), settled_at TEXT"
    ");"
    "CREATE INDEX operations_request ON operations(request_id);"
    "CREATE INDEX operations_day ON operations(day);"
    "CREATE INDEX operations_state ON operations(state);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

utils::Error migrate(sqlite3* db) {
    if (auto err = sql::exec(db, "BEGIN IMMEDIATE")) return err;
    auto fail = [db](std::string why) {
        sql::exec(db, "ROLLBACK");
        return utils::Error(std::move(why));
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
    " currency, sign_string, request_record, settles) VALUES (?1, ?2, ?3, ?13, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,"
    " ?12)";

constexpr const char* kEnd =
    "UPDATE operations SET ended_at = ?2, state = ?3, verdict = ?4, reason = ?5, answer = ?6, raw_answer = ?7,"
    " http_status = ?8, verified = ?9, gateway_order_id = ?10, gateway_status = ?11, errors = ?12 WHERE id = ?1";

std::optional<std::string> nonEmpty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

// The writer's connection and its statements, prepared once; used on the
// writer thread only.
struct Journal::Writer {
    sqlite3* db;
    sql::Statement insert{db, kInsert};
    sql::Statement end{db, kEnd};
};

namespace {

Begun insert(Journal::Writer& w, const Entry& e) {
    sqlite3* db = w.db;
    sql::Statement& st = w.insert;
    st.reset();
    st.text(1, now_utc()).text(2, local_day_now()).text(3, e.kind).text(4, e.merchant_id).text(5, e.partner_id);
    st.text(6, e.request_id).text_or_null(7, nonEmpty(e.receiver_id)).text_or_null(8, nonEmpty(e.amount));
    st.text_or_null(9, nonEmpty(e.currency)).text(10, e.sign_string).text(11, e.request_record);
    if (e.settles > 0)
        st.integer(12, e.settles);
    else
        st.null(12);
    st.text(13, to_string(State::sending));
    utils::Error err = st.run();
    st.reset();  // no statement stays open between commits
    if (err) return Begun{0, err};
    return Begun{sqlite3_last_insert_rowid(db), std::nullopt};
}

utils::Error end(Journal::Writer& w, std::int64_t id, const Ending& e) {
    sql::Statement& st = w.end;
    st.reset();
    st.integer(1, id).text(2, now_utc()).text(3, to_string(e.state)).text(4, e.verdict).text(5, to_string(e.reason));
    st.text_or_null(6, nonEmpty(e.answer));
    if (e.raw_answer.empty())
        st.null(7);
    else
        st.blob(7, e.raw_answer);
    if (e.http_status > 0)
        st.integer(8, e.http_status);
    else
        st.null(8);
    if (e.verified)
        st.integer(9, *e.verified ? 1 : 0);
    else
        st.null(9);
    st.text_or_null(10, nonEmpty(e.gateway_order_id)).text_or_null(11, nonEmpty(e.gateway_status));
    st.text_or_null(12, nonEmpty(e.errors));
    utils::Error err = st.run();
    st.reset();
    return err;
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

std::unique_ptr<Journal> Journal::Open(const std::string& path, std::string& error) {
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
    // Every commit reaches the disk before it counts, the log included.
    if (auto err = sql::exec(db.get(), "PRAGMA synchronous = FULL")) {
        error = *err;
        return nullptr;
    }
    if (auto err = migrate(db.get())) {
        error = *err;
        return nullptr;
    }
    return std::unique_ptr<Journal>(new Journal(path, db.release()));
}

Journal::Journal(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {
    writer_ = std::thread([this] {
        Writer w{db_};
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
    sqlite3_close_v2(db_);
}

void Journal::post(Task task) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Journal::run(Writer& w) {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything asked for is written
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task(w);
    }
}

boost::asio::awaitable<Begun> Journal::Begin(Entry entry) {
    co_return co_await base::await_completion<Begun>([this, &entry](std::function<void(Begun)> done) {
        post([&entry, done = std::move(done)](Writer& w) { done(insert(w, entry)); });
    });
}

boost::asio::awaitable<utils::Error> Journal::End(std::int64_t id, Ending ending) {
    co_return co_await base::await_completion<utils::Error>([this, id, &ending](std::function<void(utils::Error)> done) {
        post([id, &ending, done = std::move(done)](Writer& w) { done(end(w, id, ending)); });
    });
}

boost::asio::awaitable<Begun> Journal::Record(Entry entry, Ending ending) {
    co_return co_await base::await_completion<Begun>([this, &entry, &ending](std::function<void(Begun)> done) {
        post([&entry, &ending, done = std::move(done)](Writer& w) {
            // One transaction: the row is never seen half-written.
            if (auto err = sql::exec(w.db, "BEGIN IMMEDIATE")) return done(Begun{0, err});
            Begun row = insert(w, entry);
            if (!row.err) row.err = end(w, row.id, ending);
            if (!row.err) row.err = sql::exec(w.db, "COMMIT");
            if (row.err) {
                sql::exec(w.db, "ROLLBACK");
                row.id = 0;  // rolled back: no row to name, and its id may be given again
            }
            done(row);
        });
    });
}

boost::asio::awaitable<utils::Error> Journal::Settle(std::int64_t order_row, std::string status,
                                                     std::int64_t query_row) {
    co_return co_await base::await_completion<utils::Error>(
        [this, order_row, &status, query_row](std::function<void(utils::Error)> done) {
            post([order_row, &status, query_row, done = std::move(done)](Writer& w) {
                sql::Statement st(w.db,
                                  "UPDATE operations SET settled_status = ?2, settled_by = ?3, settled_at = ?4 "
                                  "WHERE id = ?1 AND kind = 'order'");
                st.integer(1, order_row).text(2, status).integer(3, query_row).text(4, now_utc());
                done(st.run());
            });
        });
}

// Runs fn on the writer thread and waits for its result (start-up, tests, benches).
template <class T>
T Journal::run_now(const std::function<T(Writer&)>& fn) {
    std::promise<T> result;
    post([&](Writer& w) { result.set_value(fn(w)); });
    return result.get_future().get();
}

utils::Error Journal::MarkInterrupted() {
    return run_now<utils::Error>([](Writer& w) {
        // A console that stopped mid-flight cannot know what its last orders did.
        sql::Statement stopped(w.db,
                               "UPDATE operations SET state = ?2, reason = ?3, ended_at = ?1 WHERE state = ?4");
        stopped.text(1, now_utc()).text(2, to_string(State::unknown)).text(3, to_string(Reason::console_stopped));
        stopped.text(4, to_string(State::sending));
        return stopped.run();
    });
}

Begun Journal::BeginNow(Entry entry) {
    return run_now<Begun>([&](Writer& w) { return insert(w, entry); });
}

utils::Error Journal::EndNow(std::int64_t id, Ending ending) {
    return run_now<utils::Error>([&](Writer& w) { return end(w, id, ending); });
}

}  // namespace journal
