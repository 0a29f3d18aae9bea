#include "journal/history.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/utf8.h"
#include "journal/sqlite.h"
#include "models/record_json.h"
#include "utils/crypto/base64.h"
#include "web/form.h"

namespace journal {

namespace {

// What the history calls a row's outcome: the verdict of an answered row,
// the state of any other.
constexpr const char* kOutcome = "CASE WHEN state = 'answered' THEN verdict ELSE state END";

constexpr const char* kListColumns[] = {
    "id", "started_at", "ended_at", "kind", "state", "verdict", "reason", "merchant_id", "partner_id",
    "request_id", "receiver_id", "amount", "currency", "gateway_order_id", "gateway_status", "settled_status",
    "settled_by", "settles", "http_status"};

struct Where {
    std::string sql;
    std::vector<std::string> texts;  // bound in order, after any integers
};

Where where_of(const Filter& f, bool with_before) {
    Where w;
    w.sql = " WHERE 1 = 1";
    if (!f.kind.empty()) {
        w.sql += " AND kind = ?";
        w.texts.push_back(f.kind);
    }
    if (f.outcome == "success" || f.outcome == "anomaly") {
        w.sql += " AND state = 'answered' AND verdict = ?";
        w.texts.push_back(f.outcome);
    } else if (!f.outcome.empty()) {
        w.sql += " AND state = ?";
        w.texts.push_back(f.outcome);
    }
    if (!f.request_id.empty()) {
        w.sql += " AND request_id = ?";
        w.texts.push_back(f.request_id);
    }
    if (!f.day.empty()) {
        w.sql += " AND day = ?";
        w.texts.push_back(f.day);
    }
    if (with_before && f.before > 0) w.sql += " AND id < " + std::to_string(f.before);
    return w;
}

void bind(sql::Statement& st, const Where& w) {
    for (size_t i = 0; i < w.texts.size(); ++i) st.text(static_cast<int>(i + 1), w.texts[i]);
}

void append_value(std::string& out, const sql::Statement& st, int at, bool integer) {
    if (st.column_is_null(at)) {
        out += "null";
    } else if (integer) {
        out += std::to_string(st.column_int(at));
    } else {
        models::append_json_string(out, utils::utf8_replace_invalid(st.column_text(at)));
    }
}

bool is_integer_column(std::string_view name) {
    return name == "id" || name == "settled_by" || name == "settles" || name == "http_status" || name == "verified";
}

std::optional<sql::Db> reader(const std::string& path, utils::Error& err) {
    std::string why;
    sql::Db db = sql::open(path, false, true, why);
    if (!db) {
        err = why;
        return std::nullopt;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

std::string select_list(const Where& w, int limit) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < std::size(kListColumns); ++i) sql += (i ? ", " : "") + std::string(kListColumns[i]);
    sql += std::string(", ") + kOutcome + " AS outcome FROM operations" + w.sql + " ORDER BY id DESC LIMIT " +
           std::to_string(limit);
    return sql;
}

// A field for a spreadsheet: quoted when it must be, and never taken for a
// formula (a leading = + - @ gets an apostrophe, unless the field is a number).
void append_csv_field(std::string& out, std::string value) {
    if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' ||
                           value[0] == '\t' || value[0] == '\r')) {
        double ignored = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), ignored);
        const bool number = r.ec == std::errc() && r.ptr == value.data() + value.size();
        if (!number) value.insert(0, "'");
    }
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

Filter ParseFilter(std::string_view query, utils::Error& err) {
    Filter f;
    web::Form form;
    web::parse_urlencoded(query, form);
    auto text = [&](const char* name) { return std::string(form.first(name).value_or("")); };
    f.kind = text("kind");
    f.outcome = text("outcome");
    f.request_id = text("request");
    f.day = text("day");
    auto number = [&](const char* name, long long low, long long high, long long fallback) {
        const std::string v = text(name);
        if (v.empty()) return fallback;
        long long n = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n < low || n > high) {
            err = std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high);
            return fallback;
        }
        return n;
    };
    f.before = number("before", 0, INT64_MAX, 0);
    f.limit = static_cast<int>(number("limit", 1, 500, 50));
    if (!f.kind.empty() && f.kind != "order" && f.kind != "query" && f.kind != "voucher")
        err = "kind must be order, query or voucher";
    static const char* const outcomes[] = {"unknown", "sending", "not sent", "success", "anomaly"};
    if (!f.outcome.empty() && std::find(std::begin(outcomes), std::end(outcomes), f.outcome) == std::end(outcomes))
        err = "outcome must be one of unknown, sending, not sent, success, anomaly";
    return f;
}

utils::TextResult ListJson(const std::string& path, const Filter& f) {
    utils::Error err;
    auto db = reader(path, err);
    if (!db) return {"", err};
    const Where w = where_of(f, true);
    sql::Statement st(db->get(), select_list(w, f.limit + 1));
    bind(st, w);
    std::string out = "{\"rows\":[";
    int n = 0;
    std::int64_t last = 0;
    bool more = false;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        if (n == f.limit) {
            more = true;
            break;
        }
        if (n++) out += ',';
        out += '{';
        const int columns = static_cast<int>(std::size(kListColumns)) + 1;
        for (int i = 0; i < columns; ++i) {
            const char* name = i < columns - 1 ? kListColumns[i] : "outcome";
            if (i) out += ',';
            models::append_json_string(out, name);
            out += ':';
            append_value(out, st, i, is_integer_column(name));
        }
        out += '}';
        last = st.column_int(0);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {"", st.error()};
    out += "],\"next\":" + (more ? std::to_string(last) : std::string("null"));
    const Where all = where_of(f, false);
    sql::Statement count(db->get(), "SELECT COUNT(*) FROM operations" + all.sql);
    bind(count, all);
    if (count.step() != SQLITE_ROW) return {"", count.error()};
    out += ",\"total\":" + std::to_string(count.column_int(0)) + "}";
    return {std::move(out), std::nullopt};
}

// Wide enough for any number of 18-digit amounts in millionths.
__extension__ typedef __int128 Wide;

std::string SumAmounts(const std::vector<std::string>& amounts, int& skipped) {
    // Whole units and millionths, summed apart so nothing is rounded.
    constexpr int kScale = 6;
    Wide total = 0;
    int scale_used = 2;
    skipped = 0;
    for (const std::string& a : amounts) {
        const size_t dot = a.find('.');
        const std::string whole = a.substr(0, dot);
        const std::string frac = dot == std::string::npos ? "" : a.substr(dot + 1);
        auto digits = [](const std::string& s) {
            return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (whole.empty() || whole.size() > 18 || frac.size() > kScale || !digits(whole) || !digits(frac) ||
            (dot != std::string::npos && frac.empty())) {
            ++skipped;
            continue;
        }
        Wide v = 0;
        for (char c : whole) v = v * 10 + (c - '0');
        for (int i = 0; i < kScale; ++i) v = v * 10 + (i < static_cast<int>(frac.size()) ? frac[i] - '0' : 0);
        total += v;
        scale_used = std::max(scale_used, static_cast<int>(frac.size()));
    }
    std::string digits;
    Wide t = total;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(t % 10)));
        t /= 10;
    } while (t > 0);
    while (digits.size() <= static_cast<size_t>(kScale)) digits.insert(digits.begin(), '0');
    std::string out = digits.substr(0, digits.size() - kScale);
    out += '.';
    out += digits.substr(digits.size() - kScale, static_cast<size_t>(scale_used));
    return out;
}

utils::TextResult DayTotalsJson(const std::string& path, const std::string& day) {
    utils::Error err;
    auto db = reader(path, err);
    if (!db) return {"", err};
    sql::Statement st(db->get(), std::string("SELECT COALESCE(currency, ''), ") + kOutcome +
                                     ", COALESCE(amount, '') FROM operations WHERE kind = 'order' AND day = ?1");
    st.text(1, day);
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) groups[{st.column_text(0), st.column_text(1)}].push_back(st.column_text(2));
    if (rc != SQLITE_DONE) return {"", st.error()};
    std::string out = "{\"day\":";
    models::append_json_string(out, day);
    out += ",\"totals\":[";
    bool first = true;
    for (const auto& [key, amounts] : groups) {
        int skipped = 0;
        const std::string sum = SumAmounts(amounts, skipped);
        if (!first) out += ',';
        first = false;
        out += "{\"currency\":";
        models::append_json_string(out, key.first);
        out += ",\"outcome\":";
        models::append_json_string(out, key.second);
        out += ",\"count\":" + std::to_string(amounts.size()) + ",\"amount\":";
        models::append_json_string(out, sum);
        out += ",\"not_summed\":" + std::to_string(skipped) + "}";
    }
    out += "]}";
    return {std::move(out), std::nullopt};
}

utils::TextResult RowJson(const std::string& path, std::int64_t id, bool& found) {
    found = false;
    utils::Error err;
    auto db = reader(path, err);
    if (!db) return {"", err};
    sql::Statement st(db->get(), std::string("SELECT *, ") + kOutcome + " AS outcome FROM operations WHERE id = ?1");
    st.integer(1, id);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return {"", std::string("no such row")};
    if (rc != SQLITE_ROW) return {"", st.error()};
    found = true;
    std::string out = "{";
    const int columns = st.column_count();
    for (int i = 0; i < columns; ++i) {
        const std::string name = st.column_name(i);
        if (i) out += ',';
        models::append_json_string(out, name);
        out += ':';
        append_value(out, st, i, is_integer_column(name));
        if (name == "raw_answer") {
            out += ",\"raw_answer_base64\":";
            if (st.column_is_null(i))
                out += "null";
            else
                models::append_json_string(out, utils::Base64Encode(st.column_text(i)));
        }
    }
    out += '}';
    return {std::move(out), std::nullopt};
}

std::optional<OrderIds> OrderOfRow(const std::string& path, std::int64_t id, utils::Error& err) {
    auto db = reader(path, err);
    if (!db) return std::nullopt;
    sql::Statement st(db->get(), "SELECT merchant_id, request_id, partner_id, state, settled_by FROM operations "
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

utils::TextResult CsvPage(const std::string& path, Filter& f, bool& more) {
    more = false;
    utils::Error err;
    auto db = reader(path, err);
    if (!db) return {"", err};
    std::string out;
    const int columns = static_cast<int>(std::size(kListColumns)) + 1;
    if (f.before == 0) {
        out = "\xEF\xBB\xBF";  // so a spreadsheet reads the Chinese as UTF-8
        for (int i = 0; i < columns; ++i) {
            if (i) out += ',';
            out += i < columns - 1 ? kListColumns[i] : "outcome";
        }
        out += "\r\n";
    }
    const Where w = where_of(f, true);
    sql::Statement st(db->get(), select_list(w, f.limit));
    bind(st, w);
    int n = 0, rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        for (int i = 0; i < columns; ++i) {
            if (i) out += ',';
            append_csv_field(out, st.column_is_null(i) ? "" : utils::utf8_replace_invalid(st.column_text(i)));
        }
        out += "\r\n";
        f.before = st.column_int(0);
        ++n;
    }
    if (rc != SQLITE_DONE) return {"", st.error()};
    more = n == f.limit;
    return {std::move(out), std::nullopt};
}

}  // namespace journal
