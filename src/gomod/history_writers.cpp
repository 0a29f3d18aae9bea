#include "gomod/history_writers.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/utf8.h"
#include "models/record_json.h"
#include "utils/base64_text.h"
#include "web/form.h"

namespace gomod {

namespace {

// A whole number as stored (0 for a text that is none, as SQLite reads it).
std::string whole_number(const std::string& text) {
    long long n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return std::to_string(n);
}

void append_value(std::string& out, const std::optional<std::string>& value, bool integer) {
    if (!value) out += "null";
    else if (integer) out += whole_number(*value);
    else models::append_json_string(out, base::utf8_replace_invalid(*value));
}

// One row as a JSON object of its columns; a raw answer also as Base64.
void append_row(std::string& out, const journal::Rows& rows, size_t r, bool with_base64) {
    out += '{';
    for (size_t i = 0; i < rows.columns.size(); ++i) {
        if (i) out += ',';
        models::append_json_string(out, rows.columns[i]);
        out += ':';
        const std::optional<std::string>& value = rows.values[r][i];
        append_value(out, value, rows.integer[i]);
        if (with_base64 && rows.columns[i] == "raw_answer") {
            out += ",\"raw_answer_base64\":";
            if (value) models::append_json_string(out, utils::Base64Text(*value));
            else out += "null";
        }
    }
    out += '}';
}

// The outcomes a filter may name, as the page offers them.
std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (journal::State s : journal::kUnansweredStates) out.emplace_back(journal::to_string(s));
    for (const char* v : journal::kAnsweredVerdicts) out.emplace_back(v);
    for (const char* v : journal::kSettledOutcomes)
        if (std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
    return out;
}

void append_list(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        models::append_json_string(out, texts[i]);
    }
    out += ']';
}

}  // namespace

journal::Filter ParseFilter(std::string_view query, base::Error& err) {
    journal::Filter f;
    web::Form form;
    web::parse_urlencoded(query, form);
    auto text = [&](const char* name) { return std::string(form.first(name).value_or("")); };
    f.kind = text("kind");
    f.outcome = text("outcome");
    f.request_id = text("request");
    f.day = text("day");
    f.desk = text("desk");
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
    const std::vector<std::string> known = outcomes();
    if (!f.outcome.empty() && std::find(known.begin(), known.end(), f.outcome) == known.end()) {
        std::string list;
        for (const std::string& o : known) list += (list.empty() ? "" : ", ") + o;
        err = "outcome must be one of " + list;
    }
    return f;
}

base::TextResult ListJson(const std::string& path, const journal::Filter& f) {
    journal::Rows rows;
    if (base::Error err = journal::ReadPage(path, f, f.limit + 1, rows)) return {"", err};
    const bool more = rows.values.size() > static_cast<size_t>(f.limit);
    if (more) rows.values.resize(static_cast<size_t>(f.limit));
    std::int64_t total = 0;
    if (base::Error err = journal::CountRows(path, f, total)) return {"", err};
    std::string out = "{\"rows\":[";
    for (size_t r = 0; r < rows.values.size(); ++r) {
        if (r) out += ',';
        append_row(out, rows, r, false);
    }
    out += "],\"next\":" + (more ? whole_number(*rows.values.back()[0]) : std::string("null"));
    const bool capped = total > journal::kMostCounted;
    out += ",\"total\":" + std::to_string(capped ? journal::kMostCounted : total);
    out += std::string(",\"total_capped\":") + (capped ? "true" : "false") + "}";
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

base::TextResult DayTotalsJson(const std::string& path, const std::string& day) {
    std::vector<journal::DayAmounts> groups;
    if (base::Error err = journal::ReadDayAmounts(path, day, groups)) return {"", err};
    std::string out = "{\"day\":";
    models::append_json_string(out, day);
    out += ",\"totals\":[";
    bool first = true;
    for (const journal::DayAmounts& g : groups) {
        int skipped = 0;
        const std::string sum = SumAmounts(g.amounts, skipped);
        if (!first) out += ',';
        first = false;
        out += "{\"currency\":";
        models::append_json_string(out, g.currency);
        out += ",\"outcome\":";
        models::append_json_string(out, g.outcome);
        out += ",\"count\":" + std::to_string(g.amounts.size()) + ",\"amount\":";
        models::append_json_string(out, sum);
        out += ",\"not_summed\":" + std::to_string(skipped) + "}";
    }
    out += "]}";
    return {std::move(out), std::nullopt};
}

base::TextResult DesksJson(const std::string& path) {
    std::vector<std::string> desks;
    if (base::Error err = journal::ReadDesks(path, desks)) return {"", err};
    for (std::string& d : desks) d = base::utf8_replace_invalid(d);
    std::string out = "{\"desks\":";
    append_list(out, desks);
    return {out + "}", std::nullopt};
}

base::TextResult RowJson(const std::string& path, std::int64_t id, bool& found) {
    found = false;
    journal::Rows rows;
    if (base::Error err = journal::ReadRow(path, id, rows)) return {"", err};
    if (rows.values.empty()) return {"", std::string("no such row")};
    found = true;
    std::string out;
    append_row(out, rows, 0, true);
    return {std::move(out), std::nullopt};
}

std::string VocabularyJson() {
    std::vector<std::string> states, reasons;
    for (journal::State s : journal::kStates) states.emplace_back(journal::to_string(s));
    for (journal::Reason r : journal::kReasons) reasons.emplace_back(journal::to_string(r));
    std::string out = "{\"outcomes\":";
    append_list(out, outcomes());
    out += ",\"states\":";
    append_list(out, states);
    out += ",\"reasons\":";
    append_list(out, reasons);
    return out + "}";
}

}  // namespace gomod
