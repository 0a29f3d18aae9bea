#include "gomod/forms.h"

#include "utils/JsonUtils.h"

namespace gomod {

models::PayOrder OrderFromForm(const web::Form& form) {
    models::PayOrder o;
    o.MerchantId = utils::IsNull(form.get("merchantId"));
    o.RequestId = utils::IsNull(form.get("requestId"));
    o.PartnerId = utils::IsNull(form.get("partnerId"));
    o.ReceiverId = utils::IsNull(form.get("receiverId"));
    o.Amount = utils::IsNull(form.get("amount"));
    o.Currency = utils::IsNull(form.get("currency"));
    o.NotifyUrl = utils::IsNull(form.get("notifyUrl"));
    o.Remark = utils::IsNull(form.get("remark"));
    o.DeputeMark = utils::IsNull(form.get("deputeMark"));
    return o;
}

models::PayQuery QueryFromForm(const web::Form& form) {
    models::PayQuery q;
    q.MerchantId = utils::IsNull(form.get("merchantId"));
    q.RequestId = utils::IsNull(form.get("requestId"));
    q.PartnerId = utils::IsNull(form.get("partnerId"));
    return q;
}

models::PayQuery VoucherFromForm(const web::Form& form) {
    models::PayQuery q = QueryFromForm(form);
    q.OrderId = utils::IsNull(form.get("orderId"));
    return q;
}

}  // namespace gomod
