#include "support/journal_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "base/journal_name.h"
#include "journal/db.h"
#include "support/files.h"

namespace support {

namespace {

std::vector<JournalRow> serverRows(const std::string& setting) {
    std::vector<JournalRow> rows;
    base::Error err;
    const auto db = journal::db::reader(setting, err);
    if (!db) {
        ADD_FAILURE() << "connect to " << base::shown_journal(setting) << ": " << err.value_or("");
        return rows;
    }
    const journal::db::Reply all = db->run("SELECT * FROM operations ORDER BY id");
    if (!all.ok()) ADD_FAILURE() << "read " << base::shown_journal(setting) << ": " << all.error;
    for (int r = 0; r < all.rows(); ++r) {
        JournalRow row;
        for (std::size_t i = 0; i < all.columns.size(); ++i) row[all.columns[i]] = all.values[r][i].value_or("<null>");
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::vector<JournalRow> journalRows(const std::string& path) {
    if (base::is_postgres_uri(path)) return serverRows(path);
    std::vector<JournalRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "open " << path << ": " << (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM operations ORDER BY id", -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "read " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        JournalRow row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            row[sqlite3_column_name(st, i)] =
                text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, i))) : "<null>";
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string journalBytes(const std::string& path) {
    std::string all = readFile(path);
    if (std::filesystem::exists(path + "-wal")) all += readFile(path + "-wal");
    return all;
}

}  // namespace support
