#include "journal/history.h"

#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "journal/db.h"

namespace journal {

namespace {

constexpr const char* kListColumns[] = {
    "id",           "started_at",       "ended_at",       "kind",           "state",       "verdict",
    "reason",       "merchant_id",      "partner_id",     "request_id",     "receiver_id", "amount",
    "currency",     "gateway_order_id", "gateway_status", "settled_status", "settled_by",  "settled_at",
    "settled_code", "settles",          "http_status",    "verified",       "desk"};

// Each filter's rows come newest first from an index, so a page reads about
// as many entries as it shows, and a count no more than kMostCounted + 1:
//   none (and `before`): the primary key, id;
//   kind: operations_kind (lower(kind), id: see desk_columns.h);
//   outcome: operations_outcome (outcome_sql(), id);
//   kind and outcome: operations_kind_outcome (lower(kind), outcome_sql(), id);
//   request_id: operations_request (request_id);
//   day: operations_day (day), also the day's amounts;
//   desk: operations_desk (desk, id);
//   desk and kind: operations_desk_kind (desk, lower(kind), id);
//   desk and outcome: operations_desk_outcome (desk, outcome_sql(), id).
// A request id or a day matches few rows whatever the journal holds, but
// SQLite keeps no statistics to know it and may walk a broad index (every
// success) instead: with one of them the other filters are tested on the
// rows it gives, written (`|| ''`, the same value) so that no index serves
// them. Otherwise the backend takes the index it expects to match fewest.
//
// The filter's condition, with a placeholder ($1, $2, ... in order, as both
// SQLite and PostgreSQL read them) for each of its texts.
Sql where_of(const Filter& f, bool with_before) {
    Sql w;
    w.text = " WHERE 1 = 1";
    auto match = [&w](const std::string& expression, const std::string& value, bool by_index) {
        if (value.empty()) return;
        w.params.push_back(value);
        w.text +=
            " AND " + (by_index ? expression : "(" + expression + ") || ''") + " = $" + std::to_string(w.params.size());
    };
    const bool narrow = !f.request_id.empty() || !f.day.empty();
    match("lower(kind)", f.kind, !narrow);
    match(outcome_sql(), f.outcome, !narrow);
    match("request_id", f.request_id, true);
    match("day", f.day, f.request_id.empty());
    match("desk", f.desk, !narrow);
    if (with_before && f.before > 0) w.text += " AND id < " + std::to_string(f.before);
    return w;
}

// The statement's texts as the connection binds them.
std::vector<db::Value> values_of(const Sql& q) {
    std::vector<db::Value> values;
    for (const std::string& p : q.params) values.push_back(db::Value::Text(p));
    return values;
}

bool is_integer_column(std::string_view name) {
    return name == "id" || name == "settled_by" || name == "settles" || name == "http_status" || name == "verified";
}

// The statement's columns, then each of its rows.
base::Error read_all(db::Session& db, const std::string& sql, std::span<const db::Value> values, Rows& out) {
    out = Rows{};
    db::Reply r = db.run(sql, values);
    if (!r.ok()) return r.error;
    out.columns = std::move(r.columns);
    for (const std::string& c : out.columns) out.integer.push_back(is_integer_column(c));
    out.values = std::move(r.values);
    return std::nullopt;
}

// The list's columns, then `extra` ("" or ", a, b"), then the outcome.
base::Error read_page(const std::string& path, const Filter& f, int limit, const std::string& extra, Rows& out) {
    base::Error err;
    auto db = db::reader(path, err);
    if (!db) return err;
    const Sql page = PageSql(f, limit, extra);
    return read_all(*db, page.text, values_of(page), out);
}

}  // namespace

Sql PageSql(const Filter& f, int limit, const std::string& extra) {
    Sql page = where_of(f, true);
    std::string text = "SELECT ";
    for (size_t i = 0; i < std::size(kListColumns); ++i) text += (i ? ", " : "") + std::string(kListColumns[i]);
    page.text = text + extra + ", " + outcome_sql() + " AS outcome FROM operations" + page.text +
                " ORDER BY id DESC LIMIT " + std::to_string(limit);
    return page;
}

Sql CountSql(const Filter& f, std::int64_t most) {
    Sql count = where_of(f, false);
    count.text = "SELECT COUNT(*) FROM (SELECT 1 FROM operations" + count.text + " LIMIT " + std::to_string(most + 1) +
                 ") AS matched";
    return count;
}

Sql DayAmountsSql(const std::string& day) {
    // The day leads, as in a list (where_of): the orders are most of the journal.
    return {"SELECT COALESCE(currency, ''), " + outcome_sql() +
                ", COALESCE(amount, '') FROM operations WHERE day = $1 AND (kind) || '' = 'order'",
            {day}};
}

base::Error ReadPage(const std::string& path, const Filter& f, int limit, Rows& out) {
    return read_page(path, f, limit, "", out);
}

base::Error ReadExportPage(const std::string& path, const Filter& f, int limit, Rows& out) {
    return read_page(path, f, limit, ", answer, request_record", out);
}

base::Error CountRows(const std::string& path, const Filter& f, std::int64_t& total) {
    base::Error err;
    auto db = db::reader(path, err);
    if (!db) return err;
    const Sql all = CountSql(f);
    const db::Reply count = db->run(all.text, values_of(all));
    if (!count.ok()) return count.error;
    total = count.integer(0, 0);
    return std::nullopt;
}

base::Error ReadRow(const std::string& path, std::int64_t id, Rows& out) {
    base::Error err;
    auto db = db::reader(path, err);
    if (!db) return err;
    const db::Value values[] = {db::Value::Integer(id)};
    return read_all(*db, "SELECT *, " + outcome_sql() + " AS outcome FROM operations WHERE id = $1", values, out);
}

base::Error ReadDesks(const std::string& path, std::vector<std::string>& out) {
    base::Error err;
    auto db = db::reader(path, err);
    if (!db) return err;
    // From each desk to the next one up the index, instead of reading every row.
    const db::Reply st = db->run(
        "WITH RECURSIVE d(desk) AS (SELECT MIN(desk) FROM operations UNION ALL SELECT (SELECT MIN(desk)"
        " FROM operations WHERE desk > d.desk) FROM d WHERE d.desk IS NOT NULL) SELECT desk FROM d"
        " WHERE desk IS NOT NULL");
    if (!st.ok()) return st.error;
    out.clear();
    for (int i = 0; i < st.rows(); ++i) out.push_back(st.text(i, 0));
    return std::nullopt;
}

base::Error ReadDayAmounts(const std::string& path, const std::string& day, std::vector<DayAmounts>& out) {
    base::Error err;
    auto db = db::reader(path, err);
    if (!db) return err;
    const Sql of_day = DayAmountsSql(day);
    const db::Reply st = db->run(of_day.text, values_of(of_day));
    if (!st.ok()) return st.error;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
    for (int i = 0; i < st.rows(); ++i) groups[{st.text(i, 0), st.text(i, 1)}].push_back(st.text(i, 2));
    out.clear();
    for (auto& [key, amounts] : groups) out.push_back({key.first, key.second, std::move(amounts)});
    return std::nullopt;
}

std::optional<OrderIds> OrderOfRow(const std::string& path, std::int64_t id, base::Error& err) {
    auto db = db::reader(path, err);
    if (!db) return std::nullopt;
    const db::Reply st = db->run(
        "SELECT merchant_id, request_id, partner_id, state, settled_by FROM operations WHERE id = $1 AND kind = "
        "'order'",
        {db::Value::Integer(id)});
    if (!st.ok()) {
        err = st.error;
        return std::nullopt;
    }
    if (st.rows() == 0) {
        err = "no order in row " + std::to_string(id);
        return std::nullopt;
    }
    return OrderIds{st.text(0, 0), st.text(0, 1), st.text(0, 2), st.text(0, 3), st.text(0, 4)};
}

struct OrderLookup::Reader {
    std::unique_ptr<db::Session> db;
};

OrderLookup::OrderLookup(const std::string& path) : reader_(std::make_unique<Reader>()) {
    reader_->db = db::reader(path, err_);
}

OrderLookup::~OrderLookup() = default;

bool OrderLookup::holds(const std::string& merchant_id, const std::string& request_id) {
    if (err_ || !reader_->db) return false;
    const db::Reply st = reader_->db->run(
        "SELECT 1 FROM operations WHERE request_id = $1 AND merchant_id = $2 AND kind = 'order' LIMIT 1",
        {db::Value::Text(request_id), db::Value::Text(merchant_id)});
    if (!st.ok()) err_ = st.error;
    return st.rows() > 0;
}

}  // namespace journal
