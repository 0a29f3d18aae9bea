#pragma once
// What the run's page reads of a payout run, as it reads it: the list of
// runs, one run's progress with a page of its rows, and the results export
// (the file's columns, then outcome, gateway order id, code, message and
// time). Blocking (each call reads the journal): run them off the event loops.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gomod/batch_run.h"
#include "journal/runs.h"

namespace gomod {

// {"runs":[{id, created_at, state, paused_why, file_name, row_count, totals}],
//  "large_amount":".."}: the threshold above which a run's total is typed to confirm it.
base::TextResult RunListJson(const std::string& path, const std::string& large_amount);

// {"run":{...},"counts":{outcome:n},"queued":n,"unknown":n,"sent_amounts":[..],
//  "live":{...}|null,"rows":[...],"next":line|null}; found false when there is no such run.
base::TextResult RunJson(const std::string& path, std::int64_t run, const journal::RunRowFilter& f,
                         const std::optional<LiveRun>& live, bool& found);

// One page of the export (UTF-8 with its byte-order mark first, CRLF line
// ends): the header line when f.after_line is 0. Moves f.after_line on;
// `more` says whether another page follows.
base::TextResult RunCsvPage(const std::string& path, std::int64_t run, journal::RunRowFilter& f, bool& more);

// A cell as the export writes it: quoted when it must be, and one that a
// spreadsheet would take for a formula (= + - @, a tab or CR first) kept as
// text behind an apostrophe.
std::string csv_cell(std::string_view value);

}  // namespace gomod
