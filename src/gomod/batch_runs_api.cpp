// The payout runs' JSON interface under "/batch/api/runs":
//   POST /batch/api/runs?merchantId=&partnerId=&fileName=&rows=&total=&drop=&ack=&again=
//        the file's bytes as the body: checked again, confirmed, created (201 {"id"});
//        409 with "earlier" when a run from the same file for the same merchant
//        may have paid already, unless again=1 sends it again as a new run
//   GET  /batch/api/runs                      the runs, newest first
//   GET  /batch/api/runs/ID?outcome=&after=&limit=   progress and a page of rows
//   POST /batch/api/runs/ID/start|pause|resume|cancel|settle
//   GET  /batch/api/runs/ID/export            the results as CSV
// The page follows a run by asking for it every second rather than by a
// stream of events: a poll works through every proxy, holds no connection
// per watcher between polls, and leaves the server's connection limits as
// they are; one read of the journal a second per watcher costs little.
#include "gomod/batch_runs_api.h"

#include <charconv>

#include "base/console.h"
#include "base/error_log.h"
#include "base/waits.h"
#include "gomod/batch_confirm.h"
#include "gomod/batch_results.h"
#include "gomod/batch_run.h"
#include "gomod/json_answer.h"
#include "gomod/local_time.h"
#include "gomod/request_guard.h"
#include "journal/journal.h"
#include "journal/runs.h"
#include "models/record_json.h"
#include "web/form.h"

namespace gomod {

namespace {

using boost::asio::awaitable;

// BatchRunsApi cuts this many characters off the path without comparing them, so it has to be
// routed for paths that begin with this prefix.
constexpr std::string_view kRuns = "/batch/api/runs";

// "error" joins both languages, or is the English alone when zh is empty, while "zh" and "en" are
// present either way. The texts go through append_json_string because journal messages can hold
// quotes.
void answer_error(web::ResponseWriter& w, int status, const std::string& zh, const std::string& en) {
    std::string body = "{\"error\":";
    models::append_json_string(body, zh.empty() ? en : zh + " · " + en);
    body += ",\"zh\":";
    models::append_json_string(body, zh);
    body += ",\"en\":";
    models::append_json_string(body, en);
    AnswerJson(w, status, body + "}");
}

// Reads a positive decimal that fills the whole text. "12x", "-3", "" and a number too large for
// 64 bits give 0, which the callers take as no id, no limit or no starting line.
std::int64_t number(std::string_view text) {
    std::int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && n > 0 ? n : 0;
}

// An absent parameter and an empty one both come back as "".
std::string query_value(const web::Form& form, const char* name) { return std::string(form.first(name).value_or("")); }

// The refusal of a file an earlier run came from: that run by its id, its
// time in local time with the zone named, and its state.
void answer_earlier(web::ResponseWriter& w, const journal::EarlierRun& e) {
    // The offset is the one in force when that run was made, not today's, so a run from across a
    // daylight-saving change shows its own local time. A time that cannot be read falls back to
    // the present offset.
    const int zone = ZoneMinutes(UtcSeconds(e.created_at).value_or(std::time(nullptr)));
    const std::string at = LocalTimeText(e.created_at, zone) + " " + ZoneText(zone);
    const std::string run = "#" + std::to_string(e.id);
    const std::string zh = "此文件已由批次 " + run + "（" + at + "，状态 " + e.state +
                           "）确认过，可能已经付款；未创建批次。如确要再次付款，请勾选“作为新批次再次发送此文件 · "
                           "send this file again as a new run”";
    const std::string en = "this file was confirmed before for this merchant as run " + run + " (" + at + ", " +
                           e.state +
                           ") and may have paid already: no run was made; to pay it again, confirm "
                           "\"send this file again as a new run\"";
    // Carries the same three fields as answer_error, so a page that knows just those still shows
    // the refusal. "earlier" comes last and stays open until the closing "}}" ends both objects.
    std::string body = "{\"error\":";
    models::append_json_string(body, zh + " · " + en);
    body += ",\"zh\":";
    models::append_json_string(body, zh);
    body += ",\"en\":";
    models::append_json_string(body, en);
    body += ",\"earlier\":{\"id\":" + std::to_string(e.id) + ",\"created_at\":";
    models::append_json_string(body, at);
    body += ",\"state\":";
    models::append_json_string(body, e.state);
    AnswerJson(w, 409, body + "}}");
}

// Checks go from cheap to costly: the body, the line lists, ConfirmRun on the file, then the
// journal. Each refusal returns at once, so the console line and the 201 are reached by a recorded
// run alone.
awaitable<void> create(web::ResponseWriter& w, const web::Request& r, const App& app) {
    // This comes before any parsing, because a file cut at a line end can look like a complete,
    // shorter one.
    if (!r.body_complete || r.body_cut_short) {
        answer_error(w, 400, "文件未完整到达，未创建批次", "the file did not arrive whole: no run was made");
        co_return;
    }
    // The parameters come from the query string, as the body is the file itself.
    web::Form form;
    web::parse_urlencoded(r.raw_query, form);
    Confirmation c;
    c.merchant_id = query_value(form, "merchantId");
    c.partner_id = query_value(form, "partnerId");
    c.file_name = query_value(form, "fileName");
    c.typed_rows = query_value(form, "rows");
    c.typed_total = query_value(form, "total");
    // Just the exact text "1" asks for a repeat. Leaving it out, or sending "true", keeps the
    // refusal of a file sent before.
    c.send_again = query_value(form, "again") == "1";
    if (!ReadLines(query_value(form, "drop"), c.dropped) || !ReadLines(query_value(form, "ack"), c.acknowledged)) {
        answer_error(w, 400, "行号无法读取", "drop and ack are lists of line numbers");
        co_return;
    }
    const std::string path = app.services.journal->path();
    // Runs on the pool so that the event loop stays free while the file is checked. Capturing by
    // reference works because this coroutine is suspended, with its locals alive, until the lambda
    // has returned.
    Confirmed confirmed = co_await base::on_cpu_pool([&] { return ConfirmRun(app.settings, path, r.body, c); });
    if (confirmed.status != 0) {
        answer_error(w, confirmed.status, confirmed.why_zh, confirmed.why_en);
        co_return;
    }
    // Durable, run and rows together, before anything of it can be sent.
    journal::RunCreated made = co_await journal::CreateRun(*app.services.journal, std::move(confirmed.run));
    // The three refusals (err, earlier, taken_line) are ruled out before made.id is used.
    if (made.err) {
        base::log_error("journal: a payout run could not be written: " + *made.err);
        answer_error(w, 503, "日志无法记录此批次，未创建", "the journal could not record the run: " + *made.err);
        co_return;
    }
    if (made.earlier) {
        answer_earlier(w, *made.earlier);
        co_return;
    }
    if (made.taken_line > 0) {
        answer_error(w, 409, "请求流水号已在日志中，未创建批次",
                     "line " + std::to_string(made.taken_line) + ": the request id " + made.taken_request_id +
                         " is already in the journal: no run was made");
        co_return;
    }
    // Nothing is sent at this point: the run waits for its own POST to ID/start.
    base::console_line("批量创建：", "批次 " + std::to_string(made.id) + " · run " + std::to_string(made.id));
    AnswerJson(w, 201, "{\"id\":" + std::to_string(made.id) + "}");
}

awaitable<void> read_run(web::ResponseWriter& w, const web::Request& r, const App& app, std::int64_t id) {
    web::Form form;
    web::parse_urlencoded(r.raw_query, form);
    journal::RunRowFilter f;
    f.outcome = query_value(form, "outcome");
    f.after_line = static_cast<int>(number(query_value(form, "after")));
    const std::int64_t limit = number(query_value(form, "limit"));
    // A limit from 1 to 500 is kept. Anything else becomes 100 and is not clamped, so limit=501
    // gives 100 rows, not 500.
    f.limit = limit > 0 && limit <= 500 ? static_cast<int>(limit) : 100;
    const std::string path = app.services.journal->path();
    // Taken here as a copy, before the pool thread starts, so RunJson does not touch BatchRuns. It
    // is empty when the run is not at work in this console, and the journal alone then tells its
    // state.
    const std::optional<LiveRun> live = app.runs->Live(id);
    bool found = false;
    base::TextResult run = co_await base::on_cpu_pool([&] { return RunJson(path, id, f, live, found); });
    // The opening words "no run" in the error text select 404 over 500, so rewording that message
    // in the journal reader changes the status answered here.
    if (!found) answer_error(w, run.err && run.err->starts_with("no run") ? 404 : 500, "", run.err.value_or("no run"));
    else if (run.err) answer_error(w, 500, "", "the journal could not be read: " + *run.err);
    else AnswerJson(w, 200, run.value);
}

// The same filter f and flag more are handed to each RunCsvPage call, and more decides whether
// another page follows.
awaitable<void> export_run(web::ResponseWriter& w, const App& app, std::int64_t id) {
    const std::string path = app.services.journal->path();
    journal::RunRowFilter f;
    f.limit = 500;
    bool more = true;
    // The first page is read before any header is set, so an unknown run or a failed read can
    // still be answered as a JSON error.
    base::TextResult page = co_await base::on_cpu_pool([&] { return RunCsvPage(path, id, f, more); });
    if (page.err) {
        answer_error(w, page.err->starts_with("no run") ? 404 : 500, "", *page.err);
        co_return;
    }
    w.header().set("Content-Type", "text/csv; charset=utf-8");
    w.header().set("Content-Disposition", "attachment; filename=\"run-" + std::to_string(id) + "-results.csv\"");
    w.header().set("Cache-Control", "no-store");
    w.write(page.value);
    // Page by page: a large export never sits in memory whole.
    while (more) {
        // Waits for the earlier page to go out before the next is read, which keeps a slow client
        // from piling pages up in memory. When the client is gone, the journal is read no further.
        co_await w.drain();
        if (w.failed()) co_return;
        page = co_await base::on_cpu_pool([&] { return RunCsvPage(path, id, f, more); });
        if (page.err) {
            // Once part of the file has reached the client, its 200 cannot be taken back, so the
            // failure is logged whether or not the answer can still be replaced.
            base::log_error("run export failed: " + *page.err);
            w.replace_unstarted(500, "500 Internal Server Error: the journal could not be read\n");
            co_return;
        }
        w.write(page.value);
    }
}

// Collects a refusal from whichever branch ran and answers it in one place at the end; status 0
// means the action was taken.
awaitable<void> act(web::ResponseWriter& w, const App& app, std::int64_t id, std::string_view action) {
    BatchRuns& runs = *app.runs;
    BatchRuns::Refusal refused;
    // Both words make the same call: whether it starts or resumes the run depends on the state the
    // run is in.
    if (action == "start" || action == "resume") {
        refused = co_await runs.Send(app.settings, app.services, id);
    } else if (action == "settle") {
        refused = co_await runs.Settle(app.settings, app.services, id);
    } else if (action == "pause") {
        // Pausing has no journal fallback as cancel has: a run that is not at work here sends
        // nothing, so there is nothing to hold back.
        if (!runs.Stop(id, false)) refused = {409, "run " + std::to_string(id) + " is not being sent"};
    } else if (action == "cancel") {
        // The run at work is asked first, because its rows in flight must end before the rest are
        // cancelled. Just when Stop finds none is the journal changed directly, and then from one
        // of the listed states; a run in another state answers 409.
        if (!runs.Stop(id, true)) {
            const std::vector<std::string> from = {"ready", "paused", "interrupted", "unsettled"};
            journal::StateChange change = co_await journal::CancelRun(*app.services.journal, id, from);
            if (change.err) refused = {500, "the journal: " + *change.err};
            else if (!change.changed) refused = {409, "run " + std::to_string(id) + " cannot be cancelled now"};
        }
    } else {
        answer_error(w, 404, "", "not found");
        co_return;
    }
    if (refused.status != 0) {
        answer_error(w, refused.status, "", refused.why);
        co_return;
    }
    // 202 and not 200, since the work goes on after this answer and the page learns the result by
    // polling. The action needs no JSON escaping, as only the five words matched above get this
    // far.
    AnswerJson(w, 202, "{\"id\":" + std::to_string(id) + ",\"done\":\"" + std::string(action) + "\"}");
}

}  // namespace

awaitable<void> BatchRunsApi(web::ResponseWriter& w, const web::Request& r, const App& app) {
    // A true result means the refusal has been written already, so nothing more may be answered.
    if (RefuseIfNotAllowed(w, r, app.settings, "run")) co_return;
    // The handlers below dereference the journal without a check of their own and rely on this
    // one.
    if (app.services.journal == nullptr) {
        answer_error(w, 503, "", "this console keeps no journal");
        co_return;
    }
    const bool reading = r.method == "GET" || r.method == "HEAD";
    // rest, and the action cut from it, are views into r.path, so r must stay alive until the
    // awaited handler ends.
    std::string_view rest = std::string_view(r.path).substr(kRuns.size());
    if (rest.empty() || rest == "/") {
        if (r.method == "POST") co_await create(w, r, app);
        else if (reading) {
            const std::string path = app.services.journal->path();
            base::TextResult list = co_await base::on_cpu_pool(
                [&] { return RunListJson(path, app.settings.large_amount.value_or(kDefaultLargeAmount)); });
            if (list.err) answer_error(w, 500, "", "the journal could not be read: " + *list.err);
            else AnswerJson(w, 200, list.value);
        } else answer_error(w, 405, "", "GET lists the runs, POST makes one");
        co_return;
    }
    // For "/batch/api/runs/7/pause", rest is "/7/pause" here and "7/pause" after this line, giving
    // id 7 and action "pause". "/7" and "/7/" both leave the action empty, which reads the run.
    rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::int64_t id = number(rest.substr(0, slash));
    const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (id == 0) {
        answer_error(w, 404, "", "not found");
        co_return;
    }
    if (action.empty() || action == "export") {
        if (!reading) answer_error(w, 405, "", "only GET reads a run");
        else if (action.empty()) co_await read_run(w, r, app, id);
        else co_await export_run(w, app, id);
        co_return;
    }
    // Keeps a plain GET from changing a run. The method is judged before the action's name, so a
    // GET of an unknown action gets 405, and a POST of it gets 404 from act.
    if (r.method != "POST") {
        answer_error(w, 405, "", "a run is started, paused, resumed, cancelled or settled with POST");
        co_return;
    }
    co_await act(w, app, id, action);
}

}  // namespace gomod
