#pragma once
// The one procedure the three gateway operations follow: sign the record,
// seal it, exchange it with the gateway, open and check the answer, and tell
// the browser and the console what came of it.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "gomod/Services.h"
#include "gomod/Settings.h"
#include "models/PayOrder.h"
#include "models/PayQuery.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gomod {

// Key store and gateway certificate, relative to the working directory.
inline constexpr const char* kKeyStoreFile = "package/client.pfx";
inline constexpr const char* kCertificateFile = "package/quorvel.cer";

// The answer of an operation names its journal row and the row's reason
// (the body stays as the operation gives it).
inline constexpr const char* kJournalRowHeader = "X-Journal-Row";
inline constexpr const char* kJournalReasonHeader = "X-Journal-Reason";

// One operation: the record (a PayOrder or a PayQuery) to the gateway's
// path. `settles`: the journal row of an order whose unknown outcome this
// query is run to settle (0: none). `run_row`: the payout run's row this
// order is sent for, taken from "queued" as its journal row begins (0: none).
template <class Record>
boost::asio::awaitable<void> RunOperation(web::ResponseWriter& w, const Settings& settings, const Services& services,
                                          Record record, const char* gateway_path, std::int64_t settles = 0,
                                          std::int64_t run_row = 0);
extern template boost::asio::awaitable<void> RunOperation(web::ResponseWriter&, const Settings&, const Services&,
                                                          models::PayOrder, const char*, std::int64_t, std::int64_t);
extern template boost::asio::awaitable<void> RunOperation(web::ResponseWriter&, const Settings&, const Services&,
                                                          models::PayQuery, const char*, std::int64_t, std::int64_t);

// The operations behind the three operation routes.
boost::asio::awaitable<void> OrderRequest(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                                          const Services& services);
boost::asio::awaitable<void> QueryRequest(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                                          const Services& services);
boost::asio::awaitable<void> GenerateTransferVoucherRequest(web::ResponseWriter& w, const web::Request& r,
                                                            const Settings& settings, const Services& services);

}  // namespace gomod
