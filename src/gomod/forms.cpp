#include "gomod/forms.h"

#include "gomod/amount_text.h"
#include "utils/JsonUtils.h"

namespace gomod {

models::PayOrder OrderFromForm(const web::Form& form) {
    models::PayOrder o;
    o.MerchantId = utils::IsNull(form.first("merchantId"));
    o.RequestId = utils::IsNull(form.first("requestId"));
    o.PartnerId = utils::IsNull(form.first("partnerId"));
    o.ReceiverId = utils::IsNull(form.first("receiverId"));
    o.Amount = utils::IsNull(form.first("amount"));
    if (std::optional<std::string> plain = PlainAmount(o.Amount)) o.Amount = std::move(*plain);
    o.Currency = utils::IsNull(form.first("currency"));
    o.NotifyUrl = utils::IsNull(form.first("notifyUrl"));
    o.Remark = utils::IsNull(form.first("remark"));
    o.DeputeMark = utils::IsNull(form.first("deputeMark"));
    return o;
}

namespace {

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::optional<std::string> RemarkRefusal(const models::PayOrder& o) {
    const std::size_t n = characters(o.Remark);
    if (n <= kRemarkLimit) return std::nullopt;
    const std::string count = std::to_string(n) + " / " + std::to_string(kRemarkLimit);
    return "备注太长：" + count + " 个字符 · the remark is too long: " + count + " characters";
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
