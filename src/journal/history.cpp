#include "journal/history.h"

#include <map>
#include <string_view>
#include <utility>

#include "journal/sqlite.h"

namespace journal {

namespace {

constexpr const char* kListColumns[] = {
    "id",           "started_at",       "ended_at",       "kind",           "state",       "verdict",
    "reason",       "merchant_id",      "partner_id",     "request_id",     "receiver_id", "amount",
    "currency",     "gateway_order_id", "gateway_status", "settled_status", "settled_by",  "settled_at",
    "settled_code", "settles",          "http_status",    "verified"};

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

void bind(sql::Statement& st, const Sql& q) {
    for (size_t i = 0; i < q.params.size(); ++i) st.text(static_cast<int>(i + 1), q.params[i]);
}

bool is_integer_column(std::string_view name) {
    return name == "id" || name == "settled_by" || name == "settles" || name == "http_status" || name == "verified";
}

// The statement's columns, then each of its rows.
base::Error read_all(sql::Statement& st, Rows& out) {
    out = Rows{};
    const int columns = st.column_count();
    for (int i = 0; i < columns; ++i) {
        out.columns.push_back(st.column_name(i));
        out.integer.push_back(is_integer_column(out.columns.back()));
    }
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        std::vector<std::optional<std::string>>& row = out.values.emplace_back();
        for (int i = 0; i < columns; ++i)
            row.push_back(st.column_is_null(i) ? std::nullopt : std::optional<std::string>(st.column_text(i)));
    }
    if (rc != SQLITE_DONE) return st.error();
    return std::nullopt;
}

// The list's columns, then `extra` ("" or ", a, b"), then the outcome.
base::Error read_page(const std::string& path, const Filter& f, int limit, const std::string& extra, Rows& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    const Sql page = PageSql(f, limit, extra);
    sql::Statement st(db->get(), page.text);
    bind(st, page);
    return read_all(st, out);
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
    auto db = sql::reader(path, err);
    if (!db) return err;
    const Sql all = CountSql(f);
    sql::Statement count(db->get(), all.text);
    bind(count, all);
    if (count.step() != SQLITE_ROW) return count.error();
    total = count.column_int(0);
    return std::nullopt;
}

base::Error ReadRow(const std::string& path, std::int64_t id, Rows& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    sql::Statement st(db->get(), "SELECT *, " + outcome_sql() + " AS outcome FROM operations WHERE id = ?1");
    st.integer(1, id);
    return read_all(st, out);
}

base::Error ReadDayAmounts(const std::string& path, const std::string& day, std::vector<DayAmounts>& out) {
    base::Error err;
    auto db = sql::reader(path, err);
    if (!db) return err;
    const Sql of_day = DayAmountsSql(day);
    sql::Statement st(db->get(), of_day.text);
    bind(st, of_day);
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) groups[{st.column_text(0), st.column_text(1)}].push_back(st.column_text(2));
    if (rc != SQLITE_DONE) return st.error();
    out.clear();
    for (auto& [key, amounts] : groups) out.push_back({key.first, key.second, std::move(amounts)});
    return std::nullopt;
}

std::optional<OrderIds> OrderOfRow(const std::string& path, std::int64_t id, base::Error& err) {
    auto db = sql::reader(path, err);
    if (!db) return std::nullopt;
    sql::Statement st(db->get(),
                      "SELECT merchant_id, request_id, partner_id, state, settled_by FROM operations "
                      "WHERE id = ?1 AND kind = 'order'");
    st.integer(1, id);
    const int rc = st.step();
    if (rc == SQLITE_DONE) {
        err = "no order in row " + std::to_string(id);
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        err = st.error();
        return std::nullopt;
    }
    return OrderIds{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4)};
}

struct OrderLookup::Reader {
    std::optional<sql::Db> db;
    std::optional<sql::Statement> order;
};

OrderLookup::OrderLookup(const std::string& path) : reader_(std::make_unique<Reader>()) {
    reader_->db = sql::reader(path, err_);
    if (!reader_->db) return;
    reader_->order.emplace(reader_->db->get(),
                           "SELECT 1 FROM operations WHERE request_id = ?1 AND merchant_id = ?2 AND kind = 'order' "
                           "LIMIT 1");
    if (!reader_->order->ok()) err_ = reader_->order->error();
}

OrderLookup::~OrderLookup() = default;

bool OrderLookup::holds(const std::string& merchant_id, const std::string& request_id) {
    if (err_) return false;
    sql::Statement& st = *reader_->order;
    st.reset();
    st.text(1, request_id).text(2, merchant_id);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err_ = st.error();
    return false;
}

}  // namespace journal
