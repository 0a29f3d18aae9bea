#pragma once
// What the status page shows of the running console: the last run of the
// set-up check and the count of operations. Shared by every request; each
// method takes the lock only for a copy.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gomod/setup_check.h"

namespace gomod {

struct CheckRun {
    std::vector<Finding> findings;
    std::string ran_at;  // local "YYYY/MM/DD HH:MM:SS"
    bool demo_gateway = false;
    bool complete = false;  // step 5 has come in
};

class StatusBoard {
public:
    // A new run with its local findings; returns the run's number.
    unsigned Start(const LocalCheck& local, std::string ran_at);
    // Step 5 of the run; dropped when a later run has started. Returns the run as it now stands.
    CheckRun Complete(unsigned run, Finding reach);
    CheckRun Last() const;

    void OperationStarted() { in_flight_.fetch_add(1); }
    void OperationEnded() {
        in_flight_.fetch_sub(1);
        served_.fetch_add(1);
    }
    std::uint64_t Served() const { return served_.load(); }
    std::uint64_t InFlight() const { return in_flight_.load(); }

private:
    mutable std::mutex lock_;
    CheckRun last_;
    unsigned run_ = 0;
    std::atomic<std::uint64_t> served_{0};
    std::atomic<std::uint64_t> in_flight_{0};
};

// Counts one operation while it runs, also when it is abandoned.
class CountedOperation {
public:
    explicit CountedOperation(StatusBoard& board) : board_(board) { board_.OperationStarted(); }
    ~CountedOperation() { board_.OperationEnded(); }
    CountedOperation(const CountedOperation&) = delete;
    CountedOperation& operator=(const CountedOperation&) = delete;

private:
    StatusBoard& board_;
};

}  // namespace gomod
