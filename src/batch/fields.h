#pragma once
// The order form's rules for one field's text, as its page applies them:
// what it tidies (trimmed ids, an amount in its normal form, a currency in
// capitals) and what it refuses (a missing value, a malformed amount, a
// currency that is not three letters, a value over the field's length, a
// control or invisible formatting character).
#include <cstddef>
#include <string>
#include <string_view>

namespace batch {

inline constexpr std::size_t kIdMaxLength = 64;       // merchantId, requestId, partnerId, receiverId
inline constexpr std::size_t kRemarkMaxLength = 200;  // remark
inline constexpr std::size_t kAmountWholeDigits = 13;

// Without spaces at either end: ASCII spaces and tabs, the no-break space
// and the ideographic (full-width) space.
std::string_view trim_spaces(std::string_view text);

// As the order page reads a typed amount: "12" -> "12.00", "012.5" -> "12.50",
// "１２．５" -> "12.50", "1,000.00" -> "1000.00" (commas between groups of three
// digits only). Text that is not such a decimal comes back trimmed, otherwise as typed.
std::string normalise_amount(std::string_view typed);

// Whether a normalised amount is one the form sends: at most thirteen whole
// digits, two decimals.
bool amount_well_formed(std::string_view normalised);

// Whether it is above zero.
bool amount_positive(std::string_view normalised);

// The length as the browser counts a field's maxlength: in UTF-16 code units.
std::size_t form_length(std::string_view utf8);

// Whether the text holds a control character (U+0000 to U+001F, U+007F to
// U+009F) or an invisible formatting one that can make a value read as
// another (bidirectional marks, embeddings, overrides and isolates,
// zero-width characters, the byte-order mark).
bool has_control(std::string_view utf8);

// A currency as the form tidies it: trimmed and in ASCII capitals.
std::string normalise_currency(std::string_view typed);

// Three capital letters.
bool currency_well_formed(std::string_view normalised);

}  // namespace batch
