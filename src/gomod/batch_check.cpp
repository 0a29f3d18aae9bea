#include "gomod/batch_check.h"

#include <string_view>

#include "base/waits.h"
#include "batch/columns.h"
#include "gomod/json_answer.h"
#include "gomod/request_guard.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "models/record_json.h"
#include "web/form.h"

namespace gomod {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kApi = "/batch/api/";

void member(std::string& out, std::string_view name, std::string_view value) {
    if (out.back() != '{') out += ',';
    models::append_json_string(out, name);
    out += ':';
    models::append_json_string(out, value);
}

void member_number(std::string& out, std::string_view name, std::size_t value) {
    if (out.back() != '{') out += ',';
    models::append_json_string(out, name);
    out += ':' + std::to_string(value);
}

std::string row_json(const batch::Row& row) {
    std::string out = "{";
    member_number(out, "line", static_cast<std::size_t>(row.line));
    member(out, "merchantId", row.merchant_id);
    member(out, "partnerId", row.partner_id);
    member(out, "receiverId", row.receiver_id);
    member(out, "amount", row.amount);
    member(out, "currency", row.currency);
    member(out, "remark", row.remark);
    member(out, "requestId", row.request_id);
    return out + "}";
}

std::string finding_json(const batch::Finding& f) {
    std::string out = "{";
    member_number(out, "line", static_cast<std::size_t>(f.line));
    member(out, "column", f.column);
    member(out, "code", f.code);
    out += std::string(",\"warning\":") + (f.warning ? "true" : "false");
    member(out, "zh", f.zh);
    member(out, "en", f.en);
    return out + "}";
}

std::string refusal_json(const std::string& code, const std::string& zh, const std::string& en) {
    std::string out = "{\"refusal\":{";
    member(out, "code", code);
    member(out, "zh", zh);
    member(out, "en", en);
    out += "},\"bounds\":{";
    member_number(out, "rows", batch::kMaxRows);
    member_number(out, "bytes", batch::kMaxBytes);
    return out + "}}";
}

}  // namespace

std::string CheckedJson(const batch::Checked& c) {
    if (c.refusal) return refusal_json(c.refusal_code, c.refusal_zh, c.refusal_en);
    std::string out = "{\"refusal\":null";
    member(out, "encoding", c.encoding);
    out += ",\"columns\":[";
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
        if (i > 0) out += ',';
        models::append_json_string(out, c.columns[i]);
    }
    out += ']';
    member_number(out, "headerLine", static_cast<std::size_t>(c.header_line));
    member_number(out, "rowCount", c.rows.size());
    out += ",\"totals\":[";
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
        const batch::CurrencyTotal& t = c.totals[i];
        std::string total = "{";
        member(total, "currency", t.currency);
        member(total, "total", t.total);
        member_number(total, "rows", t.rows);
        member(total, "capital", t.capital);
        out += (i > 0 ? "," : "") + total + "}";
    }
    out += ']';
    if (c.largest_amount.empty()) {
        out += ",\"largest\":null";
    } else {
        std::string largest = "{";
        member(largest, "amount", c.largest_amount);
        member(largest, "currency", c.largest_currency);
        member_number(largest, "line", static_cast<std::size_t>(c.largest_line));
        out += ",\"largest\":" + largest + "}";
    }
    out += ",\"rows\":[";
    for (std::size_t i = 0; i < c.rows.size() && i < kPreviewRows; ++i) out += (i > 0 ? "," : "") + row_json(c.rows[i]);
    out += "],\"findings\":[";
    std::size_t warnings = 0;
    for (const batch::Finding& f : c.findings) warnings += f.warning ? 1 : 0;
    for (std::size_t i = 0; i < c.findings.size() && i < kMaxFindingsShown; ++i)
        out += (i > 0 ? "," : "") + finding_json(c.findings[i]);
    out += ']';
    member_number(out, "findingsMore",
                  c.findings.size() > kMaxFindingsShown ? c.findings.size() - kMaxFindingsShown : 0);
    member_number(out, "errorCount", c.findings.size() - warnings);
    member_number(out, "warningCount", warnings);
    const auto line_list = [&](std::string_view name, const std::vector<int>& lines) {
        out += ',';
        models::append_json_string(out, name);
        out += ":[";
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(lines[i]);
        out += ']';
    };
    line_list("errorLines", batch::LinesInError(c));
    line_list("warningLines", batch::LinesWarned(c));
    return out + "}";
}

std::string TemplateCsv() {
    std::string out = "\xEF\xBB\xBF";
    for (const batch::FieldName& n : batch::kFieldNames)
        out += (out.size() > 3 ? "," : "") + batch::bilingual_name(n.field);
    return out + "\r\n";
}

awaitable<void> BatchApi(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                         const Services& services) {
    if (RefuseIfNotAllowed(w, r, settings, "batch check")) co_return;
    const std::string_view path = r.path;
    const std::string_view what = path.starts_with(kApi) ? path.substr(kApi.size()) : std::string_view();
    if (what == "template") {
        if (r.method != "GET" && r.method != "HEAD") {
            AnswerJsonError(w, 405, "only GET reads the template");
            co_return;
        }
        w.header().set("Content-Type", "text/csv; charset=utf-8");
        w.header().set("Content-Disposition", "attachment; filename=\"batch-template.csv\"");
        w.header().set("Cache-Control", "no-store");
        w.write(TemplateCsv());
        co_return;
    }
    if (what != "check") {
        AnswerJsonError(w, 404, "not found");
        co_return;
    }
    if (r.method != "POST") {
        AnswerJsonError(w, 405, "a file is checked with POST, its bytes as the body");
        co_return;
    }
    if (services.journal == nullptr) {
        AnswerJsonError(w, 503, "this console keeps no journal, so no file's request ids can be checked against it");
        co_return;
    }
    if (r.body_cut_short) {
        AnswerJsonError(w, 400, "the file did not arrive whole");
        co_return;
    }
    if (!r.body_complete) {
        // Larger than the reader keeps, so larger than the file's bound.
        AnswerJson(w, 413, refusal_json("too_large", "文件超过 5 MiB 的上限", "the file is over the 5 MiB bound"));
        co_return;
    }
    web::Form form;
    web::parse_urlencoded(r.raw_query, form);
    batch::RunDefaults run;
    run.merchant_id = std::string(form.first("merchantId").value_or(""));
    run.partner_id = std::string(form.first("partnerId").value_or(""));
    const std::string file = services.journal->path();
    base::Error unread;
    const std::string body = co_await base::on_cpu_pool([&] {
        journal::OrderLookup lookup(file);
        const batch::Checked checked =
            batch::CheckFile(r.body, run, [&](const std::string& merchant_id, const std::string& request_id) {
                return lookup.holds(merchant_id, request_id);
            });
        unread = lookup.error();
        return CheckedJson(checked);
    });
    // Without the journal's word no request id can be called new.
    if (unread) {
        AnswerJsonError(w, 500, "the journal could not be read: " + *unread);
        co_return;
    }
    AnswerJson(w, body.starts_with("{\"refusal\":null") ? 200 : 422, body);
}

}  // namespace gomod
