#include "gomod/status_page.h"

#include <ctime>
#include <filesystem>

#include <boost/json.hpp>

#include "base/error_log.h"
#include "base/journal_name.h"
#include "base/waits.h"
#include "gomod/build_info.h"
#include "gomod/local_time.h"
#include "gomod/request_guard.h"
#include "gomod/setup_check.h"
#include "journal/journal.h"
#include "platform/platform.h"

namespace gomod {

namespace json = boost::json;

namespace {

std::string workingDirectory() {
    std::error_code ec;
    const std::u8string text = std::filesystem::current_path(ec).generic_u8string();
    return ec ? "" : std::string(text.begin(), text.end());
}

json::object settingsJson(const Settings& s) {
    json::object o;
    o["gateway_url"] = ShownGatewayUrl(s.gateway_url);
    o["ca_file"] = s.ca_file;
    o["keystore_password"] = s.keystore_password.empty() ? "not set" : "set";  // never the value
    o["allow_remote"] = s.allow_remote;
    // TRANSFER_CONSOLE_JOURNAL, or journal.db in the working directory; never a password in it.
    o["journal"] = base::shown_journal(s.journal_path);
    o["desk"] = s.desk;                               // TRANSFER_CONSOLE_DESK, or the machine's and user's names
    o["large_amount"] = s.large_amount.value_or("");  // TRANSFER_CONSOLE_LARGE_AMOUNT, read by the order page
    return o;
}

json::object checkJson(const CheckRun& run) {
    json::object o;
    json::array findings;
    for (const Finding& f : run.findings)
        findings.push_back(json::object{{"step", f.step}, {"level", LevelName(f.level)}, {"text", f.text}});
    o["findings"] = std::move(findings);
    o["ran_at"] = run.ran_at;
    // The console's zone, so a page elsewhere reads ran_at's local time right.
    o["zone_minutes"] = ZoneMinutes(std::time(nullptr));
    o["complete"] = run.complete;
    o["summary"] = SummaryLine(run.findings);
    return o;
}

json::object buildJson() {
    const BuildInfo& b = ProgramBuild();
    return json::object{{"version", b.version}, {"commit", b.commit},   {"compiler", b.compiler},
                        {"openssl", b.openssl}, {"libcurl", b.libcurl}, {"nghttp2", b.nghttp2}};
}

void answerJson(web::ResponseWriter& w, const std::string& body) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.write(body);
}

void methodNotAllowed(web::ResponseWriter& w, const char* allow) {
    w.header().set("Allow", allow);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(405);
    w.write(std::string("405 Method Not Allowed: ") + allow + " only\n");
}

boost::asio::awaitable<void> rerunCheck(web::ResponseWriter& w, const web::Request& r, const App& app);

}  // namespace

std::string StatusJson(const App& app) {
    const CheckRun run = app.status->Last();
    json::object o;
    o["check"] = checkJson(run);
    o["gateway"] = json::object{{"url", ShownGatewayUrl(app.settings.gateway_url)},
                                {"host", GatewayHost(app.settings.gateway_url)},
                                {"demo", run.demo_gateway}};
    o["settings"] = settingsJson(app.settings);
    o["working_directory"] = workingDirectory();
    o["build"] = buildJson();
    o["operations"] = json::object{{"served", app.status->Served()}, {"in_flight", app.status->InFlight()}};
    // Endings whose commit failed: the journal retries them until they are written.
    if (app.services.journal != nullptr)
        o["journal"] = json::object{
            {"endings_waiting", app.services.journal->waiting_endings()},
            {"instance", app.services.journal->author().instance},
            {"shared", app.services.journal->shared()},
            {"problem", base::without_passwords(app.services.journal->problem(), app.settings.journal_path)}};
    return json::serialize(o);
}

namespace {

// The whole check again, its findings on the error log as at start. Steps 1
// to 4 run on the CPU pool, step 5 waits for the transport without holding a
// thread.
boost::asio::awaitable<void> rerunCheck(web::ResponseWriter& w, const web::Request& r, const App& app) {
    SetSecurityHeaders(w);
    if (r.method != "POST") {
        methodNotAllowed(w, "POST");
        co_return;
    }
    if (RefuseIfNotAllowed(w, r, app.settings, "status")) co_return;
    const LocalCheck local =
        co_await base::on_cpu_pool([&app] { return CheckLocal(app.settings, std::time(nullptr)); });
    for (const Finding& f : local.findings) base::log_error(FindingLine(f));
    const unsigned run = app.status->Start(local, platform::local_timestamp());
    Finding reach = co_await base::await_completion<Finding>([&app](std::function<void(Finding)> done) {
        CheckReachability(*app.services.gateway, app.settings.gateway_url, std::move(done));
    });
    base::log_error(FindingLine(reach));
    base::log_error(SummaryLine(app.status->Complete(run, std::move(reach)).findings));
    answerJson(w, StatusJson(app));
}

}  // namespace

void AddStatusRoutes(web::Router& router, const App& app) {
    router.handle("/status", [](web::ResponseWriter& w, const web::Request&) {
        SetSecurityHeaders(w);
        ShowPage(w, "view/status.html");
    });
    router.handle("/status/state", [&app](web::ResponseWriter& w, const web::Request& r) {
        SetSecurityHeaders(w);
        if (r.method != "GET" && r.method != "HEAD") return methodNotAllowed(w, "GET");
        if (RefuseIfNotAllowed(w, r, app.settings, "status")) return;
        answerJson(w, StatusJson(app));
    });
    router.handle("/status/check",
                  [&app](web::ResponseWriter& w, const web::Request& r) { return rerunCheck(w, r, app); });
}

}  // namespace gomod
