// transfer-console: the operator's web console for the gateway's account
// transfers. Checks its set-up, then serves the pages on port 8082 of the
// loopback addresses (every interface with TRANSFER_CONSOLE_ALLOW_REMOTE=1)
// until Ctrl-C or TERM: then it takes no new operation, lets those in flight
// end (at most kStopBound), folds the journal's log into its file and ends.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error_log.h"
#include "base/journal_name.h"
#include "base/waits.h"
#include "gomod/App.h"
#include "gomod/build_info.h"
#include "gomod/start_up.h"
#include "journal/import.h"
#include "journal/journal.h"
#include "journal/lease.h"
#include "platform/platform.h"
#include "utils/gateway/transport.h"
#include "web/server.h"

namespace {

// How long a stopping console waits for its operations in flight.
constexpr std::chrono::seconds kStopBound{30};

int journal_backup(const std::string& journal_path, const std::string& to) {
    if (auto refused = gomod::JournalSettingProblem(journal_path)) {
        platform::write_stderr(*refused + "\n");
        return 1;
    }
    if (auto err = journal::Journal::Backup(journal_path, to)) {
        platform::write_stderr("transfer-console: " + base::without_passwords(*err, journal_path) + "\n");
        return 1;
    }
    platform::write_stderr("transfer-console: the journal " + base::shown_journal(journal_path) + " is copied to " +
                           to + "\n");
    return 0;
}

std::string counted(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "transfer-console: imported 3 rows and 1 run from FILE into the journal
// URI; 2 rows and 0 runs were there already", and, when some of those took
// the outcome the desk learnt since an earlier import, how many.
std::string import_line(const std::string& file, const std::string& shown, const journal::ImportCount& count) {
    std::string line = "transfer-console: imported " + counted(count.rows_added, "row", "rows") + " and " +
                       counted(count.runs_added, "run", "runs") + " from " + file + " into the journal " + shown +
                       "; " + counted(count.rows_there, "row", "rows") + " and " +
                       counted(count.runs_there, "run", "runs") + " were there already";
    if (count.rows_brought_up_to_date > 0)
        line += " (" + counted(count.rows_brought_up_to_date, "row", "rows") +
                " of them given the outcome the file has learnt since)";
    return line + "\n";
}

// The rows of a desk's journal file that name no desk are given this console's.
int journal_import(const gomod::Settings& settings, const std::string& file) {
    const std::string& journal_setting = settings.journal_path;
    if (auto problem = gomod::DeskProblem(settings.desk)) {
        platform::write_stderr("transfer-console: TRANSFER_CONSOLE_DESK " + *problem + "\n");
        return 1;
    }
    const std::string shown = base::shown_journal(journal_setting);
    if (!base::is_postgres_uri(journal_setting)) {
        platform::write_stderr(
            "transfer-console: --journal-import copies a desk's journal into a PostgreSQL journal,"
            " and the journal " +
            shown + " is not one: set TRANSFER_CONSOLE_JOURNAL to its postgresql:// address\n");
        return 1;
    }
    journal::ImportCount count;
    if (auto err = journal::ImportJournal(file, journal_setting, settings.desk, count)) {
        platform::write_stderr("transfer-console: " + file + " cannot be imported into the journal " + shown + ": " +
                               base::without_passwords(*err, journal_setting) + "; nothing was imported\n");
        return 1;
    }
    platform::write_stdout(import_line(file, shown, count));
    return 0;
}

int run_console(int argc, char** argv) {
#ifdef SIGXFSZ
    // A write past the file size limit fails (the journal refuses the order,
    // "not sent") instead of killing the console with orders in flight.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    const gomod::CommandLine command = gomod::ReadCommandLine(argc, argv);
    switch (command.command) {
        case gomod::Command::version: platform::write_stdout(gomod::VersionLine() + "\n"); return 0;
        case gomod::Command::help: platform::write_stdout(gomod::HelpText()); return 0;
        case gomod::Command::refused:
            platform::write_stderr("transfer-console: unknown argument \"" + command.refused + "\"\n" +
                                   gomod::UsageLine() + "\n");
            return 2;
        case gomod::Command::journal_backup:
            return journal_backup(gomod::ReadSettings().journal_path, command.backup_file);
        case gomod::Command::journal_import: return journal_import(gomod::ReadSettings(), command.import_file);
        case gomod::Command::serve:
        case gomod::Command::check: break;
    }
    const gomod::Settings settings = gomod::ReadSettings();
    if (auto problem = gomod::SettingsProblem(settings)) {
        platform::write_stderr(*problem + "\n");
        return 1;
    }
    // Trust and proxy are read here, once, for every exchange of the process.
    utils::TransportSettings transport{settings.ca_file, "", utils::readProxyEnvironment()};
    // A payout run's orders in flight each keep their connection for the
    // next row, instead of paying a new TLS set-up for all but two of them.
    transport.idle_connections =
        std::max<std::size_t>(transport.idle_connections, static_cast<std::size_t>(settings.batch_concurrency));
    utils::GatewayTransport gateway(std::move(transport));
    // The check alone reads and writes no journal.
    if (command.command == gomod::Command::check) return gomod::CheckOnly(gomod::App{settings, {&gateway, nullptr}});
    const std::string instance = journal::new_instance();
    if (instance.empty()) {
        platform::write_stderr("transfer-console: the system's random source failed: no id for this console\n");
        return 1;
    }
    std::string why;
    const std::unique_ptr<journal::Journal> journal =
        journal::Journal::Open(settings.journal_path, why, journal::Author{settings.desk, instance});
    if (!journal) {
        platform::write_stderr("transfer-console: the journal " + base::shown_journal(settings.journal_path) +
                               " cannot be opened: " + base::without_passwords(why, settings.journal_path) + "\n");
        return 1;
    }
    const gomod::App app{settings, {&gateway, journal.get()}};
    const unsigned check = gomod::ReportLocalCheck(app);
    base::start_cpu_pool(std::max(2u, platform::usable_cores() / 2));
    web::Router router = gomod::MakeRoutes(app);
    web::Server server(router);
    // A desk tool: on this machine only, unless the operator opens it to others.
    auto err = app.settings.allow_remote ? server.listen("", 8082) : server.listen_loopback(8082);
    if (err) {
        gomod::ReportListenFailure(*err, 8082);
        return 1;  // a server that cannot listen has failed: whatever started it should know
    }
    if (auto marked = journal->MarkInterrupted()) {
        platform::write_stderr("transfer-console: the journal " + base::shown_journal(app.settings.journal_path) +
                               " cannot be written: " + base::without_passwords(*marked, app.settings.journal_path) +
                               "\n");
        return 1;
    }
    // Everything the last console left in the log goes into the file now, so a copy of the file alone is whole.
    if (auto folded = journal->Checkpoint()) base::log_error("journal: " + *folded);
    // The first Ctrl-C or TERM stops gently (on a thread of its own, so that a
    // second one can still be heard); the second stops at once.
    boost::asio::io_context signals;
    boost::asio::signal_set stop_on(signals, SIGINT, SIGTERM);
    std::thread stopper;
    stop_on.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        // No operation is taken from here on, before the line says so.
        journal->RefuseBegins();
        base::log_error("stopping: no new operation is taken; waiting for " + std::to_string(journal->in_flight()) +
                        " in flight (again to stop at once)");
        stop_on.async_wait([&](const boost::system::error_code& again, int) {
            if (again) return;
            base::log_error("stopping at once: " + std::to_string(journal->in_flight()) +
                            " operations in flight; the next start finds them unknown");
            journal->StopWaiting();
        });
        stopper = std::thread([&] {
            if (!journal->StopBeginning(kStopBound) && journal->in_flight() > 0)
                base::log_error("stopping: " + std::to_string(journal->in_flight()) +
                                " operations still in flight; the next start finds them unknown");
            server.stop();
        });
    });
    std::thread signal_thread([&signals] { signals.run(); });
    gomod::ReportServing(app, check);
    server.run();
    signals.stop();
    signal_thread.join();
    if (stopper.joinable()) stopper.join();
    // What the loops asked of the CPU pool and of the journal before they
    // stopped (a payout run reading its counts, pausing itself as the console
    // stops) is done and handed back to them now, while they are still there
    // to take it.
    base::drain_cpu_pool();
    journal->WaitForWrites();
    if (journal->in_flight() > 0) {
        // Exchanges still with the gateway would hand their results to loops
        // that are gone: the process ends here, its log folded into the file
        // first (kept endings written if they can be); their rows stay
        // "sending", and the next start makes them unknown.
        if (auto folded = journal->Checkpoint()) base::log_error("journal: " + *folded);
        std::_Exit(0);
    }
    return 0;  // the journal closes here: its log is folded into the file
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_console(argc, argv);
    } catch (const std::exception& e) {
        // Nothing should get here; if something does, it is said, and the
        // process ends at once: the journal's rows are durable as they stand,
        // and unwinding would meet the event loops and the gateway's thread
        // still running.
        platform::write_stderr(std::string("transfer-console: stopped by a failure: ") + e.what() + "\n");
        std::_Exit(1);
    }
}
