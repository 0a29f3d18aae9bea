#include "batch/columns.h"

#include "batch/fields.h"
#include "text/ascii.h"

namespace batch {

const FieldName& name_of(Field field) { return kFieldNames[static_cast<std::size_t>(field)]; }

std::string bilingual_name(Field field) {
    const FieldName& n = name_of(field);
    return std::string(n.zh) + " " + std::string(n.en);
}

std::optional<Field> field_of_header(std::string_view cell) {
    const std::string_view name = trim_spaces(cell);
    for (const FieldName& n : kFieldNames) {
        if (name == n.zh || ascii::iequals(name, n.en)) return n.field;
        // Bilingual: the Chinese, spaces, the English.
        if (name.starts_with(n.zh)) {
            const std::string_view rest = trim_spaces(name.substr(n.zh.size()));
            if (rest.size() < name.size() - n.zh.size() && ascii::iequals(rest, n.en)) return n.field;
        }
    }
    return std::nullopt;
}

HeaderRead read_header(const std::vector<std::string>& header) {
    HeaderRead read;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::optional<Field> f = field_of_header(header[i]);
        if (!f) continue;
        auto& at = read.columns.at[static_cast<std::size_t>(*f)];
        if (at) read.repeated.push_back(header[i]);
        else at = i;
    }
    for (const FieldName& n : kFieldNames)
        if (n.required && !read.columns.of(n.field)) read.missing.push_back(n.field);
    return read;
}

}  // namespace batch
