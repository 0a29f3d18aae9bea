// transfer-console: the operator's web console for the gateway's account
// transfers. Serves the pages on port 8082 until the process is stopped.
#include <algorithm>
#include <memory>
#include <string>

#include "gomod/App.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "utils/gateway_transport.h"
#include "web/server.h"
#include "web/waits.h"

int main() {
    gomod::App app{gomod::ReadSettings()};
    if (auto problem = gomod::SettingsProblem(app.settings)) {
        platform::write_stderr(*problem + "\n");
        return 1;
    }
    std::string why;
    const std::unique_ptr<journal::Journal> journal = journal::Journal::Open(app.settings.journal_path, why);
    if (!journal) {
        platform::write_stderr("transfer-console: the journal " + app.settings.journal_path +
                               " cannot be opened: " + why + "\n");
        return 1;
    }
    app.settings.journal = journal.get();
    utils::ConfigureGatewayTransport(app.settings.ca_file);
    web::start_cpu_pool(std::max(2u, platform::usable_cores() / 2));
    web::Router router = gomod::MakeRoutes(app);
    web::Server server(router);
    if (auto err = server.listen("", 8082)) {
        platform::write_stdout("ListenAndServe: " + *err + "\n");
        return 1;  // a server that cannot listen has failed: whatever started it should know
    }
    server.run();
    return 0;
}
