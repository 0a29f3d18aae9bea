#pragma once
// A payout run as a confirmed file of merchant M1 and partner P1 makes it,
// for tests of the journal's runs.
#include <string>

#include "journal/runs.h"

namespace support {

// A run from "pay.csv" (UTF-8, columns receiverId and amount) of `queued`
// queued rows and one dropped row after them, on lines 2 on; row i (from 1)
// pays receiver "RC<i>" "<i>.50" CNY under request id `prefix` followed by
// first_id + i - 1. Its file digest is left empty.
journal::NewRun SampleRun(int queued, const std::string& prefix, int first_id = 1);

}  // namespace support
