#include "platform/mime_registry.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/whole_file.h"
#endif

#include "text/ascii.h"

namespace platform {

std::vector<std::pair<std::string, std::string>> parse_mime_types(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    ascii::Pieces lines(text, '\n');
    for (std::string_view line; lines.next(line);) {
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            size_t start = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 2) continue;
        for (size_t k = 1; k < fields.size(); ++k) {
            std::string ext = ".";
            ext.append(fields[k]);
            out.emplace_back(std::move(ext), std::string(fields[0]));
        }
    }
    return out;
}

#ifdef _WIN32

std::vector<std::pair<std::string, std::string>> registered_mime_types() {
    std::vector<std::pair<std::string, std::string>> out;
    HKEY root = HKEY_CLASSES_ROOT;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD name_len = sizeof name;
        LONG rc = RegEnumKeyExA(root, index, name, &name_len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        if (name_len < 2 || name[0] != '.') continue;
        HKEY key;
        if (RegOpenKeyExA(root, name, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) continue;
        char value[256];
        DWORD type = 0, value_len = sizeof value - 1;
        if (RegQueryValueExA(key, "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(value), &value_len) ==
                ERROR_SUCCESS &&
            type == REG_SZ && value_len > 0) {
            value[value_len] = '\0';
            std::string v = value;  // REG_SZ may or may not count its terminator
            if (!v.empty()) out.emplace_back(std::string(name, name_len), std::move(v));
        }
        RegCloseKey(key);
    }
    return out;
}

#else

std::vector<std::pair<std::string, std::string>> registered_mime_types() {
    static const char* const files[] = {
        "/etc/mime.types",
        "/etc/apache2/mime.types",
        "/etc/apache/mime.types",
        "/etc/httpd/conf/mime.types",
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* path : files) {
        // A table that cannot be opened is skipped; of one that fails part-way, what was read counts.
        const WholeFile file = read_whole_file(path, FileKinds::any);
        auto pairs = parse_mime_types(file.bytes);
        out.insert(out.end(), std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
    }
    return out;
}

#endif

}  // namespace platform
