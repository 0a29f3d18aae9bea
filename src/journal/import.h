#pragma once
// A desk's own SQLite journal copied into the journal a team shares on a
// PostgreSQL server: every operation, run and run row with its times, ids
// and outcome, under new row ids, each naming the desk it came from. Each
// row and run is imported at most once: importing the same file again, or a
// later copy of it that grew, adds only what is not there yet.
#include <cstdint>
#include <string>

#include "base/result.h"

namespace journal {

// What one import did: rows and runs added, and those found there already
// (of which some brought up to date: see ImportJournal).
struct ImportCount {
    std::int64_t rows_added = 0;
    std::int64_t rows_there = 0;
    std::int64_t rows_brought_up_to_date = 0;
    std::int64_t runs_added = 0;
    std::int64_t runs_there = 0;
};

// Copies the journal file `file` (schema version 1 to this program's) into
// the PostgreSQL journal `setting` names, migrating that first, all in one
// transaction: on an error nothing is added. A file a console still serves
// is refused, naming that console. Rows whose own desk column is empty are
// given `desk`. A row an earlier import brought in is not copied again, but
// when the desk has since ended it (an earlier copy had it in flight) or
// settled it, and no console of the shared journal has settled it there,
// it takes the desk's ending and settlement. Errors may name the setting:
// mask them before showing.
base::Error ImportJournal(const std::string& file, const std::string& setting, const std::string& desk,
                          ImportCount& count);

}  // namespace journal
