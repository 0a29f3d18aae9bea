#include "gomod/start_up.h"

#include <ctime>
#include <future>

#include "base/console.h"
#include "base/error_log.h"
#include "base/journal_name.h"
#include "journal/journal.h"
#include "platform/platform.h"

namespace gomod {

namespace {

void logFindings(const std::vector<Finding>& findings) {
    for (const Finding& f : findings) base::log_error(FindingLine(f));
}

}  // namespace

CommandLine ReadCommandLine(int argc, char** argv) {
    CommandLine c;
    if (argc <= 1) return c;
    const std::string arg = argv[1] != nullptr ? argv[1] : "";
    if (argc == 2 && arg == "--check") c.command = Command::check;
    else if (argc == 2 && arg == "--version") c.command = Command::version;
    else if (argc == 2 && (arg == "--help" || arg == "-h")) c.command = Command::help;
    else if (argc == 3 && arg == "--journal-backup" && argv[2] != nullptr && argv[2][0] != '\0') {
        c.command = Command::journal_backup;
        c.backup_file = argv[2];
    } else if (argc == 3 && arg == "--journal-import" && argv[2] != nullptr && argv[2][0] != '\0') {
        c.command = Command::journal_import;
        c.import_file = argv[2];
    } else {
        c.command = Command::refused;
        c.refused = argc == 2 ? arg : arg + " ...";
    }
    return c;
}

std::optional<std::string> JournalSettingProblem(const std::string& journal_setting) {
    if (!base::is_postgres_uri(journal_setting)) return std::nullopt;
    return "transfer-console: the journal " + base::shown_journal(journal_setting) +
           " is a PostgreSQL server's: --journal-backup copies a desk's journal file; a server's journal is copied"
           " with the server's own tools (pg_dump)";
}

std::string UsageLine() {
    return "usage: transfer-console [--check | --version | --help | --journal-backup FILE | --journal-import FILE]";
}

std::string HelpText() {
    return UsageLine() +
           "\n"
           "\n"
           "With no argument, serves the operator's pages on http://localhost:8082/ from the\n"
           "working directory (view/, js/, package/client.pfx, package/quorvel.cer) after\n"
           "checking the key store, the gateway certificate and the gateway's address.\n"
           "\n"
           "  --check    runs that check alone and exits: 0 when no finding is a problem, 1 otherwise\n"
           "  --version  prints the version and what the program was built with\n"
           "  --help     prints this text\n"
           "  --journal-backup FILE\n"
           "             copies the journal (TRANSFER_CONSOLE_JOURNAL) into the new file FILE, a\n"
           "             consistent copy even while a console is serving; 0 when the copy is whole\n"
           "  --journal-import FILE\n"
           "             copies a desk's journal file FILE into the PostgreSQL journal a team shares\n"
           "             (TRANSFER_CONSOLE_JOURNAL), once: rows already there are not added again\n"
           "\n"
           "Settings (environment): TRANSFER_CONSOLE_GATEWAY_URL, TRANSFER_CONSOLE_KEYSTORE_PASSWORD,\n"
           "TRANSFER_CONSOLE_CA_FILE, TRANSFER_CONSOLE_ALLOW_REMOTE, TRANSFER_CONSOLE_DESK, HTTPS_PROXY, NO_PROXY\n"
           "(see README.md).\n";
}

unsigned ReportLocalCheck(const App& app) {
    const LocalCheck local = CheckLocal(app.settings, std::time(nullptr));
    logFindings(local.findings);
    return app.status->Start(local, platform::local_timestamp());
}

void ReportServing(const App& app, unsigned run) {
    // The console listens on loopback as "localhost" whatever else it listens on.
    std::string desk = app.settings.desk.empty() ? "" : " as desk " + app.settings.desk;
    if (app.services.journal != nullptr && !app.services.journal->author().instance.empty())
        desk += " (instance " + app.services.journal->author().instance + ")";
    base::log_error("serving http://localhost:8082/ with gateway " + ShownGatewayUrl(app.settings.gateway_url) + desk);
    std::shared_ptr<StatusBoard> board = app.status;
    // The summary is of this run, even when the status page has started another meanwhile.
    std::vector<Finding> findings = board->Last().findings;
    CheckReachability(*app.services.gateway, app.settings.gateway_url,
                      [board, run, findings = std::move(findings)](Finding reach) mutable {
                          base::log_error(FindingLine(reach));
                          findings.push_back(reach);
                          base::log_error(SummaryLine(findings));
                          board->Complete(run, std::move(reach));
                      });
}

void ReportListenFailure(const std::string& failure, unsigned short port) {
    const std::string n = std::to_string(port);
    // A bind of the console's port fails when a socket of another program has
    // it (Windows words an exclusive holder as access denied rather than in use).
    if (failure.find(": bind: ") != std::string::npos)
        base::log_error("端口 " + n + " 已被另一个程序占用（很可能是另一个转账操作台），本操作台没有启动 · port " + n +
                        " is held by another program (probably another console): this console has not started");
    else
        base::log_error("无法在端口 " + n + " 上监听，本操作台没有启动 · cannot listen on port " + n +
                        ": this console has not started");
    base::console_line("ListenAndServe:", failure);
}

int CheckOnly(const App& app) {
    const unsigned run = ReportLocalCheck(app);
    std::promise<Finding> reached;
    std::future<Finding> reach = reached.get_future();
    CheckReachability(*app.services.gateway, app.settings.gateway_url,
                      [&reached](Finding f) { reached.set_value(std::move(f)); });
    Finding f = reach.get();
    base::log_error(FindingLine(f));
    const CheckRun done = app.status->Complete(run, std::move(f));
    base::log_error(SummaryLine(done.findings));
    return HasProblem(done.findings) ? 1 : 0;
}

}  // namespace gomod
