#pragma once
// Who may start a gateway operation. The merchant's key signs whatever
// reaches an operation route, so only the operator's own browser and tools
// may: a client on this machine (unless remote use is allowed), addressing
// the console by a name of its own, and no request that a browser marks as
// sent from another site's page.
#include <optional>
#include <string>

#include "gomod/Settings.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gomod {

// The reason to refuse the request, or nothing when it may run.
std::optional<std::string> OperationRefusal(const web::Request& r, const Settings& settings);

// Answers 403 with the reason and logs one line when the request may not run
// `what` ("operation", "history"); true when it was refused.
bool RefuseIfNotAllowed(web::ResponseWriter& w, const web::Request& r, const Settings& settings, const char* what);

// True for 127.0.0.0/8 and ::1, given "host:port" or "[host]:port".
bool IsLoopbackClient(const std::string& remote_addr);

}  // namespace gomod
