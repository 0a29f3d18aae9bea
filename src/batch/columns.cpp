/*
 * Ties a file's header cells to fields through the kFieldNames table. read_header hands each cell
 * to field_of_header, keeps the index of the column found, and afterwards walks the table for
 * required fields that got none. Cells naming no field are passed over.
 */
#include "batch/columns.h"

#include "batch/fields.h"
#include "text/ascii.h"

namespace batch {

// The enum value is the index, so kFieldNames must list its entries in the order Field declares
// them.
const FieldName& name_of(Field field) { return kFieldNames[static_cast<std::size_t>(field)]; }

std::string bilingual_name(Field field) {
    const FieldName& n = name_of(field);
    return std::string(n.zh) + " " + std::string(n.en);
}

namespace {

// "收款方 receiverId", "收款方receiverId": the Chinese, then the English.
bool is_bilingual(std::string_view name, std::string_view zh, std::string_view en) {
    if (zh.empty() || !name.starts_with(zh)) return false;
    return ascii::iequals(trim_spaces(name.substr(zh.size())), en);
}

}  // namespace

std::optional<Field> field_of_header(std::string_view cell) {
    const std::string_view name = trim_spaces(cell);
    for (const FieldName& n : kFieldNames) {
        if (ascii::iequals(name, n.en)) return n.field;
        for (std::string_view zh : {n.zh, n.zh_form})
            if (!zh.empty() && (name == zh || is_bilingual(name, zh, n.en))) return n.field;
    }
    return std::nullopt;
}

HeaderRead read_header(const std::vector<std::string>& header) {
    HeaderRead read;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::optional<Field> f = field_of_header(header[i]);
        if (!f) continue;
        auto& at = read.columns.at[static_cast<std::size_t>(*f)];
        // The first column wins: if cells 1 and 4 both name amount, at keeps 1 and cell 4's text
        // goes to repeated.
        if (at) read.repeated.push_back(header[i]);
        else at = i;
    }
    for (const FieldName& n : kFieldNames)
        if (n.required && !read.columns.of(n.field)) read.missing.push_back(n.field);
    return read;
}

}  // namespace batch
