// The transfer order: a PayOrder from the form, to the gateway's order path.
#include "gomod/Operation.h"
#include "gomod/forms.h"
#include "web/form.h"

namespace gomod {

boost::asio::awaitable<void> OrderRequest(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                                          const Services& services) {
    co_await RunOperation(w, settings, services, OrderFromForm(web::parse_form(r)), "/transferAccount/order");
}

}  // namespace gomod
