#include "journal/lease.h"

#include <chrono>
#include <random>
#include <thread>

#include "base/error_log.h"
#include "journal/journal.h"
#include "journal/outcome.h"
#include "journal/runs.h"

namespace journal {

namespace {

// The lease's lock: this class of ours ("tcle") and the instance's number.
constexpr const char* kTryLease =
    "SELECT CASE WHEN pg_try_advisory_lock(1952671589, (id % 2147483647)::integer) THEN 1 ELSE 0 END FROM consoles"
    " WHERE instance = $1";
constexpr const char* kLetLeaseGo =
    "SELECT CASE WHEN pg_advisory_unlock(1952671589, (id % 2147483647)::integer) THEN 1 ELSE 0 END FROM consoles"
    " WHERE instance = $1";
// How long a console waits for its own lease while another console, starting, looks at it.
constexpr auto kLeaseWait = std::chrono::seconds(5);
// A server that started a moment ago ended every session, and with them the
// leases of consoles still running: each takes its own back once its writer
// sees the connection lost (an idle one looks every 5 s, then tries again
// every second). Until then the free lease of a console that started before
// the server did does not mean it stopped. (A console's started_at is the
// server's clock, so the two compare.)
constexpr const char* kMayStillRun =
    "SELECT CASE WHEN started_at::timestamptz < pg_postmaster_start_time()"
    " AND pg_postmaster_start_time() > now() - interval '15 seconds' THEN 1 ELSE 0 END FROM consoles"
    " WHERE instance = $1";

}  // namespace

std::string new_instance() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const unsigned word = random();
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xf]);
    }
    return out;
}

base::Error take_lease(db::Session& db, const Author& author) {
    const db::Reply known = db.run(
        "INSERT INTO consoles (instance, desk, started_at) VALUES ($1, $2,"
        " to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')) ON CONFLICT (instance) DO NOTHING",
        {db::Value::Text(author.instance), db::Value::Text(author.desk)});
    if (!known.ok()) return known.error;
    const auto until = std::chrono::steady_clock::now() + kLeaseWait;
    for (;;) {
        const db::Reply got = db.run(kTryLease, {db::Value::Text(author.instance)});
        if (!got.ok()) return got.error;
        if (got.rows() == 1 && got.integer(0, 0) == 1) return std::nullopt;
        if (std::chrono::steady_clock::now() > until)
            return "the lease of console " + author.instance + " is held by another connection";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string instance_clause(const Instance& instance, int at, std::vector<db::Value>& values) {
    if (!instance) return "";
    if (instance->empty()) return " AND instance IS NULL";
    values.push_back(db::Value::Text(*instance));
    return " AND instance = $" + std::to_string(at);
}

base::Error mark_interrupted(db::Session& db, const Instance& instance) {
    std::vector<db::Value> values = {db::Value::Text(now_utc()), db::Value::Text(to_string(State::unknown)),
                                     db::Value::Text(to_string(Reason::console_stopped)),
                                     db::Value::Text(to_string(State::sending))};
    const std::string sql = "UPDATE operations SET state = $2, reason = $3, ended_at = $1 WHERE state = $4" +
                            instance_clause(instance, 5, values);
    return db.run(sql, values).err();
}

base::Error mark_stopped_consoles(db::Session& db, const std::string& own) {
    const db::Reply left = db.run(
        "SELECT DISTINCT COALESCE(instance, '') FROM operations WHERE state = 'sending'"
        " UNION SELECT DISTINCT COALESCE(instance, '') FROM runs WHERE state = 'sending'");
    if (!left.ok()) return left.error;
    for (int i = 0; i < left.rows(); ++i) {
        const std::string instance = left.text(i, 0);
        if (instance == own) continue;
        // Rows of no instance (none on a shared journal but an import's) have no console to wait for.
        bool leased = false;
        if (!instance.empty()) {
            const db::Reply got = db.run(kTryLease, {db::Value::Text(instance)});
            if (!got.ok()) return got.error;
            if (got.rows() == 1 && got.integer(0, 0) == 0) continue;  // its console is running
            leased = got.rows() == 1;
            const db::Reply may_run = leased ? db.run(kMayStillRun, {db::Value::Text(instance)}) : db::Reply();
            if (leased && !may_run.ok()) {
                db.run(kLetLeaseGo, {db::Value::Text(instance)});
                return may_run.error;
            }
            if (leased && may_run.rows() == 1 && may_run.integer(0, 0) == 1) {
                db.run(kLetLeaseGo, {db::Value::Text(instance)});
                base::log_error("journal: the journal's server has just started; the orders in flight of console " +
                                instance + " are left as they are (it may still run), for a later start to settle");
                continue;
            }
        }
        base::Error err = mark_interrupted(db, instance);
        if (!err) err = mark_runs_interrupted(db, instance);
        if (leased) db.run(kLetLeaseGo, {db::Value::Text(instance)});
        if (err) return err;
    }
    return std::nullopt;
}

}  // namespace journal
