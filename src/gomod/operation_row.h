#pragma once
// The journal row of one operation: its entry and how it ended, made
// durable before anything leaves and ended exactly once, whichever way the
// operation ends. A failure that passes through the steps it guards ends the
// row with what is known, then goes on to the request boundary.
#include <cstdint>
#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "journal/journal.h"

namespace gomod {

class OperationRow {
public:
    // No journal: every call does nothing and the row is never named.
    OperationRow(journal::Journal* journal, journal::Entry entry) : journal_(journal), entry_(std::move(entry)) {}

    journal::Entry& entry() { return entry_; }
    // How the operation stands, filled in by the steps as they go.
    journal::Ending& ending() { return ending_; }
    const journal::Ending& ending() const { return ending_; }
    // The row's id once it exists (0 before, and without a journal).
    std::int64_t id() const { return id_; }

    // The row in state "sending", committed and synced. False when it could
    // not be written: nothing may leave, and the row is settled as absent.
    boost::asio::awaitable<bool> begin();
    // When begin refused an order because a row still "sending" holds its
    // merchant and request ids: that row (0 otherwise). The refused attempt
    // leaves no row of its own.
    std::int64_t held_by() const { return held_by_; }
    // The desk whose console holds it ("" when the row names none).
    const std::string& held_by_desk() const { return held_by_desk_; }

    // Ends the row with the ending as the steps left it and the errors the
    // console showed: the begun row, or one row in one piece for an operation
    // that never left. Only the first call writes.
    boost::asio::awaitable<void> end(const std::string& errors);

    // Runs the steps. A failure that passes through ends the row (unless it
    // has ended): its reason abandoned unless a step named one, its state
    // unknown once it was begun (the gateway may have acted) and not sent
    // before, unless a step decided it, with the failure after the console's error lines. Then
    // named() tells the answer which row that was, and the failure goes on unchanged.
    template <class Steps, class Named>
    boost::asio::awaitable<void> guard(const std::string& errors, Steps steps, Named named);

private:
    boost::asio::awaitable<void> end_failed(const std::string& errors, const char* failure);

    journal::Journal* const journal_;
    journal::Entry entry_;
    journal::Ending ending_;
    std::int64_t id_ = 0;
    std::int64_t held_by_ = 0;
    std::string held_by_desk_;
    bool begun_ = false;
    bool ended_ = false;
};

template <class Steps, class Named>
boost::asio::awaitable<void> OperationRow::guard(const std::string& errors, Steps steps, Named named) {
    std::exception_ptr failure;
    std::string what;
    try {
        co_await steps();
    } catch (const std::exception& e) {
        failure = std::current_exception();
        what = e.what();
    }
    if (!failure) co_return;
    co_await end_failed(errors, what.c_str());
    named();
    std::rethrow_exception(failure);
}

}  // namespace gomod
