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
// for its own commit only and holds no thread while it does. The journal never
// holds the key store password, a session key or the answer's key.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "journal/outcome.h"

struct sqlite3;

namespace journal {

inline constexpr const char* kDefaultPath = "journal.db";
inline constexpr int kSchemaVersion = 1;

// What an operation records when it starts.
struct Entry {
    std::string kind;  // "order", "query", "voucher"
    std::string merchant_id, partner_id, request_id;
    std::string receiver_id, amount, currency;  // orders only
    std::string sign_string;
    std::string request_record;  // the JSON as sent, with its signature
    std::int64_t settles = 0;    // a query run to settle that order's row (0: none)
};

// How it ended.
struct Ending {
    State state = State::sending;  // not sent, answered or unknown once it ends
    std::string verdict;     // what the browser was given: "success", "anomaly", "error", "empty", "refused"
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
    utils::Error err;  // the row could not be made durable: nothing may be sent
};

class Journal {
public:
    // Opens the file (created when missing) and brings its schema up to date.
    // Null with the reason on failure.
    static std::unique_ptr<Journal> Open(const std::string& path, std::string& error);
    // Turns the rows left "sending" into "unknown" ("console stopped"). Only a
    // console that has taken the port may do it: one started by mistake
    // beside a running console fails to listen first, and the running one's
    // orders in flight stay "sending" until they end.
    utils::Error MarkInterrupted();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& path() const { return path_; }
    // The CPU time the writer thread has used so far (SQLite's work and its
    // syncs): what the journal itself costs, apart from the operations. -1
    // where the platform cannot say (Windows: not measured there).
    double writer_cpu_seconds();

    // The operation's row in state "sending", committed and synced.
    boost::asio::awaitable<Begun> Begin(Entry entry);
    // The end of a begun operation.
    boost::asio::awaitable<utils::Error> End(std::int64_t id, Ending ending);
    // An operation that ended before anything could be sent, as one row.
    boost::asio::awaitable<Begun> Record(Entry entry, Ending ending);
    // An order's outcome as a verified query named it.
    boost::asio::awaitable<utils::Error> Settle(std::int64_t order_row, std::string status, std::int64_t query_row);

    // The same on the calling thread, waiting for the writer (start-up, tests, benches).
    Begun BeginNow(Entry entry);
    utils::Error EndNow(std::int64_t id, Ending ending);

    struct Writer;

private:
    Journal(std::string path, sqlite3* db);
    using Task = std::function<void(Writer&)>;
    void post(Task task);
    template <class T>
    T run_now(const std::function<T(Writer&)>& fn);
    void run(Writer& w);

    const std::string path_;
    sqlite3* db_;  // the writer's connection: touched on the writer thread only, after Open
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::thread writer_;
};

// The current time as stored: UTC, ISO 8601 with milliseconds ("2026-12-20T09:15:02.123Z").
std::string now_utc();
// The local calendar day of that moment ("2026-12-20"), by which the history filters.
std::string local_day_now();

}  // namespace journal
