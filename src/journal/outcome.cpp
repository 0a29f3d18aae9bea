/*
 * Turns the journal's states and reasons into their stored texts and back, using one table per
 * enum for both directions, so from_string reads what to_string wrote. The SQL for a row's outcome
 * takes its state text from the same table. Changing a text leaves rows stored under the old one
 * unmatched.
 */
#include "journal/outcome.h"

#include <utility>

namespace journal {

namespace {

constexpr std::pair<State, std::string_view> kStateTexts[] = {
    {State::sending, "sending"},
    {State::not_sent, "not sent"},
    {State::answered, "answered"},
    {State::unknown, "unknown"},
};

constexpr std::pair<Reason, std::string_view> kReasonTexts[] = {
    {Reason::none, ""},
    {Reason::could_not_connect, "could not connect"},
    {Reason::tls_trust_failed, "tls trust failed"},
    {Reason::not_sendable, "not sendable"},
    {Reason::http_error, "http error"},
    {Reason::bad_signature, "bad signature"},
    {Reason::no_signed_answer, "no signed answer"},
    {Reason::answer_not_opened, "answer not opened"},
    {Reason::transport_lost, "transport lost"},
    {Reason::console_stopped, "console stopped"},
    {Reason::abandoned, "abandoned"},
    {Reason::body_cut_short, "body cut short"},
    {Reason::verified, "verified"},
};

template <class Value, std::size_t N>
std::string_view text_of(const std::pair<Value, std::string_view> (&table)[N], Value v) {
    for (const auto& [value, text] : table)
        if (value == v) return text;
    // Reached when the table lacks the value. For a Reason this looks the same as none, so a new
    // enumerator needs its table entry too.
    return "";
}

// The match is exact, case included: "" gives Reason::none but no State.
template <class Value, std::size_t N>
std::optional<Value> value_of(const std::pair<Value, std::string_view> (&table)[N], std::string_view t) {
    for (const auto& [value, text] : table)
        if (text == t) return value;
    return std::nullopt;
}

}  // namespace

std::string_view to_string(State s) { return text_of(kStateTexts, s); }
std::string_view to_string(Reason r) { return text_of(kReasonTexts, r); }

template <>
std::optional<State> from_string<State>(std::string_view text) {
    return value_of(kStateTexts, text);
}
template <>
std::optional<Reason> from_string<Reason>(std::string_view text) {
    return value_of(kReasonTexts, text);
}

std::string outcome_sql() {
    // The first branch that applies wins: an "unknown" row with settled_outcome "success" shows
    // "success". The state text goes between quotes unescaped, so it must hold no single quote.
    return std::string("CASE WHEN settled_outcome IS NOT NULL THEN settled_outcome WHEN state = '") +
           std::string(to_string(State::answered)) + "' THEN verdict ELSE state END";
}

}  // namespace journal
