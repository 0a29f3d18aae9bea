// The transfer order: a PayOrder from the form, to the gateway's order path.
// A remark longer than the form takes is refused before anything is signed.
#include "gomod/Operation.h"
#include "gomod/forms.h"
#include "web/form.h"

namespace gomod {

boost::asio::awaitable<void> OrderRequest(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                                          const Services& services) {
    models::PayOrder order = OrderFromForm(web::parse_form(r));
    if (std::optional<std::string> refusal = RemarkRefusal(order)) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.write_header(400);
        w.write("400 Bad Request: " + *refusal + "; nothing was sent to the gateway\n");
        co_return;
    }
    co_await RunOperation(w, settings, services, std::move(order), "/transferAccount/order");
}

}  // namespace gomod
