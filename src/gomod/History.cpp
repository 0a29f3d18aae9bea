#include "gomod/History.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "base/error_log.h"
#include "base/waits.h"
#include "gomod/Operation.h"
#include "gomod/history_writers.h"
#include "gomod/json_answer.h"
#include "gomod/request_guard.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "models/PayQuery.h"
#include "models/record_json.h"
#include "web/form.h"

namespace gomod {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kApi = "/history/api/";

// A read of the journal as the answer: its JSON, or 500 naming why it failed.
void answer_read(web::ResponseWriter& w, const base::TextResult& read) {
    if (read.err) AnswerJsonError(w, 500, "the journal could not be read: " + *read.err);
    else AnswerJson(w, 200, read.value);
}

std::int64_t row_id(std::string_view text) {
    std::int64_t id = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), id);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && id > 0 ? id : 0;
}

}  // namespace

awaitable<void> HistoryApi(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                           const Services& services) {
    if (RefuseIfNotAllowed(w, r, settings, "history")) co_return;
    const std::string_view path = r.path;
    if (!path.starts_with(kApi)) {
        AnswerJsonError(w, 404, "not found");
        co_return;
    }
    const bool reading = r.method == "GET" || r.method == "HEAD";
    const std::string_view what = path.substr(kApi.size());
    if (what == "vocabulary") {
        // The texts the journal gives its rows, so the page repeats none of them.
        if (reading) AnswerJson(w, 200, VocabularyJson());
        else AnswerJsonError(w, 405, "only GET reads the history");
        co_return;
    }
    if (services.journal == nullptr) {
        AnswerJsonError(w, 503, "this console keeps no journal");
        co_return;
    }
    const std::string file = services.journal->path();
    if (what == "operations" || what == "export.csv") {
        if (!reading) {
            AnswerJsonError(w, 405, "only GET reads the history");
            co_return;
        }
        base::Error bad;
        journal::Filter filter = ParseFilter(r.raw_query, bad);
        if (bad) {
            AnswerJsonError(w, 400, *bad);
            co_return;
        }
        if (what == "operations") {
            answer_read(w, co_await base::on_cpu_pool([&] { return ListJson(file, filter); }));
            co_return;
        }
        w.header().set("Content-Type", "text/csv; charset=utf-8");
        w.header().set("Content-Disposition", "attachment; filename=\"history.csv\"");
        w.header().set("Cache-Control", "no-store");
        // Page by page: a large export never sits in memory whole.
        filter.before = 0;
        filter.limit = 500;
        for (bool more = true; more;) {
            base::TextResult page = co_await base::on_cpu_pool([&] { return CsvPage(file, filter, more); });
            if (page.err) {
                // The header has gone or not: either way the export ends here, and the log says why.
                base::log_error("history export failed: " + *page.err);
                w.replace_unstarted(500, "500 Internal Server Error: the journal could not be read\n");
                co_return;
            }
            w.write(page.value);
            co_await w.drain();
            if (w.failed()) co_return;
        }
        co_return;
    }
    if (what == "desks") {
        if (reading) answer_read(w, co_await base::on_cpu_pool([&] { return DesksJson(file); }));
        else AnswerJsonError(w, 405, "only GET reads the history");
        co_return;
    }
    if (what == "totals") {
        web::Form form;
        web::parse_urlencoded(r.raw_query, form);
        std::string day(form.first("day").value_or(""));
        if (day.empty()) day = journal::local_day_now();
        answer_read(w, co_await base::on_cpu_pool([&] { return DayTotalsJson(file, day); }));
        co_return;
    }
    if (what.starts_with("operations/")) {
        std::string_view rest = what.substr(std::string_view("operations/").size());
        const bool query_now = rest.ends_with("/query");
        if (query_now) rest.remove_suffix(std::string_view("/query").size());
        const std::int64_t id = row_id(rest);
        if (id == 0) {
            AnswerJsonError(w, 404, "not found");
            co_return;
        }
        if (!query_now) {
            bool found = false;
            base::TextResult row = co_await base::on_cpu_pool([&] { return RowJson(file, id, found); });
            if (!found) {
                AnswerJsonError(w, row.err && *row.err == "no such row" ? 404 : 500,
                                row.err ? *row.err : std::string("no such row"));
                co_return;
            }
            AnswerJson(w, 200, row.value);
            co_return;
        }
        if (r.method != "POST") {
            AnswerJsonError(w, 405, "a query is started with POST");
            co_return;
        }
        base::Error err;
        std::optional<journal::OrderIds> order =
            co_await base::on_cpu_pool([&] { return journal::OrderOfRow(file, id, err); });
        if (!order) {
            AnswerJsonError(w, 404, *err);
            co_return;
        }
        // Only an outcome nobody knows is settled, and only once; the journal checks again when it settles.
        const std::string row = "row " + std::to_string(id);
        if (order->state != "unknown") {
            AnswerJsonError(w, 409,
                            row + " is " + order->state + ": only an order whose outcome is unknown can be settled");
            co_return;
        }
        if (!order->settled_by.empty()) {
            AnswerJsonError(w, 409, row + " was settled already, by query #" + order->settled_by);
            co_return;
        }
        // The query operation itself, for the order's ids, linked to its row.
        models::PayQuery query;
        query.MerchantId = order->merchant_id;
        query.RequestId = order->request_id;
        query.PartnerId = order->partner_id;
        co_await RunOperation(w, settings, services, std::move(query), "/transferAccount/query", id);
        co_return;
    }
    AnswerJsonError(w, 404, "not found");
}

}  // namespace gomod
