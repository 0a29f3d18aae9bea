#pragma once
// Amounts as exact counts of cents: a file's totals are added in integers,
// never in floating point, and shown as the order form shows one amount.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace batch {

// Wide enough for 10,000 amounts of thirteen digits each.
__extension__ using Cents = unsigned __int128;

// The cents of a normalised amount ("1234.50"), or nullopt for any other text.
std::optional<Cents> parse_cents(std::string_view amount);

// "1234.50" for 123450.
std::string format_cents(Cents cents);

// A normalised amount in capital numerals as written on Chinese payment
// forms: "1004.05" gives "壹仟零肆元零伍分", "100000.00" gives "壹拾万元整".
// "" for text that is not a normalised amount below one trillion.
std::string capital_cny(std::string_view amount);

}  // namespace batch
