#pragma once
// How an operation stands in the journal: its row's state and the reason it
// ended so, each with the one text the journal stores, the history's JSON
// and CSV show, and the answer's X-Journal-Reason carries.
#include <optional>
#include <string>
#include <string_view>

namespace journal {

// "sending" (durable before the first byte leaves), then "not sent" (nothing
// left), "answered" (a verified answer) or "unknown" (bytes left and no
// verified answer).
enum class State { sending, not_sent, answered, unknown };

// Why it ended as it did; none ("") while it has not.
enum class Reason {
    none,
    could_not_connect,
    tls_trust_failed,
    not_sendable,
    http_error,
    bad_signature,
    no_signed_answer,
    answer_not_opened,
    transport_lost,
    console_stopped,
    abandoned,
    body_cut_short,
    verified,
};

std::string_view to_string(State s);
std::string_view to_string(Reason r);

// The value a stored text names; none for a text that names none.
template <class Value>
std::optional<Value> from_string(std::string_view text);
template <>
std::optional<State> from_string<State>(std::string_view text);
template <>
std::optional<Reason> from_string<Reason>(std::string_view text);

// Every state, and every reason a row can end with, in declaration order.
inline constexpr State kStates[] = {State::sending, State::not_sent, State::answered, State::unknown};
inline constexpr Reason kReasons[] = {
    Reason::could_not_connect, Reason::tls_trust_failed, Reason::not_sendable,      Reason::http_error,
    Reason::bad_signature,     Reason::no_signed_answer, Reason::answer_not_opened, Reason::transport_lost,
    Reason::console_stopped,   Reason::abandoned,        Reason::body_cut_short,    Reason::verified,
};

// The outcome a verified query gives an order: "success" (the gateway has it;
// its order id is copied onto the row) or "not placed" (the gateway says it
// has no such order). An answer that says neither for certain settles nothing.
inline constexpr const char* kSettledOutcomes[] = {"success", "not placed"};

// A row's outcome as every view shows it (list, filters, totals, CSV,
// detail), as an SQL expression over an operations row: the outcome a
// settling query gave it when one did, else an answered row's verdict
// ("success", "anomaly"), else its state ("unknown", "sending", "not sent").
std::string outcome_sql();

}  // namespace journal
