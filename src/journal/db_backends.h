#pragma once
// The two kinds of journal connection, made from a backend's own handle.
#include <memory>
#include <string>

#include "journal/db.h"
#include "journal/postgres.h"
#include "journal/sqlite.h"

namespace journal::db {

// An SQLite connection; its statements are prepared once and kept.
std::unique_ptr<Session> sqlite_session(sql::Db db);
// A PostgreSQL connection made from `setting`, which reconnect() connects
// with again after a loss.
std::unique_ptr<Session> pg_session(std::string setting, pg::Connection c);

}  // namespace journal::db
