// The voucher request: a PayQuery with the order id, to the gateway's voucher path.
#include "gomod/Operation.h"
#include "gomod/forms.h"
#include "web/form.h"

namespace gomod {

boost::asio::awaitable<void> GenerateTransferVoucherRequest(web::ResponseWriter& w, const web::Request& r,
                                                            const Settings& settings, const Services& services) {
    co_await RunOperation(w, settings, services, VoucherFromForm(web::parse_form(r)),
                          "/transferAccount/generateTransferVoucher");
}

}  // namespace gomod
