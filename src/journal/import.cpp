#include "journal/import.h"

#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "journal/journal.h"
#include "journal/outcome.h"
#include "journal/owner_lock.h"
#include "journal/postgres.h"
#include "journal/sqlite.h"
#include "platform/file_info.h"
#include "platform/platform.h"

namespace journal {

namespace {

// A column's value as text (a BLOB's bytes as they are); empty for NULL.
using Value = std::optional<std::string>;
// One row by column name; every column asked for is there, NULL when the
// file's version has no such column.
using Record = std::map<std::string, Value>;

// The columns copied as they are (ids are remapped after), per table.
const std::vector<std::string> kOperationColumns = {"started_at",
                                                    "day",
                                                    "ended_at",
                                                    "kind",
                                                    "state",
                                                    "merchant_id",
                                                    "partner_id",
                                                    "request_id",
                                                    "receiver_id",
                                                    "amount",
                                                    "currency",
                                                    "sign_string",
                                                    "request_record",
                                                    "answer",
                                                    "raw_answer",
                                                    "http_status",
                                                    "verified",
                                                    "verdict",
                                                    "reason",
                                                    "gateway_order_id",
                                                    "gateway_status",
                                                    "errors",
                                                    "settles",
                                                    "settled_status",
                                                    "settled_by",
                                                    "settled_at",
                                                    "settled_outcome",
                                                    "settled_code",
                                                    "run_id",
                                                    "run_row",
                                                    "desk"};
const std::vector<std::string> kRunColumns = {"created_at", "state",     "merchant_id", "partner_id",  "file_name",
                                              "encoding",   "columns",   "row_count",   "totals",      "settings",
                                              "paused_why", "ended_why", "updated_at",  "file_sha256", "desk"};
const std::vector<std::string> kRunRowColumns = {"run_id",      "line",   "merchant_id", "partner_id",
                                                 "receiver_id", "amount", "currency",    "remark",
                                                 "request_id",  "cells",  "state",       "operation_id"};

// Every console writes this as the instance of the rows it imports.
constexpr const char* kImportInstance = "import";

std::int64_t number(const Value& v) {
    std::int64_t n = 0;
    if (v) std::from_chars(v->data(), v->data() + v->size(), n);
    return n;
}

bool has_table(sqlite3* db, const char* table, base::Error& err) {
    sql::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.text(1, table);
    const int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) err = st.error();
    return rc == SQLITE_ROW;
}

// Hands the table's rows, by id, to `take` one at a time, with the columns
// asked for (and "id"); none for a file of a version before the table.
// `limit` ("LIMIT 1") bounds them.
base::Error each_row(sqlite3* db, const char* table, const std::vector<std::string>& wanted,
                     const std::function<base::Error(Record)>& take, const char* limit = "") {
    base::Error err;
    if (!has_table(db, table, err)) return err;
    sql::Statement st(db, std::string("SELECT * FROM ") + table + " ORDER BY id " + limit);
    if (!st.ok()) return st.error();
    std::map<std::string, int> at;
    for (int i = 0; i < st.column_count(); ++i) at[st.column_name(i)] = i;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        Record r;
        r["id"] = st.column_text(at.at("id"));
        for (const std::string& name : wanted) {
            const auto found = at.find(name);
            r[name] =
                found == at.end() || st.column_is_null(found->second) ? Value() : Value(st.column_text(found->second));
        }
        if (auto e = take(std::move(r))) return e;
    }
    if (rc != SQLITE_DONE) return st.error();
    return std::nullopt;
}

// The desk's file open for reading, in one read transaction (the three
// tables as of one moment), after its version is checked.
base::Error open_desk_file(const std::string& file, sql::Db& db) {
    std::string why;
    db = sql::open(file, false, true, why);
    if (!db) return why;
    sqlite3_busy_timeout(db.get(), 5000);
    std::int64_t version = 0;
    {
        sql::Statement st(db.get(), "PRAGMA user_version");
        if (!st.ok() || st.step() != SQLITE_ROW) return st.error();
        version = st.column_int(0);
    }
    if (version > kSchemaVersion)
        return "its schema version " + std::to_string(version) + " is newer than this console's (" +
               std::to_string(kSchemaVersion) + ")";
    base::Error err;
    if (version < 1 || !has_table(db.get(), "operations", err)) return err ? err : "it is not a console's journal";
    return sql::exec(db.get(), "BEGIN");
}

// What names the file's rows in the shared journal, the same in every copy
// of the file: its desk and the time of its first row (or first run); none
// for a file with neither.
base::Error file_key(sqlite3* db, const std::string& desk, std::optional<std::string>& key) {
    std::optional<Record> first;
    const auto keep = [&first](Record r) -> base::Error {
        first = std::move(r);
        return std::nullopt;
    };
    if (auto err = each_row(db, "operations", kOperationColumns, keep, "LIMIT 1")) return err;
    if (!first)
        if (auto err = each_row(db, "runs", kRunColumns, keep, "LIMIT 1")) return err;
    if (!first) return std::nullopt;
    const Value& own_desk = first->at("desk");
    const Value& time = first->count("started_at") ? first->at("started_at") : first->at("created_at");
    key = (own_desk && !own_desk->empty() ? *own_desk : desk) + "|" + time.value_or("");
    return std::nullopt;
}

std::string insert_sql(const char* table, const std::vector<std::string>& columns, bool by_source) {
    std::string names, values;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + columns[i];
        values += (i ? ", $" : "$") + std::to_string(i + 1);
    }
    return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + values + ")" +
           (by_source ? " ON CONFLICT (source) DO NOTHING" : "") + " RETURNING id";
}

// A link to a row written after the row that holds it, made once every row is in.
struct Link {
    std::int64_t row = 0;  // the shared id of the row holding it
    Value old_target;      // the file's id of the operation it names
};

// A row an earlier import brought in, as the shared journal holds it now.
struct Known {
    std::int64_t id = 0;
    bool left_unknown = false;  // unknown because its console had stopped, by the import's hand, and not settled
    bool unsettled = false;
};

// What the desk learnt about a row imported before: its settlement, written
// once the settling query's row is in.
struct Settlement {
    std::int64_t row = 0;  // shared id
    Record file_row;       // its settled_* columns and gateway_order_id
};

// One copy under way, over one transaction of the shared journal.
struct Copy {
    PGconn* c = nullptr;
    std::string key;   // file_key()
    std::string desk;  // for rows that name none
    ImportCount& count;
    std::map<std::int64_t, std::int64_t> operations, runs, run_rows;  // file id -> shared id
    std::set<std::int64_t> runs_there;                                // file ids of runs imported before
    std::map<std::string, Known> known_operations;                    // by source, imported before from the file
    std::map<std::string, std::int64_t> known_runs;                   // by source: shared id
    std::vector<Link> settled_by, run_row_operations, sent_since;
    std::vector<Settlement> settled_since;
    std::set<std::int64_t> brought_up_to_date;  // shared ids
};

// The row's own desk, or the one the import was given.
Value desk_of(const Copy& copy, const Record& r) {
    const Value& own = r.at("desk");
    return own && !own->empty() ? own : Value(copy.desk);
}

// The shared id an old one maps to, into `out` (which may be `old` itself);
// an error when the file names a row it does not hold.
base::Error mapped(const std::map<std::int64_t, std::int64_t>& ids, const Value& old, const char* what, Value& out) {
    if (!old) {
        out.reset();
        return std::nullopt;
    }
    const auto found = ids.find(number(old));
    if (found == ids.end()) return std::string("it refers to ") + what + " " + *old + ", which it does not hold";
    out = std::to_string(found->second);
    return std::nullopt;
}

// Inserts the row; `added` is its new id, or 0 when its source was there already.
base::Error insert(PGconn* c, const char* table, const std::vector<std::string>& columns, const Record& r,
                   bool by_source, std::int64_t& added) {
    std::vector<pg::Param> values;
    values.reserve(columns.size());
    for (const std::string& name : columns) values.push_back(r.at(name));
    const pg::Reply reply = pg::Exec(c, insert_sql(table, columns, by_source), values);
    if (!reply.ok()) return std::string(table) + ": " + reply.error;
    added = reply.rows() > 0 ? reply.integer(0, 0) : 0;
    return std::nullopt;
}

base::Error id_by_source(PGconn* c, const char* table, const std::string& source, std::int64_t& id) {
    const pg::Reply r = pg::Exec(c, std::string("SELECT id FROM ") + table + " WHERE source = $1", {source});
    if (!r.ok()) return std::string(table) + ": " + r.error;
    if (r.rows() == 0) return std::string(table) + ": the row named " + source + " is gone";
    id = r.integer(0, 0);
    return std::nullopt;
}

// What earlier imports of the file brought in, in one read a table: a
// second import then inserts nothing. An import running at the same moment
// may still add a row after this read: the insert's ON CONFLICT finds it.
base::Error load_known(Copy& copy) {
    const pg::Reply ops = pg::Exec(copy.c,
                                   "SELECT source, id, instance = 'import' AND state = 'unknown' AND"
                                   " reason = 'console stopped', settled_outcome IS NULL AND settled_by IS NULL"
                                   " FROM operations WHERE starts_with(source, $1)",
                                   {copy.key + "|"});
    if (!ops.ok()) return "operations: " + ops.error;
    for (int i = 0; i < ops.rows(); ++i) {
        const bool unsettled = ops.text(i, 3) == "t";
        copy.known_operations[ops.text(i, 0)] = Known{ops.integer(i, 1), ops.text(i, 2) == "t" && unsettled, unsettled};
    }
    const pg::Reply runs =
        pg::Exec(copy.c, "SELECT source, id FROM runs WHERE starts_with(source, $1)", {copy.key + "|"});
    if (!runs.ok()) return "runs: " + runs.error;
    for (int i = 0; i < runs.rows(); ++i) copy.known_runs[runs.text(i, 0)] = runs.integer(i, 1);
    return std::nullopt;
}

std::vector<std::string> with_origin(std::vector<std::string> columns) {
    columns.insert(columns.end(), {"instance", "source"});
    return columns;
}

base::Error copy_run(Copy& copy, Record r) {
    const std::int64_t old = number(r.at("id"));
    const std::string source = copy.key + "|run " + std::to_string(old);
    if (const auto known = copy.known_runs.find(source); known != copy.known_runs.end()) {
        ++copy.count.runs_there;
        copy.runs_there.insert(old);
        copy.runs[old] = known->second;
        return std::nullopt;
    }
    // Its console stopped mid-run: as the console's own next start makes it.
    if (r.at("state") == "sending") {
        r["state"] = "interrupted";
        r["updated_at"] = now_utc();
    }
    r["desk"] = desk_of(copy, r);
    r["instance"] = kImportInstance;
    r["source"] = source;
    std::int64_t id = 0;
    if (auto err = insert(copy.c, "runs", with_origin(kRunColumns), r, true, id)) return err;
    if (id != 0) {
        ++copy.count.runs_added;
    } else {
        ++copy.count.runs_there;
        copy.runs_there.insert(old);
        if (auto err = id_by_source(copy.c, "runs", source, id)) return err;
    }
    copy.runs[old] = id;
    return std::nullopt;
}

// A row of a run imported before: the same row there (its line and request
// id), and, when it has been sent at the desk since while it is still
// queued there, linked to its operation once that is in.
base::Error match_run_row(Copy& copy, const Record& r, std::int64_t old, const Value& file_operation) {
    const pg::Reply found = pg::Exec(copy.c,
                                     "SELECT id, state FROM run_rows WHERE run_id = $1 AND line = $2"
                                     " AND request_id = $3",
                                     {r.at("run_id"), r.at("line"), r.at("request_id")});
    if (!found.ok()) return "run_rows: " + found.error;
    if (found.rows() != 1) return "its run row " + std::to_string(old) + " is not in the run imported from it before";
    const std::int64_t id = found.integer(0, 0);
    copy.run_rows[old] = id;
    if (file_operation && found.text(0, 1) == "queued") copy.sent_since.push_back({id, file_operation});
    return std::nullopt;
}

base::Error copy_run_row(Copy& copy, Record r) {
    const std::int64_t old = number(r.at("id"));
    const Value file_operation = r.at("operation_id");
    const bool run_there = copy.runs_there.count(number(r.at("run_id"))) > 0;
    if (auto err = mapped(copy.runs, r.at("run_id"), "run", r["run_id"])) return err;
    if (run_there) return match_run_row(copy, r, old, file_operation);
    r["operation_id"].reset();  // linked once its operation is in
    std::int64_t id = 0;
    if (auto err = insert(copy.c, "run_rows", kRunRowColumns, r, false, id)) return err;
    copy.run_rows[old] = id;
    if (file_operation) copy.run_row_operations.push_back({id, file_operation});
    return std::nullopt;
}

// A row an earlier import left unknown because the desk's console had
// stopped with it in flight (a copy taken while that console ran), and not
// settled since: it takes the ending the desk has given it meanwhile.
constexpr const char* kEndedSince =
    "UPDATE operations SET ended_at = $2, state = $3, verdict = $4, reason = $5, answer = $6, raw_answer = $7,"
    " http_status = $8, verified = $9, gateway_order_id = $10, gateway_status = $11, errors = $12"
    " WHERE id = $1 AND instance = 'import' AND state = 'unknown' AND reason = 'console stopped'"
    " AND settled_outcome IS NULL AND settled_by IS NULL";
// A row the desk has settled since an earlier import, still unsettled in
// the shared journal: the desk's settlement, as the console's own settling writes it.
constexpr const char* kSettledSince =
    "UPDATE operations SET settled_status = $2, settled_by = $3, settled_at = $4, settled_outcome = $5,"
    " settled_code = $6, gateway_order_id = COALESCE($7, gateway_order_id)"
    " WHERE id = $1 AND settled_outcome IS NULL AND settled_by IS NULL";

bool changed_a_row(const pg::Reply& r) { return std::string_view(PQcmdTuples(r.result.get())) == "1"; }

// What the desk has learnt about a row imported before, never over an
// outcome a console of the shared journal has given it: the ending, now;
// the settlement once its query's row is in.
base::Error learnt_since(Copy& copy, const Known& there, Record r) {
    const bool ended =
        r.at("state") != to_string(State::sending) &&
        (r.at("state") != to_string(State::unknown) || r.at("reason") != to_string(Reason::console_stopped));
    if (there.left_unknown && ended) {
        const Value raw = r.at("raw_answer") ? Value(pg::ByteaParam(*r.at("raw_answer"))) : Value();
        const pg::Reply done = pg::Exec(copy.c, kEndedSince,
                                        {std::to_string(there.id), r.at("ended_at"), r.at("state"), r.at("verdict"),
                                         r.at("reason"), r.at("answer"), raw, r.at("http_status"), r.at("verified"),
                                         r.at("gateway_order_id"), r.at("gateway_status"), r.at("errors")});
        if (!done.ok()) return "operations: " + done.error;
        if (changed_a_row(done)) copy.brought_up_to_date.insert(there.id);
    }
    if (there.unsettled && r.at("settled_outcome")) copy.settled_since.push_back({there.id, std::move(r)});
    return std::nullopt;
}

base::Error copy_operation(Copy& copy, Record r) {
    const std::int64_t old = number(r.at("id"));
    const std::string source = copy.key + "|" + std::to_string(old);
    if (const auto known = copy.known_operations.find(source); known != copy.known_operations.end()) {
        ++copy.count.rows_there;
        copy.operations[old] = known->second.id;
        return learnt_since(copy, known->second, std::move(r));
    }
    const Value file_settled_by = r.at("settled_by");
    // Its console stopped mid-flight: as the console's own next start makes it.
    if (r.at("state") == to_string(State::sending)) {
        r["state"] = std::string(to_string(State::unknown));
        r["reason"] = std::string(to_string(Reason::console_stopped));
        if (!r.at("ended_at")) r["ended_at"] = now_utc();
    }
    if (auto err = mapped(copy.operations, r.at("settles"), "row", r["settles"])) return err;
    if (auto err = mapped(copy.runs, r.at("run_id"), "run", r["run_id"])) return err;
    if (auto err = mapped(copy.run_rows, r.at("run_row"), "run row", r["run_row"])) return err;
    r["settled_by"].reset();  // a later row: linked once it is in
    if (const Value& raw = r.at("raw_answer")) r["raw_answer"] = pg::ByteaParam(*raw);
    r["desk"] = desk_of(copy, r);
    r["instance"] = kImportInstance;
    r["source"] = source;
    std::int64_t id = 0;
    if (auto err = insert(copy.c, "operations", with_origin(kOperationColumns), r, true, id)) return err;
    if (id != 0) {
        ++copy.count.rows_added;
        if (file_settled_by) copy.settled_by.push_back({id, file_settled_by});
    } else {
        ++copy.count.rows_there;
        if (auto err = id_by_source(copy.c, "operations", source, id)) return err;
    }
    copy.operations[old] = id;
    return std::nullopt;
}

base::Error link(const Copy& copy, const char* sql, const Link& l) {
    Value target;
    if (auto err = mapped(copy.operations, l.old_target, "row", target)) return err;
    const pg::Reply r = pg::Exec(copy.c, sql, {std::to_string(l.row), target});
    return r.ok() ? base::Error() : base::Error(r.error);
}

base::Error link_later_rows(const Copy& copy) {
    for (const Link& l : copy.settled_by)
        if (auto err = link(copy, "UPDATE operations SET settled_by = $2 WHERE id = $1", l)) return err;
    for (const Link& l : copy.run_row_operations)
        if (auto err = link(copy, "UPDATE run_rows SET operation_id = $2 WHERE id = $1", l)) return err;
    for (const Link& l : copy.sent_since)
        if (auto err = link(
                copy, "UPDATE run_rows SET operation_id = $2, state = 'sent' WHERE id = $1 AND state = 'queued'", l))
            return err;
    return std::nullopt;
}

base::Error settle_since(Copy& copy) {
    for (const Settlement& s : copy.settled_since) {
        const Record& r = s.file_row;
        Value by;
        if (auto err = mapped(copy.operations, r.at("settled_by"), "row", by)) return err;
        const pg::Reply done = pg::Exec(copy.c, kSettledSince,
                                        {std::to_string(s.row), r.at("settled_status"), by, r.at("settled_at"),
                                         r.at("settled_outcome"), r.at("settled_code"), r.at("gateway_order_id")});
        if (!done.ok()) return "operations: " + done.error;
        if (changed_a_row(done)) copy.brought_up_to_date.insert(s.row);
    }
    copy.count.rows_brought_up_to_date = static_cast<std::int64_t>(copy.brought_up_to_date.size());
    return std::nullopt;
}

// Runs first, then their rows, then the operations (which name both), each
// in the file's order, so that every row a row names is in before it; the
// links to later rows last, then the settlements the desk has made since of
// rows imported before.
base::Error copy_all(Copy& copy, sqlite3* db) {
    if (auto err = load_known(copy)) return err;
    if (auto err = each_row(db, "runs", kRunColumns, [&copy](Record r) { return copy_run(copy, std::move(r)); }))
        return err;
    if (auto err =
            each_row(db, "run_rows", kRunRowColumns, [&copy](Record r) { return copy_run_row(copy, std::move(r)); }))
        return err;
    if (auto err = each_row(db, "operations", kOperationColumns,
                            [&copy](Record r) { return copy_operation(copy, std::move(r)); }))
        return err;
    if (auto err = link_later_rows(copy)) return err;
    return settle_since(copy);
}

}  // namespace

base::Error ImportJournal(const std::string& file, const std::string& setting, const std::string& desk,
                          ImportCount& count) {
    count = {};
    // Looked at first: taking the lock of a file that is not there would make its lock file.
    const platform::FileInfo info = platform::file_info(file);
    if (info.err == ENOENT || info.err == ENOTDIR) return std::string("there is no such file");
    if (info.err != 0) return "it cannot be read: " + platform::os_reason(info.err);
    if (!info.is_regular) return std::string("it is not a file");
    // The file's owner lock, held to the end: Take opens the lock file beside
    // the journal (making it when there is none, and leaving this process's
    // name in it) and locks its byte without waiting, so a console serving
    // the file makes the import fail, named in the reason, and no console
    // starts on it while the import reads.
    std::string why;
    const std::unique_ptr<OwnerLock> held = OwnerLock::Take(file, why);
    if (!held) return why;
    sql::Db db;
    if (auto err = open_desk_file(file, db)) return err;
    std::optional<std::string> key;
    if (auto err = file_key(db.get(), desk, key)) return err;
    pg::Connection c = pg::Open(setting, why);
    if (!c) return why;
    if (!key) return std::nullopt;  // an empty journal: nothing to import
    Copy copy{c.get(), *key, desk, count, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    if (auto err = pg::InTransaction(c.get(), [&] { return copy_all(copy, db.get()); })) {
        count = {};
        return err;
    }
    return std::nullopt;
}

}  // namespace journal
