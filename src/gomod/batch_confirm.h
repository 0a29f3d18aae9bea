#pragma once
// A payout run confirmed: the file checked again on the server, the
// operator's confirmation held against it (the row count typed, the total
// typed above the large-amount threshold, every error's row dropped, every
// warning acknowledged), then the run as the journal will keep it, each
// missing request id generated once. Blocking (the check reads the journal):
// off the event loops.
#include <string>
#include <vector>

#include "gomod/Settings.h"
#include "journal/runs.h"

namespace gomod {

struct Confirmation {
    std::string merchant_id, partner_id, file_name;
    std::string typed_rows;                  // the row count as typed
    std::string typed_total;                 // the totals as typed, in currency order, ";"-separated
    std::vector<int> dropped, acknowledged;  // lines
    bool send_again = false;                 // "send this file again as a new run" confirmed
};

struct Confirmed {
    int status = 0;  // 0: the run to create; else the answer's status with `why`
    std::string why_zh, why_en;
    journal::NewRun run;
};

Confirmed ConfirmRun(const Settings& settings, const std::string& journal_path, std::string_view file,
                     const Confirmation& c);

// "3,5, 9" as lines; false on anything that is not.
bool ReadLines(std::string_view text, std::vector<int>& out);

}  // namespace gomod
