#include "gomod/App.h"

#include "base/error_log.h"
#include "gomod/History.h"
#include "gomod/Operation.h"
#include "gomod/batch_check.h"
#include "gomod/batch_runs_api.h"
#include "gomod/request_guard.h"
#include "gomod/status_page.h"
#include "journal/journal.h"
#include "web/file_server.h"
#include "web/form.h"
#include "web/page.h"

namespace gomod {

namespace {

// GET (and HEAD, which must never move money) shows the page; OPTIONS says
// what the route takes; every other method runs the operation, unless the
// request may not start one. True when the operation is to run.
bool RunsOperation(web::ResponseWriter& w, const web::Request& r, const App& app, const char* page_file) {
    if (r.method == "GET" || r.method == "HEAD") {
        ShowPage(w, page_file);
        return false;
    }
    if (r.method == "OPTIONS") {
        w.header().set("Allow", "GET, POST");
        w.write_header(204);
        return false;
    }
    return !RefuseIfNotAllowed(w, r, app.settings, "operation");
}

// A body that did not arrive whole (the client stopped sending it, or its
// chunks were malformed) says nothing reliable: no operation runs, the
// answer is a 400 and the journal records it as not sent. True when refused.
boost::asio::awaitable<bool> RefuseCutShortBody(web::ResponseWriter& w, const web::Request& r, const App& app,
                                                const char* kind) {
    if (!r.body_cut_short) co_return false;
    base::log_error(std::string(kind) + " refused for " + r.remote_addr + ": its body did not arrive whole (" +
                    r.method + " " + r.target + ")");
    if (journal::Journal* journal = app.services.journal) {
        const web::Form form = web::parse_form(r);
        auto value = [&](const char* name) { return std::string(form.first(name).value_or("")); };
        journal::Entry entry;
        entry.kind = kind;
        entry.merchant_id = value("merchantId");
        entry.partner_id = value("partnerId");
        entry.request_id = value("requestId");
        journal::Ending end;
        end.state = journal::State::not_sent;
        end.verdict = "refused";
        end.reason = journal::Reason::body_cut_short;
        journal::Begun row = co_await journal->Record(entry, end);
        if (row.err) base::log_error("journal: a refused " + entry.kind + " could not be recorded: " + *row.err);
        else w.header().set(kJournalRowHeader, std::to_string(row.id));
    }
    w.header().set(kJournalReasonHeader, std::string(journal::to_string(journal::Reason::body_cut_short)));
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(400);
    w.write("400 Bad Request: the form did not arrive whole, so nothing was sent to the gateway\n");
    co_return true;
}

}  // namespace

void SetSecurityHeaders(web::ResponseWriter& w) {
    web::Fields& h = w.header();
    h.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "same-origin");
    h.set("X-Content-Type-Options", "nosniff");
}

void ShowPage(web::ResponseWriter& w, const char* page_file) {
    web::PageResult page = web::render_page(page_file);
    if (page.unsafe) {
        // A page that cannot be rendered safely leaves the answer empty.
        base::log_error(page.unsafe_reason);
        return;
    }
    if (!page.ok) {
        w.write("parse template error: " + page.error);
        return;
    }
    // Kept bytes leave by reference, with no copy for each connection.
    if (page.bytes) w.write_shared(page.bytes, page.body);
    else w.write(page.body);
}

void App::Index(web::ResponseWriter& w, const web::Request& r) const {
    (void)web::parse_form(r);  // parsed as every request is; the page uses nothing of it
    ShowPage(w, "view/index.html");
}

boost::asio::awaitable<void> App::Order(web::ResponseWriter& w, const web::Request& r) const {
    if (!RunsOperation(w, r, *this, "view/transferAccountOrder.html")) co_return;
    if (co_await RefuseCutShortBody(w, r, *this, "order")) co_return;
    CountedOperation counted(*status);
    co_await OrderRequest(w, r, settings, services);
}

boost::asio::awaitable<void> App::Query(web::ResponseWriter& w, const web::Request& r) const {
    if (!RunsOperation(w, r, *this, "view/transferAccountQuery.html")) co_return;
    if (co_await RefuseCutShortBody(w, r, *this, "query")) co_return;
    CountedOperation counted(*status);
    co_await QueryRequest(w, r, settings, services);
}

boost::asio::awaitable<void> App::GenerateTransferVoucher(web::ResponseWriter& w, const web::Request& r) const {
    if (!RunsOperation(w, r, *this, "view/generateTransferVoucher.html")) co_return;
    if (co_await RefuseCutShortBody(w, r, *this, "voucher")) co_return;
    CountedOperation counted(*status);
    co_await GenerateTransferVoucherRequest(w, r, settings, services);
}

web::Router MakeRoutes(const App& app) {
    web::Router router;
    router.handle("/js/", [](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        return web::serve_files(w, r, "js", "/js/");
    });
    router.handle("/", [&app](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        app.Index(w, r);
    });
    router.handle("/transferAccountOrder", [&app](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        return app.Order(w, r);
    });
    router.handle("/transferAccountQuery", [&app](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        return app.Query(w, r);
    });
    router.handle("/generateTransferVoucher", [&app](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        return app.GenerateTransferVoucher(w, r);
    });
    AddStatusRoutes(router, app);
    // The history: its page, and the journal's JSON interface under its path
    // (unlike every other unregistered path, these do not give the index).
    router.handle("/history", [](web::ResponseWriter& w, const web::Request&) {
        SetSecurityHeaders(w);
        ShowPage(w, "view/history.html");
    });
    router.handle("/history/", [&app](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        return HistoryApi(w, r, app.settings, app.services);
    });
    // Payout runs: the page, and the file's check and template under its path.
    router.handle("/batch", [](web::ResponseWriter& w, const web::Request&) {
        SetSecurityHeaders(w);
        ShowPage(w, "view/batch.html");
    });
    router.handle("/batch/", [&app](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        return BatchApi(w, r, app.settings, app.services);
    });
    // The payout runs' interface.
    for (const char* runs : {"/batch/api/runs", "/batch/api/runs/"})
        router.handle(runs, [&app](web::ResponseWriter& w, const web::Request& r) {
            SetSecurityHeaders(w);
            return BatchRunsApi(w, r, app);
        });
    return router;
}

}  // namespace gomod
