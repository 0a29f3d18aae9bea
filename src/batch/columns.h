#pragma once
// The columns a payout file may have, found by their header names in any
// order: the template's bilingual name ("收款方 receiverId"), the Chinese
// alone or the English alone (the order form's field name, in any case); the
// order page's own Chinese labels ("收款方编号") are taken as well.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace batch {

enum class Field { receiver_id, amount, currency, remark, request_id, merchant_id, partner_id };
inline constexpr std::size_t kFieldCount = 7;

struct FieldName {
    Field field;
    std::string_view zh, en;   // en is the order form's field name
    std::string_view zh_form;  // the order page's Chinese label, where it differs from zh
    bool required;             // the file must have the column
};

// In the template's order.
inline constexpr std::array<FieldName, kFieldCount> kFieldNames = {{
    {Field::receiver_id, "收款方", "receiverId", "收款方编号", true},
    {Field::amount, "金额", "amount", "转账金额", true},
    {Field::currency, "币种", "currency", "", true},
    {Field::remark, "备注", "remark", "", false},
    {Field::request_id, "请求流水号", "requestId", "", false},
    {Field::merchant_id, "商户号", "merchantId", "商户编号", false},
    {Field::partner_id, "合作方", "partnerId", "合作方编号", false},
}};

const FieldName& name_of(Field field);

// "收款方 receiverId".
std::string bilingual_name(Field field);

// The field a header cell names, or nullopt for a column of the operator's own.
std::optional<Field> field_of_header(std::string_view cell);

// Where each field's column is in the header.
struct Columns {
    std::array<std::optional<std::size_t>, kFieldCount> at{};
    std::optional<std::size_t> of(Field f) const { return at[static_cast<std::size_t>(f)]; }
};

struct HeaderRead {
    Columns columns;
    std::vector<Field> missing;         // required fields without a column
    std::vector<std::string> repeated;  // header cells naming a field another cell named already
};

HeaderRead read_header(const std::vector<std::string>& header);

}  // namespace batch
