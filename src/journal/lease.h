#pragma once
// Who may settle which rows on a shared journal. Each console instance holds
// a lease while it runs: a session advisory lock on its number in the
// consoles table, held by the writer's connection (so it ends when the
// console does, killed or not, or when its connection is lost). A console
// starting turns "sending" into "unknown" ("console stopped") only for the
// rows and runs of instances whose lease it can take, never for a running
// desk's. On a desk's own file there is one console: every row is its own.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "journal/db.h"

namespace journal {

struct Author;

// A new console instance's name, unique to this start: 16 random lower-case
// hex digits; "" when the system's random source failed.
std::string new_instance();

// Records the instance in the consoles table (once) and takes its lease;
// the error when it cannot be had.
base::Error take_lease(db::Session& db, const Author& author);

// The rows left "sending" by instances whose lease is gone (not `own`) become
// unknown, and their runs left "sending" interrupted. A lease is gone when it
// is free at two looks some seconds apart: a running console that lost its
// connection for a moment has taken its own back by the second.
base::Error mark_stopped_consoles(db::Session& db, const std::string& own);

// Which console's rows: none for every console's, "" for rows that name none.
using Instance = std::optional<std::string>;
// " AND instance ..." for those rows (its value, if any, bound at $at), "" for all.
std::string instance_clause(const Instance& instance, int at, std::vector<db::Value>& values);

// The rows left "sending" (by `instance`'s console) become unknown, "console stopped".
base::Error mark_interrupted(db::Session& db, const Instance& instance);

}  // namespace journal
