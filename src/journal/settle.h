#pragma once
// Settling an order's unknown outcome from a verified query, on the writer's
// connection: the rules (the order still "unknown" and not settled, the
// query's recorded answer verified and naming the order's merchant and
// request ids), checked and applied in one write transaction.
#include <cstdint>

#include "journal/journal.h"

struct sqlite3;

namespace journal {

// Settles order_row from query_row's answer; otherwise the refusal says why
// and nothing changes.
SettleRefusal settle(db::Session& db, std::int64_t order_row, std::int64_t query_row);

// Settles every order (unknown, not settled) with the ids the query asked
// about and its answer names; how many. refusal.why when it settles nothing
// it could have.
int settle_from_query(db::Session& db, std::int64_t query_row, SettleRefusal& refusal);

}  // namespace journal
