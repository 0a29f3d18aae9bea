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

struct Where {
    std::string sql;
    std::vector<db::Value> values;  // $1, $2, ... in order

    void add(const std::string& clause, db::Value v) {
        values.push_back(std::move(v));
        sql += " AND " + clause + " = $" + std::to_string(values.size());
    }
};

Where where_of(const Filter& f, bool with_before) {
    Where w;
    w.sql = " WHERE 1 = 1";
    if (!f.kind.empty()) w.add("kind", db::Value::Text(f.kind));
    if (!f.outcome.empty()) w.add(outcome_sql(), db::Value::Text(f.outcome));
    if (!f.request_id.empty()) w.add("request_id", db::Value::Text(f.request_id));
    if (!f.day.empty()) w.add("day", db::Value::Text(f.day));
    if (!f.desk.empty()) w.add("desk", db::Value::Text(f.desk));
    if (with_before && f.before > 0) w.sql += " AND id < " + std::to_string(f.before);
    return w;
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
    const Where w = where_of(f, true);
    std::string sql = "SELECT ";
    for (size_t i = 0; i < std::size(kListColumns); ++i) sql += (i ? ", " : "") + std::string(kListColumns[i]);
    sql += extra + ", " + outcome_sql() + " AS outcome FROM operations" + w.sql + " ORDER BY id DESC LIMIT " +
           std::to_string(limit);
    return read_all(*db, sql, w.values, out);
}

}  // namespace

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
    const Where all = where_of(f, false);
    const db::Reply count = db->run("SELECT COUNT(*) FROM operations" + all.sql, all.values);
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
    const db::Reply st = db->run("SELECT COALESCE(currency, ''), " + outcome_sql() +
                                     ", COALESCE(amount, '') FROM operations WHERE kind = 'order' AND day = $1",
                                 {db::Value::Text(day)});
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
