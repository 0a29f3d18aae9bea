#pragma once
// Request records filled from the submitted form; an absent parameter
// becomes "error", an empty one stays empty.
#include "models/PayOrder.h"
#include "models/PayQuery.h"
#include "web/form.h"

namespace gomod {

models::PayOrder OrderFromForm(const web::Form& form);
// The transfer query never carries an order id, whatever the form holds.
models::PayQuery QueryFromForm(const web::Form& form);
models::PayQuery VoucherFromForm(const web::Form& form);

}  // namespace gomod
