#pragma once
// The columns that say who wrote a row: the desk (TRANSFER_CONSOLE_DESK) and
// the console instance (one each time a console starts), on every backend.
// An imported row or run names where it came from (its desk, the file's first
// row time and the row's id there), at most once: a second import adds nothing.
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
    "CREATE UNIQUE INDEX runs_source ON runs(source);";

}  // namespace journal
