#include "journal/lease.h"

#include <chrono>
#include <thread>

#include "base/error_log.h"
#include "journal/journal.h"
#include "journal/outcome.h"
#include "journal/runs.h"
#include "platform/platform.h"
#include "text/ascii.h"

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
// How soon a running console whose connection was lost has its lease again:
// its writer looks at an idle connection every 5 s and connects again at
// once, waiting up to kLeaseWait while a starting console looks at the lease.
constexpr auto kLeaseComesBackWithin = std::chrono::seconds(8);

}  // namespace

std::string new_instance() {
    unsigned char random[8];
    if (!platform::random_bytes(random, sizeof random)) return "";
    std::string id;
    for (unsigned char b : random) {
        id += ascii::kHexLower[b >> 4];
        id += ascii::kHexLower[b & 0xF];
    }
    return id;
}

base::Error take_lease(db::Session& db, const Author& author) {
    const db::Reply known = db.run(
        "INSERT INTO consoles (instance, desk, started_at) VALUES ($1, $2, $3) ON CONFLICT (instance) DO NOTHING",
        {db::Value::Text(author.instance), db::Value::Text(author.desk), db::Value::Text(now_utc())});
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

namespace {

// Whether the instance's lease is held by a running console; a free one is
// taken here, to be let go by the caller.
enum class Lease { held, taken, unknown_console };

Lease try_lease(db::Session& db, const std::string& instance, base::Error& err) {
    const db::Reply got = db.run(kTryLease, {db::Value::Text(instance)});
    if (!got.ok()) err = got.error;
    if (!got.ok() || (got.rows() == 1 && got.integer(0, 0) == 0)) return Lease::held;
    return got.rows() == 1 ? Lease::taken : Lease::unknown_console;
}

base::Error mark_stopped(db::Session& db, const std::string& instance) {
    base::Error err = mark_interrupted(db, instance);
    if (!err) err = mark_runs_interrupted(db, instance);
    return err;
}

}  // namespace

base::Error mark_stopped_consoles(db::Session& db, const std::string& own) {
    const db::Reply left = db.run(
        "SELECT DISTINCT COALESCE(instance, '') FROM operations WHERE state = 'sending'"
        " UNION SELECT DISTINCT COALESCE(instance, '') FROM runs WHERE state = 'sending'");
    if (!left.ok()) return left.error;
    std::vector<std::string> free;  // leases nobody holds at the first look
    for (int i = 0; i < left.rows(); ++i) {
        const std::string instance = left.text(i, 0);
        if (instance == own) continue;
        base::Error err;
        // Rows of no instance (none on a shared journal but an import's) have no console to wait for.
        const Lease lease = instance.empty() ? Lease::unknown_console : try_lease(db, instance, err);
        if (err) return err;
        if (lease == Lease::taken) {
            db.run(kLetLeaseGo, {db::Value::Text(instance)});
            free.push_back(instance);
        } else if (lease == Lease::unknown_console) {
            if (auto marked = mark_stopped(db, instance)) return marked;
        }
    }
    if (free.empty()) return std::nullopt;
    // A free lease may be a running console's whose connection was lost a
    // moment ago (the server restarted, the network dropped): it takes its
    // lease back as soon as its writer sees that. Only a lease still free
    // after that time is a stopped console's.
    base::log_error("journal: " + std::to_string(free.size()) +
                    " other console(s) hold no lease but left orders in flight; looking again in " +
                    std::to_string(kLeaseComesBackWithin.count()) + " s before they are taken as stopped");
    std::this_thread::sleep_for(kLeaseComesBackWithin);
    for (const std::string& instance : free) {
        base::Error err;
        if (try_lease(db, instance, err) != Lease::taken) {
            if (err) return err;
            continue;  // it came back: its console runs
        }
        err = mark_stopped(db, instance);
        db.run(kLetLeaseGo, {db::Value::Text(instance)});
        if (err) return err;
    }
    return std::nullopt;
}

}  // namespace journal
