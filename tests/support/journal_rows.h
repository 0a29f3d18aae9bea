#pragma once
// The journal's rows read back with SQLite's own API on a connection of the
// test's (not the console's code), as another reader of the file would; a
// server's (a postgresql:// setting) on a read-only connection of its own.
#include <map>
#include <string>
#include <vector>

namespace support {

using JournalRow = std::map<std::string, std::string>;  // column name -> text ("<null>" for NULL)

// Every row of the operations table, oldest first; the test fails on an
// error. `path` is the file's, or a postgresql:// setting.
std::vector<JournalRow> journalRows(const std::string& path);

// The file's bytes with those of its write-ahead log after them.
std::string journalBytes(const std::string& path);

}  // namespace support
