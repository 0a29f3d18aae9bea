#include "gomod/operation_row.h"

#include "base/error_log.h"

namespace gomod {

using boost::asio::awaitable;

awaitable<bool> OperationRow::begin() {
    if (journal_ == nullptr) co_return true;
    // Durable before the first byte leaves; without it the operation does not leave at all.
    journal::Begun begun = co_await journal_->Begin(entry_);
    if (begun.err && begun.in_flight > 0) {
        base::log_error("journal: the " + entry_.kind + " was not sent: " + *begun.err);
        held_by_ = begun.in_flight;
        held_by_desk_ = begun.in_flight_desk;
        ended_ = true;
        co_return false;
    }
    if (begun.err) {
        base::log_error("journal: the " + entry_.kind + " was not sent, its row could not be written: " + *begun.err);
        ended_ = true;
        co_return false;
    }
    id_ = begun.id;
    begun_ = true;
    co_return true;
}

awaitable<void> OperationRow::end(const std::string& errors) {
    if (ended_) co_return;
    ended_ = true;
    ending_.errors = errors;
    if (journal_ == nullptr) co_return;
    if (begun_) {
        // A failure leaves it "sending", which the next start turns into
        // "unknown", and goes to the error log.
        if (base::Error err = co_await journal_->End(id_, ending_))
            base::log_error("journal: row " + std::to_string(id_) + " could not be ended: " + *err);
        co_return;
    }
    // An operation that never left; nothing waits on its row but this answer.
    journal::Begun row = co_await journal_->Record(entry_, ending_);
    if (row.err)
        base::log_error(std::string("journal: an ") +
                        (ending_.reason == journal::Reason::abandoned ? "abandoned" : "unsent") +
                        " operation could not be recorded: " + *row.err);
    else id_ = row.id;
}

awaitable<void> OperationRow::end_failed(const std::string& errors, const char* failure) {
    if (ended_) co_return;
    if (ending_.state == journal::State::sending)
        ending_.state = begun_ ? journal::State::unknown : journal::State::not_sent;
    if (ending_.reason == journal::Reason::none) ending_.reason = journal::Reason::abandoned;
    co_await end(errors + failure + "\n");
}

}  // namespace gomod
