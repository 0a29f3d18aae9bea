#pragma once
// A payout file read and checked before anything is sent: its encoding, its
// header, each row by the order form's rules, duplicates within the file and
// against the journal, and the figures the operator confirms.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace batch {

inline constexpr std::size_t kMaxRows = 10'000;
inline constexpr std::size_t kMaxBytes = 5u << 20;

// Chosen once for the run; a row's own merchantId or partnerId column overrides them.
struct RunDefaults {
    std::string merchant_id, partner_id;
};

// One transfer as it will be sent.
struct Row {
    int line = 0;  // the file's line number where the row starts (1 = header)
    std::string merchant_id, partner_id, receiver_id;
    std::string amount;  // as the order form reads it: "1000.00" from "1,000.00" or full-width digits
    std::string currency, remark;
    std::string request_id;          // "" when the file has none: the run generates it when it is created
    std::vector<std::string> cells;  // the row's cells as in the file (for the results export)
};

// An error stops the run until its row is dropped; a warning must be acknowledged.
struct Finding {
    bool warning = false;
    int line = 0;
    std::string column;  // the file's header name; "" for the whole row
    // Stable: "required", "amount", "currency", "length", "control", "columns",
    // "duplicate_request_id", "journal_request_id", "same_receiver_amount".
    std::string code;
    std::string zh, en;  // the words shown
};

struct CurrencyTotal {
    std::string currency;
    std::string total;  // "1234.50"
    std::size_t rows = 0;
    std::string capital;  // CNY only: the total in capital numerals
};

struct Checked {
    // The file as a whole refused (bounds, binary, encoding, empty, no
    // header), in both languages ("zh en"): nothing else is filled.
    base::Error refusal;
    std::string refusal_code;  // "too_large", "too_many_rows", "binary", "encoding", "empty", "header"
    std::string refusal_zh, refusal_en;
    std::string encoding;              // "UTF-8", "UTF-8 with BOM", "GB18030"
    std::vector<std::string> columns;  // the header as in the file
    int header_line = 0;               // its line (after any blank lines); findings of the run's ids name it
    std::vector<Row> rows;
    std::vector<Finding> findings;      // in line order
    std::vector<CurrencyTotal> totals;  // of rows without errors, by currency name
    std::string largest_amount;         // of rows without errors; "" when none
    std::string largest_currency;       // its currency
    int largest_line = 0;               // its row's line
};

// journal_holds(merchant_id, request_id): whether the journal already has an order with those ids.
using JournalHolds = std::function<bool(const std::string&, const std::string&)>;

Checked CheckFile(std::string_view bytes, const RunDefaults& defaults, const JournalHolds& journal_holds);

// The rows' lines that have an error (each once, in order).
std::vector<int> LinesInError(const Checked& checked);
// The lines with a warning, each once, in order.
std::vector<int> LinesWarned(const Checked& checked);

}  // namespace batch
