#pragma once
// Sending a payout run: its queued rows through the order operation, the
// same one a form's order takes (same bytes to the gateway, same console
// lines, same journal row), at most the set concurrency at once and at most
// the set rate per second, as coroutines on the event loop that started the
// run (no thread per row). Settling: a query for each of its unknown rows,
// bounded the same way, each settled by its verified answer.
//
// Pause and cancel stop rows not yet sent; rows in flight finish. The brake
// pauses the run by itself after kBrakeAfterUnknowns unknown outcomes one after
// another, or at once when the gateway cannot be reached. Only queued rows
// are ever sent (see journal/runs.h for why a row cannot leave twice), and a
// run with unknown rows is settled before it may resume.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gomod/Services.h"
#include "gomod/Settings.h"

namespace gomod {

inline constexpr int kBrakeAfterUnknowns = 5;
// The console's progress line comes at most this often.
inline constexpr std::chrono::seconds kProgressLineEvery{5};

// What a run at work in this console shows beside what the journal holds.
struct LiveRun {
    bool settling = false;   // settling its unknown rows (else sending)
    std::int64_t done = 0;   // rows (or queries) ended since it started here
    std::int64_t total = 0;  // rows (or queries) it set out with
    double rate = 0;         // ended per second since it started here
    bool stopping = false;   // pause or cancel asked for: in-flight rows finishing
};

class BatchRuns {
public:
    BatchRuns() = default;
    BatchRuns(const BatchRuns&) = delete;
    BatchRuns& operator=(const BatchRuns&) = delete;

    // Starts (ready) or resumes (paused, interrupted) sending the run on the
    // calling coroutine's loop and returns once it is under way; the refusal
    // (with the HTTP status to answer) when it may not.
    struct Refusal {
        int status = 0;  // 0: started
        std::string why;
    };
    boost::asio::awaitable<Refusal> Send(const Settings& settings, const Services& services, std::int64_t run);
    // Queries every unknown row of the run, in the background likewise.
    boost::asio::awaitable<Refusal> Settle(const Settings& settings, const Services& services, std::int64_t run);
    // Pause or cancel of a run at work here: rows not yet sent stay (pause)
    // or are cancelled once those in flight end. False when it is not at work.
    bool Stop(std::int64_t run, bool cancel);

    std::optional<LiveRun> Live(std::int64_t run);

    struct Active;

private:
    std::shared_ptr<Active> enter(std::int64_t run, bool settling);
    void leave(std::int64_t run);

    std::mutex lock_;
    std::map<std::int64_t, std::shared_ptr<Active>> active_;
};

std::shared_ptr<BatchRuns> MakeBatchRuns();

}  // namespace gomod
