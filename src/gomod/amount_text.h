#pragma once
// Amounts in yuan as the order form takes them, read as text from first to
// last: no floating point touches them. The order page reads an amount by
// the same rules before it sends one.
#include <optional>
#include <string>
#include <string_view>

namespace gomod {

// The amount as plain digits: spaces around it dropped, full-width digits,
// full stop and comma made ASCII, and thousands separators taken out where
// they stand in groups of three ("1,000.00" -> "1000.00", "１２．５" -> "12.5").
// Nothing when the text is no plain decimal ("12", "12.", "12.345") then.
std::optional<std::string> PlainAmount(std::string_view text);

// A plain amount with at most two places in its usual writing: no leading
// zeros, two places ("007" -> "7.00", "1,000.5" -> "1000.50"). Nothing for
// any other text.
std::optional<std::string> NormalisedAmount(std::string_view text);

}  // namespace gomod
