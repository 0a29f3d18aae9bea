// transfer-console: the operator's web console for the gateway's account
// transfers. Checks its set-up, then serves the pages on port 8082 of the
// loopback addresses (every interface with TRANSFER_CONSOLE_ALLOW_REMOTE=1)
// until the process is stopped.
#include <algorithm>
#include <memory>
#include <string>

#include "base/console.h"
#include "base/waits.h"
#include "gomod/App.h"
#include "gomod/build_info.h"
#include "gomod/start_up.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "utils/gateway/transport.h"
#include "web/server.h"

int main(int argc, char** argv) {
    const gomod::CommandLine command = gomod::ReadCommandLine(argc, argv);
    switch (command.command) {
        case gomod::Command::version:
            platform::write_stdout(gomod::VersionLine() + "\n");
            return 0;
        case gomod::Command::help:
            platform::write_stdout(gomod::HelpText());
            return 0;
        case gomod::Command::refused:
            platform::write_stderr("transfer-console: unknown argument \"" + command.refused + "\"\n" +
                                   gomod::UsageLine() + "\n");
            return 2;
        case gomod::Command::serve:
        case gomod::Command::check:
            break;
    }
    const gomod::Settings settings = gomod::ReadSettings();
    if (auto problem = gomod::SettingsProblem(settings)) {
        platform::write_stderr(*problem + "\n");
        return 1;
    }
    // Trust and proxy are read here, once, for every exchange of the process.
    utils::GatewayTransport gateway({settings.ca_file, "", utils::readProxyEnvironment()});
    // The check alone reads and writes no journal.
    if (command.command == gomod::Command::check) return gomod::CheckOnly(gomod::App{settings, {&gateway, nullptr}});
    std::string why;
    const std::unique_ptr<journal::Journal> journal = journal::Journal::Open(settings.journal_path, why);
    if (!journal) {
        platform::write_stderr("transfer-console: the journal " + settings.journal_path + " cannot be opened: " + why +
                               "\n");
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
        utils::console_line("ListenAndServe:", *err);
        return 1;  // a server that cannot listen has failed: whatever started it should know
    }
    if (auto marked = journal->MarkInterrupted()) {
        platform::write_stderr("transfer-console: the journal " + app.settings.journal_path +
                               " cannot be written: " + *marked + "\n");
        return 1;
    }
    gomod::ReportServing(app, check);
    server.run();
    return 0;
}
