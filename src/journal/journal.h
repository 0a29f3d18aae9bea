#pragma once
// The journal: one row per gateway operation in an embedded SQLite file (WAL,
// every commit synced), so that what was sent, what came back and what the
// operator was told outlive the browser tab and the console.
//
// States: "sending" (made durable before the first byte leaves for the
// gateway), then "not sent" (nothing left), "answered" (a verified answer) or
// "unknown" (bytes left and no verified answer). A row still "sending" when
// a console takes the journal over (MarkInterrupted, once it listens) is from
// a console that stopped mid-flight: it becomes "unknown".
//
// All writes go through one writer thread fed by a queue; an operation waits
// for its own commit only and holds no thread while it does. The begins and
// ends that arrive while the writer commits wait for it and then go into one
// transaction together (group commit): one sync for all of them, each row
// still committed and synced before its Begin or End returns. The journal
// never holds the key store password, a session key or the answer's key.
//
// The writer also guards the files: before each begin it checks that the file
// and its write-ahead log are still the ones it wrote (not removed, replaced
// or cut short), and refuses every later begin when they are not. An ending
// whose commit fails (the file locked by another program, the disk full) is
// kept and retried until it is written. The log is folded back into the file
// (checkpoint, TRUNCATE) when it passes kLogBound, on Checkpoint() and when
// the journal closes, so a copy of the file alone holds every row.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "journal/db.h"
#include "journal/outcome.h"

struct sqlite3;

namespace journal {

inline constexpr const char* kDefaultPath = "journal.db";
inline constexpr int kSchemaVersion = 5;
// The write-ahead log's size past which the writer checkpoints it.
inline constexpr std::uint64_t kLogBound = 4u << 20;

// Who writes the journal's rows: the desk (TRANSFER_CONSOLE_DESK) and this
// start of its console (an id of its own each time), written on every
// operation row and run the journal makes; empty for neither (a shared
// journal makes an instance then: its lease is held for one).
struct Author {
    std::string desk, instance;
};

// What an operation records when it starts.
struct Entry {
    std::string kind;  // "order", "query", "voucher"
    std::string merchant_id, partner_id, request_id;
    std::string receiver_id, amount, currency;  // orders only
    std::string sign_string;
    std::string request_record;  // the JSON as sent, with its signature
    std::int64_t settles = 0;    // a query run to settle that order's row (0: none)
    std::int64_t run_row = 0;    // an order of a payout run: its run row, taken in the same transaction (runs.h)
};

// How it ended.
struct Ending {
    State state = State::sending;  // not sent, answered or unknown once it ends
    std::string verdict;           // what the browser was given: "success", "anomaly", "error", "empty", "refused"
    Reason reason = Reason::none;
    std::string answer;      // the gateway's answer as opened (plain JSON)
    std::string raw_answer;  // the bytes received, when they could not be opened
    long http_status = 0;
    std::optional<bool> verified;  // whether the answer's signature verified; none when it had none
    std::string gateway_order_id, gateway_status;
    std::string errors;  // the console's error lines of this operation
};

struct Begun {
    std::int64_t id = 0;
    base::Error err;  // the row could not be made durable: nothing may be sent
    // With err: the row, still "sending", of an order with the same merchant
    // and request ids. Nothing was written and nothing may be sent: the
    // operation is refused (409), not failed.
    std::int64_t in_flight = 0;
    std::string in_flight_desk;  // the desk whose console wrote that row, when it names one
};

// Why a settlement was refused; the row stays as it was.
struct SettleRefusal {
    std::string why;  // "" when the order row was settled
};

class OwnerLock;

class Journal {
public:
    // Takes the journal's owner lock (see owner_lock.h), opens the file
    // (created when missing), brings its schema up to date and checks it
    // (PRAGMA quick_check: a damaged file is refused). Null with the reason
    // on failure, the console holding the lock named.
    //
    // A postgresql:// setting opens a journal on that server instead, which
    // several consoles share: the schema migrated once whoever comes first,
    // this console's lease taken (see lease.h), no owner lock.
    static std::unique_ptr<Journal> Open(const std::string& path, std::string& error, Author author = {});
    // A consistent copy of the journal at `path` into the new file `to`
    // (SQLite's online backup), while a console may be writing it.
    static base::Error Backup(const std::string& path, const std::string& to);
    // Turns the rows left "sending" into "unknown" ("console stopped"). Only a
    // console that has taken the port may do it: one started by mistake
    // beside a running console fails to listen first, and the running one's
    // orders in flight stay "sending" until they end.
    base::Error MarkInterrupted();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& path() const { return path_; }
    const Author& author() const { return author_; }
    // Whether the journal is a server's, which several consoles share.
    bool shared() const { return file_db_ == nullptr; }
    // Why the journal cannot be written now ("" when it can): its server gone,
    // until the writer connects again (it tries every second by itself).
    std::string problem() const;
    // The CPU time the writer thread has used so far (SQLite's work and its
    // syncs): what the journal itself costs, apart from the operations. -1
    // where the platform cannot say (Windows: not measured there).
    double writer_cpu_seconds();

    // The operation's row in state "sending", committed and synced.
    boost::asio::awaitable<Begun> Begin(Entry entry);
    // The end of a begun operation.
    boost::asio::awaitable<base::Error> End(std::int64_t id, Ending ending);
    // An operation that ended before anything could be sent, as one row.
    boost::asio::awaitable<Begun> Record(Entry entry, Ending ending);
    // An order's outcome as the verified answer of the query in query_row
    // names it: SettleNow's rules, on the writer; the refusal as the error.
    boost::asio::awaitable<base::Error> Settle(std::int64_t order_row, std::int64_t query_row);

    // A write of the journal's other tables (runs.h) on the writer's
    // connection, in turn with every other write; its own transaction.
    using Write = std::function<base::Error(db::Session&)>;
    boost::asio::awaitable<base::Error> Apply(Write write);
    base::Error ApplyNow(const Write& write);

    // The same on the calling thread, waiting for the writer (start-up, tests, benches).
    Begun BeginNow(const Entry& entry);
    base::Error EndNow(std::int64_t id, const Ending& ending);

    // An order's outcome from a verified query: settles order_row only when
    // it is an order still "unknown" and not settled, and the query row has a
    // verified answer naming the order's merchant and request ids; otherwise
    // the refusal says why and nothing changes.
    SettleRefusal SettleNow(std::int64_t order_row, std::int64_t query_row);
    // The same for the orders (unknown, not settled) with the query row's
    // merchant and request ids: a query made from the query page. How many
    // were settled; refusal.why when the query row cannot settle anything.
    int SettleFromQueryNow(std::int64_t query_row, SettleRefusal& refusal);
    boost::asio::awaitable<int> SettleFromQuery(std::int64_t query_row);

    // Endings whose commit failed and that the writer retries until written.
    std::size_t waiting_endings() const { return waiting_endings_.load(); }
    // The transactions the writer has committed for rows begun, ended or
    // recorded so far: one sync each, however many rows each held.
    std::uint64_t row_commits() const { return row_commits_.load(); }
    // Operations begun and not yet ended by their flow.
    std::size_t in_flight();
    // Folds the log back into the file (TRUNCATE); the error when it could not.
    base::Error Checkpoint();
    // Stopping: every later Begin is refused ("the console is stopping"), then
    // the wait for the operations in flight to end, at most `bound`. False
    // when some were still in flight.
    bool StopBeginning(std::chrono::milliseconds bound);
    // Every later Begin refused at once, before StopBeginning's wait starts.
    void RefuseBegins() { refuse_begins_ = true; }
    // Whether StopBeginning was called: the console is stopping.
    bool stopping() const { return refuse_begins_.load(); }
    // Ends StopBeginning's wait now, whatever is still in flight.
    void StopWaiting();
    // Returns once every write asked for so far is done and its outcome
    // handed to whoever waits for it.
    void WaitForWrites();

    struct Writer;
    struct RowWrite;

private:
    Journal(std::string path, std::unique_ptr<db::Session> session, sqlite3* file, std::unique_ptr<OwnerLock> lock,
            Author author);
    static std::unique_ptr<Journal> OpenShared(const std::string& setting, std::string& error, Author author);
    // What the writer is asked to do: a task of its own, or a row's begin or
    // end (owned by whoever waits for it), which joins the others waiting.
    struct Task {
        std::function<void(Writer&)> run;
        RowWrite* row = nullptr;
    };
    void post(Task task);
    void post_row(RowWrite& row);
    template <class T>
    T run_now(const std::function<T(Writer&)>& fn);
    void run(Writer& w);
    void note_begun(std::int64_t id);
    void note_problem(const std::string& why);
    void note_ended(std::int64_t id);

    const std::string path_;
    const Author author_;
    std::unique_ptr<db::Session> db_;  // the writer's connection: touched on the writer thread only, after Open
    sqlite3* file_db_;                 // the same, an SQLite file's; null on a server
    mutable std::mutex lock_;
    std::string problem_;  // under lock_
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::atomic<std::size_t> waiting_endings_{0};
    std::atomic<std::uint64_t> row_commits_{0};
    std::set<std::int64_t> begun_;  // rows begun and not yet ended (under lock_)
    std::atomic<bool> refuse_begins_{false};
    bool stop_waiting_ = false;     // under lock_
    std::condition_variable idle_;  // begun_ became empty
    std::unique_ptr<OwnerLock> owner_;
    std::thread writer_;
};

// The current time as stored: UTC, ISO 8601 with milliseconds ("2026-12-20T09:15:02.123Z").
std::string now_utc();
// The local calendar day of that moment ("2026-12-20"), by which the history filters.
std::string local_day_now();

}  // namespace journal
