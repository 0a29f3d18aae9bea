#pragma once
// The payout page's interface under "/batch/api/": "check" (POST, the file's
// bytes as the body, the run's ids in the query: merchantId, partnerId)
// checks a file against the order form's rules and the journal and answers
// the preview as JSON; "template" (GET) is the CSV to fill in. Guarded as
// the operations are; other paths under "/batch/" are 404.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "batch/check.h"
#include "gomod/Services.h"
#include "gomod/Settings.h"
#include "web/request.h"
#include "web/response_writer.h"

namespace gomod {

inline constexpr std::size_t kPreviewRows = 20;
inline constexpr std::size_t kMaxFindingsShown = 1000;

boost::asio::awaitable<void> BatchApi(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                                      const Services& services);

// The check's answer: encoding, columns, the header's line, row count, totals, the largest
// amount, the first rows, the findings (at most kMaxFindingsShown, with how
// many more), the lines in error, or the refusal.
std::string CheckedJson(const batch::Checked& checked);

// The template: a byte-order mark (so that Excel reads it as UTF-8) and the
// bilingual header.
std::string TemplateCsv();

}  // namespace gomod
