#pragma once
// The history page and the small JSON interface under its path that reads
// the journal: "/history/api/operations" (filtered pages, newest first),
// "/history/api/operations/<id>" (one row in full),
// "/history/api/operations/<id>/query" (POST: query an order's outcome now),
// "/history/api/totals" (a day's totals), "/history/api/desks" (the desks
// that wrote rows), "/history/api/export.csv" and
// "/history/api/vocabulary" (the outcomes, states and reasons rows can have).
// Guarded as the operations are; other paths under "/history/" are 404.
#include <boost/asio/awaitable.hpp>

#include "gomod/Services.h"
#include "gomod/Settings.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gomod {

boost::asio::awaitable<void> HistoryApi(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                                        const Services& services);

}  // namespace gomod
