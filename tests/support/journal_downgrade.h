#pragma once
// A journal file taken back to an older schema version with SQLite's own API,
// as a console of that version would have left it: the rows stay, and the
// tables, columns and indexes the later versions add are dropped.
#include <string>

namespace support {

// Takes the closed journal file at `path` back to schema `version` (1 to the
// current one); the test fails on a statement SQLite refuses.
void DowngradeJournal(const std::string& path, int version);

}  // namespace support
