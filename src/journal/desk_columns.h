#pragma once
// The columns that say who wrote a row: the desk (TRANSFER_CONSOLE_DESK) and
// the console instance (one each time a console starts), on every backend.
// An imported row or run names where it came from (its desk, the file's first
// row time and the row's id there), at most once: a second import adds nothing.
// The history's filters by kind, by outcome, by desk and by two of them,
// newest first, each read an index of their own (those with the outcome are
// on outcome_sql()'s expression, spelled the same, or no statement would use
// them): of two broad filters with few rows in common, a backend that walks
// one index and tests the other filter would read most of the journal. The
// kind is indexed as lower(kind), which only the history writes: the
// journal's own statements name kind = 'order' beside a request id, and
// SQLite, which keeps no statistics, would walk every order through an index
// on kind instead of the request id's few rows.
namespace journal {

inline constexpr const char* kDeskMigration =
    "ALTER TABLE operations ADD COLUMN desk TEXT;"
    "ALTER TABLE operations ADD COLUMN instance TEXT;"
    "ALTER TABLE operations ADD COLUMN source TEXT;"
    "ALTER TABLE runs ADD COLUMN desk TEXT;"
    "ALTER TABLE runs ADD COLUMN instance TEXT;"
    "ALTER TABLE runs ADD COLUMN source TEXT;"
    "CREATE INDEX operations_desk ON operations(desk, id);"
    "CREATE UNIQUE INDEX operations_source ON operations(source);"
    "CREATE UNIQUE INDEX runs_source ON runs(source);"
    "CREATE INDEX operations_kind ON operations(lower(kind), id);"
    "CREATE INDEX operations_outcome ON operations((CASE WHEN settled_outcome IS NOT NULL THEN settled_outcome"
    " WHEN state = 'answered' THEN verdict ELSE state END), id);"
    "CREATE INDEX operations_kind_outcome ON operations(lower(kind), (CASE WHEN settled_outcome IS NOT NULL"
    " THEN settled_outcome WHEN state = 'answered' THEN verdict ELSE state END), id);"
    "CREATE INDEX operations_desk_kind ON operations(desk, lower(kind), id);"
    "CREATE INDEX operations_desk_outcome ON operations(desk, (CASE WHEN settled_outcome IS NOT NULL"
    " THEN settled_outcome WHEN state = 'answered' THEN verdict ELSE state END), id);";

}  // namespace journal
