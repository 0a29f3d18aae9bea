#pragma once
// Reading the journal for the history page: filtered pages of rows newest
// first, one row in full, a day's totals, and the filtered rows as CSV. Each
// call opens its own read-only connection, so readers never wait on the
// writer (WAL) nor on each other. Blocking: run them off the event loops.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace journal {

struct Filter {
    std::string kind;     // "order", "query", "voucher" or "" for all
    std::string outcome;  // "unknown", "sending", "not sent", "success", "anomaly" or ""
    std::string request_id;
    std::string day;            // "YYYY-MM-DD" (local) or ""
    std::int64_t before = 0;    // rows older than this id (0: from the newest)
    int limit = 50;             // 1..500
};

// Reads the filter from a URL query ("kind=order&outcome=unknown&before=120").
// Unknown names are ignored; a value out of range is the error.
Filter ParseFilter(std::string_view query, utils::Error& err);

// {"rows":[...],"next":id|null,"total":n} — next is the id to pass as `before`
// for the following page.
utils::TextResult ListJson(const std::string& path, const Filter& f);

// {"day":"...","totals":[{"currency":..,"outcome":..,"count":n,"amount":".."}]}
// over the orders of that day; amounts are summed exactly as decimals.
utils::TextResult DayTotalsJson(const std::string& path, const std::string& day);

// One row in full, or an error "no such row"; found is false then.
utils::TextResult RowJson(const std::string& path, std::int64_t id, bool& found);

// The order row a settling query is run for: its ids, when it is an order,
// with its state and the query that settled it ("" when none).
struct OrderIds {
    std::string merchant_id, request_id, partner_id;
    std::string state, settled_by;
};
std::optional<OrderIds> OrderOfRow(const std::string& path, std::int64_t id, utils::Error& err);

// One page of the filtered rows as CSV (UTF-8, CRLF line ends): with the
// byte-order mark and the header line when f.before is 0. Moves f.before on;
// `more` says whether another page follows.
utils::TextResult CsvPage(const std::string& path, Filter& f, bool& more);

// The exact decimal sum of amounts ("12.50" + "0.5" = "13.00"); amounts that
// are not plain decimals are left out and counted in `skipped`.
std::string SumAmounts(const std::vector<std::string>& amounts, int& skipped);

}  // namespace journal
