#pragma once
// The status page and its JSON, under the page's own path:
//   /status         the page (every method, like the index)
//   /status/state   GET: the last check, the settings as they apply, the
//                   working directory, the build and the operation counts
//   /status/check   POST: runs the check again, then answers as /status/state
// The JSON is guarded like the operations: it names the set-up, and the
// re-run reaches out to the gateway.
#include <string>

#include "gomod/App.h"
#include "web/router.h"

namespace gomod {

void AddStatusRoutes(web::Router& router, const App& app);

// The JSON text of /status/state.
std::string StatusJson(const App& app);

}  // namespace gomod
