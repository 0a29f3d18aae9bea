/*
 * Takes a journal file back by running the undo statements of each later version, newest first,
 * and then stamping the older version number. The table of statements is indexed by version, and
 * its size also sets the newest version known.
 */
#include "support/journal_downgrade.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

namespace support {
namespace {

// What each version adds, undone: entry v undoes the step from v - 1 to v,
// indexes before the columns they cover.
const std::vector<std::vector<std::string>>& Undo() {
    // Entries 0 and 1 are empty because version 1 is the oldest target. SQLite refuses to drop a
    // column that an index still covers, hence the order inside an entry.
    static const std::vector<std::vector<std::string>> undo = {
        {},
        {},
        {"ALTER TABLE operations DROP COLUMN settled_outcome", "ALTER TABLE operations DROP COLUMN settled_code"},
        {"ALTER TABLE operations DROP COLUMN run_row", "ALTER TABLE operations DROP COLUMN run_id",
         "DROP TABLE run_rows", "DROP TABLE runs"},
        {"DROP INDEX runs_file", "DROP INDEX run_rows_request", "ALTER TABLE runs DROP COLUMN file_sha256"},
        {"DROP INDEX operations_kind", "DROP INDEX operations_outcome", "DROP INDEX operations_kind_outcome",
         "DROP INDEX operations_desk_kind", "DROP INDEX operations_desk_outcome", "DROP INDEX operations_desk",
         "DROP INDEX operations_source", "ALTER TABLE operations DROP COLUMN desk",
         "ALTER TABLE operations DROP COLUMN instance", "ALTER TABLE operations DROP COLUMN source",
         "DROP INDEX runs_source", "ALTER TABLE runs DROP COLUMN source", "ALTER TABLE runs DROP COLUMN desk",
         "ALTER TABLE runs DROP COLUMN instance"},
    };
    return undo;
}

}  // namespace

void DowngradeJournal(const std::string& path, int version) {
    // Six entries make 5 the newest. A new schema version needs its entry here, or its changes
    // would stay in the file.
    const int newest = static_cast<int>(Undo().size()) - 1;
    ASSERT_GE(version, 1);
    ASSERT_LE(version, newest);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::vector<std::string> statements;
    // For version 3 this takes entry 5, then entry 4; for the newest version it takes nothing.
    for (int v = newest; v > version; --v) statements.insert(statements.end(), Undo()[v].begin(), Undo()[v].end());
    statements.push_back("PRAGMA user_version = " + std::to_string(version));
    // EXPECT rather than ASSERT, so a refused statement does not return early and skip the close.
    for (const std::string& sql : statements)
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace support
