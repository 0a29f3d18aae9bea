/*
 * Renders what the journal holds of payout runs, as JSON for the page and as CSV for the export.
 * Both forms pass each row through code_and_message, so they show the same code and message for
 * it. Stored JSON text is read through parsed_or, so one broken value does not fail the whole
 * answer. Rows are paged by file line: the last line of a full page is where the next one starts.
 * A failed journal read comes back as empty text with the error.
 */
#include "gomod/batch_results.h"

#include <algorithm>
#include <ctime>

#include <boost/json.hpp>

#include "batch/columns.h"
#include "gomod/history_writers.h"
#include "gomod/local_time.h"

namespace gomod {

namespace {

namespace json = boost::json;

// The error-code form of parse does not throw on bad syntax. The result can still be of another
// type than the fallback, so callers that need an object or array test for it.
json::value parsed_or(const std::string& text, const json::value& fallback) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    return ec ? fallback : v;
}

json::object run_object(const journal::RunFacts& f) {
    json::object o;
    o["id"] = f.id;
    o["created_at"] = f.created_at;
    o["updated_at"] = f.updated_at;
    o["state"] = f.state;
    o["paused_why"] = f.paused_why;
    o["merchant_id"] = f.merchant_id;
    o["partner_id"] = f.partner_id;
    o["file_name"] = f.file_name;
    o["encoding"] = f.encoding;
    o["row_count"] = f.row_count;
    o["columns"] = parsed_or(f.columns_json, json::array());
    o["totals"] = parsed_or(f.totals_json, json::array());
    o["settings"] = parsed_or(f.settings_json, json::object());
    return o;
}

// The code and message of a row's result: the settling query's code when it
// settled, else the answer's; the answer's error message, else why the row
// ended without one.
void code_and_message(const journal::RunRowView& v, std::string& code, std::string& message) {
    code = v.code;
    message.clear();
    // Text that does not open with "{" is a plain reason and is shown as it stands; the code then
    // stays as the journal gave it.
    if (!v.message.starts_with("{")) {
        message = v.message;  // the row's reason
        return;
    }
    const json::value answer = parsed_or(v.message, json::object());
    if (!answer.is_object()) return;
    // A member that is absent or not a string reads as "", so a numeric code in the answer is not
    // shown.
    auto text = [&](const char* name) -> std::string {
        const json::value* m = answer.as_object().if_contains(name);
        return m && m->is_string() ? std::string(m->as_string()) : "";
    };
    if (code.empty()) code = text("code");
    message = text("errorMsg");
    // The word "none" counts as no message: errorMsg "none" with cause "bad account" shows "bad
    // account", and "none" in both shows nothing.
    if (message.empty() || message == "none") message = text("cause");
    if (message == "none") message.clear();
}

json::object row_object(const journal::RunRowView& v) {
    json::object o;
    o["id"] = v.row.id;
    o["line"] = v.row.line;
    o["merchant_id"] = v.row.merchant_id;
    o["partner_id"] = v.row.partner_id;
    o["receiver_id"] = v.row.receiver_id;
    o["amount"] = v.row.amount;
    o["currency"] = v.row.currency;
    o["remark"] = v.row.remark;
    o["request_id"] = v.row.request_id;
    o["state"] = v.row.state;
    o["outcome"] = v.outcome;
    // A row without an operation carries null, so the page need not treat 0 as an id.
    if (v.operation_id > 0) o["operation_id"] = v.operation_id;
    else o["operation_id"] = nullptr;
    std::string code, message;
    code_and_message(v, code, message);
    o["gateway_order_id"] = v.gateway_order_id;
    o["code"] = code;
    o["message"] = message;
    o["time"] = v.ended_at;
    return o;
}

void append_csv_line(std::string& out, const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ",";
        out += csv_cell(cells[i]);
    }
    out += "\r\n";
}

std::vector<std::string> cells_of(const std::string& cells_json) {
    std::vector<std::string> out;
    const json::value v = parsed_or(cells_json, json::array());
    if (!v.is_array()) return out;
    // A cell that is not a string becomes an empty one instead of being skipped, which keeps later
    // cells under their own headers.
    for (const json::value& c : v.as_array()) out.push_back(c.is_string() ? std::string(c.as_string()) : "");
    return out;
}

}  // namespace

std::string csv_cell(std::string_view value) {
    std::string cell(value);
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =1,2 is written
    // as "'=1,2". A negative number such as -5 gets one too.
    if (!cell.empty() &&
        (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' || cell[0] == '\r'))
        cell.insert(0, "'");
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        // A quote inside a quoted cell is doubled: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

base::TextResult RunListJson(const std::string& path, const std::string& large_amount) {
    std::vector<journal::RunFacts> runs;
    if (auto err = journal::ReadRuns(path, runs)) return {"", err};
    json::array list;
    for (const auto& f : runs) list.push_back(run_object(f));
    json::object o;
    o["runs"] = std::move(list);
    o["large_amount"] = large_amount;
    return {json::serialize(o), std::nullopt};
}

base::TextResult RunJson(const std::string& path, std::int64_t run, const journal::RunRowFilter& f,
                         const std::optional<LiveRun>& live, bool& found) {
    base::Error err;
    std::optional<journal::RunFacts> facts = journal::ReadRunFacts(path, run, err);
    // Also false when the read itself failed, so the caller has to look at the error to tell that
    // from a run that does not exist.
    found = facts.has_value();
    if (!facts) return {"", err};
    journal::RunCounts counts;
    if (auto e = journal::ReadRunCounts(path, run, counts)) return {"", e};
    std::vector<journal::RunRowView> rows;
    if (auto e = journal::ReadRunRows(path, run, f, rows)) return {"", e};
    json::object o;
    o["run"] = run_object(*facts);
    json::object by_outcome;
    // Summed from the counts per outcome and not from the page, so the filter and limit given for
    // the rows do not change it.
    std::int64_t all = 0;
    for (const auto& c : counts.outcomes) {
        by_outcome[c.outcome] = c.rows;
        all += c.rows;
    }
    o["counts"] = std::move(by_outcome);
    o["rows_in_all"] = all;
    o["queued"] = counts.queued;
    o["unknown"] = counts.unknown;
    o["sending"] = counts.sending;
    json::array sent;
    for (const auto& [currency, amount] : counts.sent_amounts)
        sent.push_back(json::object{{"currency", currency}, {"amount", amount}});
    o["sent_amounts"] = std::move(sent);
    if (live) {
        json::object l;
        l["settling"] = live->settling;
        l["done"] = live->done;
        l["total"] = live->total;
        l["rate"] = live->rate;
        // The rate can be 0, as BatchRuns::Live reports for the first half second, and the guard
        // avoids dividing by it. With 60 of 300 done at 4 a second this gives 60 seconds.
        l["seconds_left"] = live->rate > 0 ? static_cast<double>(live->total - live->done) / live->rate : 0.0;
        l["stopping"] = live->stopping;
        o["live"] = std::move(l);
    } else {
        o["live"] = nullptr;
    }
    json::array page;
    for (const auto& v : rows) page.push_back(row_object(v));
    o["rows"] = std::move(page);
    // A full page is taken to have a successor. When the rows end exactly at the limit, the next
    // request returns an empty page whose own next is null.
    if (static_cast<int>(rows.size()) == f.limit && !rows.empty()) o["next"] = rows.back().row.line;
    else o["next"] = nullptr;
    return {json::serialize(o), std::nullopt};
}

// Call it again with the same filter while more is true; the pages joined in order make up one
// file.
base::TextResult RunCsvPage(const std::string& path, std::int64_t run, journal::RunRowFilter& f, bool& more) {
    std::string out;
    base::Error err;
    std::optional<journal::RunFacts> facts = journal::ReadRunFacts(path, run, err);
    if (!facts) return {"", err};
    // A short line of the file gets empty cells, so the results stay under their header.
    const std::vector<std::string> file_header = cells_of(facts->columns_json);
    const size_t columns = file_header.size();
    // A file without request ids had them made when the run was: they are
    // what the gateway knows each row by, so the results name them.
    const bool add_request_id = std::none_of(file_header.begin(), file_header.end(), [](const std::string& cell) {
        return batch::field_of_header(cell) == batch::Field::request_id;
    });
    // One offset, taken from the current time, serves both the header's label and all the times on
    // this page.
    const int zone = ZoneMinutes(std::time(nullptr));
    // Later pages must not repeat the header or the byte-order mark, since they are appended to
    // the first.
    if (f.after_line == 0) {
        std::vector<std::string> header = file_header;
        if (add_request_id) header.push_back(batch::bilingual_name(batch::Field::request_id));
        // These names stand in the order in which the row loop below pushes its cells; change both
        // together.
        for (const char* added : {"结果 outcome", "网关订单号 gatewayOrderId", "代码 code", "信息 message"})
            header.push_back(added);
        header.push_back("时间 time (" + ZoneText(zone) + ")");
        // Without the mark, spreadsheet programs may take the UTF-8 text for a local encoding and
        // garble the Chinese.
        out = "\xEF\xBB\xBF";
        append_csv_line(out, header);
    }
    std::vector<journal::RunRowView> rows;
    if (auto e = journal::ReadRunRows(path, run, f, rows)) return {"", e};
    for (const auto& v : rows) {
        std::vector<std::string> cells = cells_of(v.row.cells_json);
        // Only ever grows: under 5 columns a row of 3 cells gains two empty ones, while a row of 6
        // keeps all of its cells.
        cells.resize(std::max(cells.size(), columns));
        std::string code, message;
        code_and_message(v, code, message);
        if (add_request_id) cells.push_back(v.row.request_id);
        cells.push_back(OutcomeWords(v.outcome));
        cells.push_back(v.gateway_order_id);
        cells.push_back(code);
        cells.push_back(message);
        cells.push_back(LocalTimeText(v.ended_at, zone));
        append_csv_line(out, cells);
    }
    more = static_cast<int>(rows.size()) == f.limit;
    // An empty page leaves the position where it was, as there is no last row to read it from.
    if (!rows.empty()) f.after_line = rows.back().row.line;
    return {out, std::nullopt};
}

}  // namespace gomod
