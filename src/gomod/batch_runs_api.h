#pragma once
// The payout runs' JSON interface under "/batch/api/runs" (see batch_runs_api.cpp),
// guarded as the operations are.
#include <boost/asio/awaitable.hpp>

#include "gomod/App.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gomod {

boost::asio::awaitable<void> BatchRunsApi(web::ResponseWriter& w, const web::Request& r, const App& app);

}  // namespace gomod
