// transfer-console: the operator's web console for the gateway's account
// transfers. Serves the pages on port 8082 until the process is stopped.
#include "gomod/App.h"
#include "platform/platform.h"
#include "web/server.h"

int main() {
    gomod::App app{gomod::ReadSettings()};
    web::Router router = gomod::MakeRoutes(app);
    web::Server server(router);
    if (auto err = server.listen("", 8082)) {
        platform::write_stdout("ListenAndServe: " + *err + "\n");
        return 0;
    }
    server.run();
    return 0;
}
