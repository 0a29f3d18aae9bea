#pragma once
#include "web/request.h"

namespace web {

// Fills raw_path, path and raw_query from req.target (origin form, absolute
// form, or "*"); false when the target is malformed.
bool split_request_target(Request& req);

}  // namespace web
