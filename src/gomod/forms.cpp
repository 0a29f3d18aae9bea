#include "gomod/forms.h"

#include "utils/JsonUtils.h"

namespace gomod {

models::PayOrder OrderFromForm(const web::Form& form) {
    models::PayOrder o;
    o.MerchantId = utils::IsNull(form.first("merchantId"));
    o.RequestId = utils::IsNull(form.first("requestId"));
    o.PartnerId = utils::IsNull(form.first("partnerId"));
    o.ReceiverId = utils::IsNull(form.first("receiverId"));
    o.Amount = utils::IsNull(form.first("amount"));
    o.Currency = utils::IsNull(form.first("currency"));
    o.NotifyUrl = utils::IsNull(form.first("notifyUrl"));
    o.Remark = utils::IsNull(form.first("remark"));
    o.DeputeMark = utils::IsNull(form.first("deputeMark"));
    return o;
}

models::PayQuery QueryFromForm(const web::Form& form) {
    models::PayQuery q;
    q.MerchantId = utils::IsNull(form.first("merchantId"));
    q.RequestId = utils::IsNull(form.first("requestId"));
    q.PartnerId = utils::IsNull(form.first("partnerId"));
    return q;
}

models::PayQuery VoucherFromForm(const web::Form& form) {
    models::PayQuery q = QueryFromForm(form);
    q.OrderId = utils::IsNull(form.first("orderId"));
    return q;
}

}  // namespace gomod
