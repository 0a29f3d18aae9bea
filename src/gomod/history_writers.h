#pragma once
// What the history page reads, as it reads it: the filter from the URL's
// query, and the journal's rows as JSON and as CSV. Blocking (each call reads
// the journal): run them off the event loops.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "journal/history.h"

namespace gomod {

// Reads the filter from a URL query ("kind=order&outcome=unknown&before=120",
// "desk=pc-12/li.wei").
// Unknown names are ignored; a value out of range is the error.
journal::Filter ParseFilter(std::string_view query, base::Error& err);

// {"rows":[...],"next":id|null,"total":n,"total_capped":false} — next is the id
// to pass as `before` for the following page; total_capped says the filter
// matches more than the total (journal::kMostCounted) rows.
base::TextResult ListJson(const std::string& path, const journal::Filter& f);

// {"day":"...","totals":[{"currency":..,"outcome":..,"count":n,"amount":".."}]}
// over the orders of that day; amounts are summed exactly as decimals.
base::TextResult DayTotalsJson(const std::string& path, const std::string& day);

// {"desks":[...]}: the desks that wrote rows, for the page's desk filter.
base::TextResult DesksJson(const std::string& path);

// One row in full, or an error "no such row"; found is false then.
base::TextResult RowJson(const std::string& path, std::int64_t id, bool& found);

// One page of the filtered rows as CSV (UTF-8, CRLF line ends): with the
// byte-order mark and the header line when f.before is 0. Moves f.before on;
// `more` says whether another page follows. Each row: its local time (the
// header names the zone), the desk that wrote it, its ids, amount, one outcome with a detail in
// words, the gateway's code and message, the remark and the settling query.
// (history_csv.cpp)
base::TextResult CsvPage(const std::string& path, journal::Filter& f, bool& more);

// A field for a spreadsheet: quoted when it must be, and never taken for a
// formula (a leading = + - @ tab or CR gets an apostrophe inside quotes).
void AppendCsvField(std::string& out, std::string value);

// An outcome (or a payout row's state before it has one) in the words the
// pages show it with (outcome-look.js): "成功 success", "失败 failed", ...
std::string OutcomeWords(const std::string& code);

// The exact decimal sum of amounts ("12.50" + "0.5" = "13.00"); amounts that
// are not plain decimals are left out and counted in `skipped`.
std::string SumAmounts(const std::vector<std::string>& amounts, int& skipped);

// {"outcomes":[...],"states":[...],"reasons":[...]}: the texts the journal
// gives its rows, for the page's filters and labels.
std::string VocabularyJson();

}  // namespace gomod
