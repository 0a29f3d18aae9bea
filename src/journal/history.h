#pragma once
// Reading the journal for the history page: filtered pages of rows newest
// first, one row in full, the amounts of a day's orders. Each call opens its
// own read-only connection, so readers never wait on the writer (WAL) nor on
// each other. Blocking: run them off the event loops. What the page shows of
// them (JSON, CSV) is written above the journal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "journal/outcome.h"

namespace journal {

// Which rows: every field empty or 0 matches all.
struct Filter {
    std::string kind;     // "order", "query", "voucher" or "" for all
    std::string outcome;  // a row's outcome (outcome_sql): a state other than answered, a verdict, "not placed"
    std::string request_id;
    std::string day;          // "YYYY-MM-DD" (local) or ""
    std::string desk;         // the desk that wrote the row, exactly, or ""
    std::int64_t before = 0;  // rows older than this id (0: from the newest)
    int limit = 50;           // 1..500
};

// The outcomes a filter may name (outcome_sql), in the order the page offers
// them, with "not placed" (kSettledOutcomes) after them.
inline constexpr const char* kAnsweredVerdicts[] = {"success", "anomaly"};
inline constexpr State kUnansweredStates[] = {State::unknown, State::sending, State::not_sent};

// Rows as read: each column's name and whether it holds whole numbers, then
// each row's values in that order (none for NULL; a BLOB as its bytes).
struct Rows {
    std::vector<std::string> columns;
    std::vector<bool> integer;
    std::vector<std::vector<std::optional<std::string>>> values;
};

// Up to `limit` rows of the filter's, newest first: the list's columns and
// "outcome" last.
base::Error ReadPage(const std::string& path, const Filter& f, int limit, Rows& out);

// Up to `limit` rows of the filter's for the export, newest first: the
// list's columns, the answer and the record sent (for the gateway's code and
// message and the remark), and "outcome" last.
base::Error ReadExportPage(const std::string& path, const Filter& f, int limit, Rows& out);

// The statement a page or a count runs, the same text on SQLite and on
// PostgreSQL: the filter's texts are its parameters $1, $2, ... in order.
struct Sql {
    std::string text;
    std::vector<std::string> params;
};
// Up to `limit` rows of the filter's, newest first: the list's columns, then
// `extra` ("" or ", a, b"), then "outcome".
Sql PageSql(const Filter& f, int limit, const std::string& extra = "");
// The most rows a count counts. Every page shows how many rows its filter
// matches; counting a million of them on every page would read a million
// index entries each time, so the count stops after this many: a filter
// matching more shows "10000+".
inline constexpr std::int64_t kMostCounted = 10000;

// How many rows the filter matches (whatever f.before says), up to `most` + 1.
Sql CountSql(const Filter& f, std::int64_t most = kMostCounted);

// How many rows the filter matches, on every page: up to kMostCounted, or
// kMostCounted + 1 when it matches more.
base::Error CountRows(const std::string& path, const Filter& f, std::int64_t& total);

// One row with every column and "outcome" last; no row in `out` when there is none.
base::Error ReadRow(const std::string& path, std::int64_t id, Rows& out);

// The desks that wrote rows, in byte order (rows with none left out): one
// index step per desk (operations_desk), however many rows each wrote.
base::Error ReadDesks(const std::string& path, std::vector<std::string>& out);

// The amounts of the orders of one local day, by currency and outcome
// (ordered by both, as bytes).
struct DayAmounts {
    std::string currency, outcome;
    std::vector<std::string> amounts;
};
// Each order of the day: its currency, outcome and amount ("" for none).
Sql DayAmountsSql(const std::string& day);
base::Error ReadDayAmounts(const std::string& path, const std::string& day, std::vector<DayAmounts>& out);

// The order row a settling query is run for: its ids, when it is an order,
// with its state and the query that settled it ("" when none).
struct OrderIds {
    std::string merchant_id, request_id, partner_id;
    std::string state, settled_by;
};
std::optional<OrderIds> OrderOfRow(const std::string& path, std::int64_t id, base::Error& err);

// Whether the journal holds an order row (in any state) with a merchant and
// request id, for many ids on one read-only connection: a payout file's check
// asks once for each of its rows.
class OrderLookup {
public:
    explicit OrderLookup(const std::string& path);
    ~OrderLookup();
    OrderLookup(const OrderLookup&) = delete;
    OrderLookup& operator=(const OrderLookup&) = delete;

    // Whether such a row exists; false after a failed read, whose reason
    // error() then keeps (the first one): no answer can then be trusted.
    bool holds(const std::string& merchant_id, const std::string& request_id);
    const base::Error& error() const { return err_; }

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
    base::Error err_;
};

}  // namespace journal
