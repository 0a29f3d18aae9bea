// transfer-console: the operator's web console for the gateway's account
// transfers. Serves the pages on port 8082 of the loopback addresses (every
// interface with TRANSFER_CONSOLE_ALLOW_REMOTE=1) until the process is stopped.
#include <algorithm>

#include "gomod/App.h"
#include "platform/platform.h"
#include "utils/console.h"
#include "utils/gateway_transport.h"
#include "web/server.h"
#include "web/waits.h"

int main() {
    gomod::App app{gomod::ReadSettings()};
    if (auto problem = gomod::SettingsProblem(app.settings)) {
        platform::write_stderr(*problem + "\n");
        return 1;
    }
    utils::ConfigureGatewayTransport(app.settings.ca_file);
    web::start_cpu_pool(std::max(2u, platform::usable_cores() / 2));
    web::Router router = gomod::MakeRoutes(app);
    web::Server server(router);
    // A desk tool: on this machine only, unless the operator opens it to others.
    auto err = app.settings.allow_remote ? server.listen("", 8082) : server.listen_loopback(8082);
    if (err) {
        utils::console_line("ListenAndServe:", *err);
        return 1;  // a server that cannot listen has failed: whatever started it should know
    }
    server.run();
    return 0;
}
