// The transfer query: a PayQuery without order id, to the gateway's query path.
#include "gomod/Operation.h"
#include "gomod/forms.h"
#include "web/form.h"

namespace gomod {

boost::asio::awaitable<void> QueryRequest(web::ResponseWriter& w, const web::Request& r, const Settings& settings,
                                          const Services& services) {
    co_await RunOperation(w, settings, services, QueryFromForm(web::parse_form(r)), "/transferAccount/query");
}

}  // namespace gomod
