#pragma once
// Request records filled from the submitted form; an absent parameter
// becomes "error", an empty one stays empty.
#include <cstddef>
#include <optional>
#include <string>

#include "models/PayOrder.h"
#include "models/PayQuery.h"
#include "web/form.h"

namespace gomod {

// The amount is read as the order page reads it (gomod/amount_text.h):
// "1,000.00" is sent as "1000.00"; a text that is no amount goes as it came.
models::PayOrder OrderFromForm(const web::Form& form);
// The longest remark the order form takes, in characters (code points).
inline constexpr std::size_t kRemarkLimit = 200;
// The words that refuse an order whose remark is longer than that, with its
// count ("210 / 200"), the same as the order page shows; nothing when it fits.
std::optional<std::string> RemarkRefusal(const models::PayOrder& o);
// The transfer query never carries an order id, whatever the form holds.
models::PayQuery QueryFromForm(const web::Form& form);
models::PayQuery VoucherFromForm(const web::Form& form);

}  // namespace gomod
