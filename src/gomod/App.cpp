#include "gomod/App.h"

#include "web/error_log.h"
#include "web/file_server.h"
#include "web/form.h"
#include "web/page.h"

namespace gomod {

namespace {

// The gateway operations are not wired in yet: say so plainly rather than
// pretend a result.
void OperationNotAvailable(web::ResponseWriter& w, const char* operation) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(501);
    w.write(std::string("operation not available yet: ") + operation + "\n");
}

}  // namespace

void ShowPage(web::ResponseWriter& w, const char* page_file) {
    web::PageResult page = web::render_page(page_file);
    if (page.unsafe) {
        // A page that cannot be rendered safely leaves the answer empty.
        web::log_error(page.unsafe_reason);
        return;
    }
    if (!page.ok) {
        w.write("parse template error: " + page.error);
        return;
    }
    w.write(page.body);
}

void App::Index(web::ResponseWriter& w, web::Request& r) const {
    (void)web::parse_form(r);  // parsed as every request is; the page uses nothing of it
    ShowPage(w, "view/index.html");
}

void App::Order(web::ResponseWriter& w, web::Request& r) const {
    if (r.method == "GET") return ShowPage(w, "view/transferAccountOrder.html");
    OperationNotAvailable(w, "transfer order");
}

void App::Query(web::ResponseWriter& w, web::Request& r) const {
    if (r.method == "GET") return ShowPage(w, "view/transferAccountQuery.html");
    OperationNotAvailable(w, "transfer query");
}

void App::GenerateTransferVoucher(web::ResponseWriter& w, web::Request& r) const {
    if (r.method == "GET") return ShowPage(w, "view/generateTransferVoucher.html");
    OperationNotAvailable(w, "transfer voucher");
}

web::Router MakeRoutes(const App& app) {
    web::Router router;
    router.handle("/js/", [](web::ResponseWriter& w, web::Request& r) { return web::serve_files(w, r, "js", "/js/"); });
    router.handle("/", [&app](web::ResponseWriter& w, web::Request& r) { app.Index(w, r); });
    router.handle("/transferAccountOrder", [&app](web::ResponseWriter& w, web::Request& r) { app.Order(w, r); });
    router.handle("/transferAccountQuery", [&app](web::ResponseWriter& w, web::Request& r) { app.Query(w, r); });
    router.handle("/generateTransferVoucher",
                  [&app](web::ResponseWriter& w, web::Request& r) { app.GenerateTransferVoucher(w, r); });
    return router;
}

}  // namespace gomod
