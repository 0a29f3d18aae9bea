#pragma once
// Content types of files by their extension.
#include <string>
#include <string_view>

namespace web {

// The type for an extension with its dot (".js"), compared without regard to
// ASCII case; empty when neither the built-in table nor the types the system
// registers know it. The built-in table wins; a text type from the system
// without a charset gets "; charset=utf-8". The table is built once and
// never changes, so the text stays valid for the life of the process.
std::string_view type_by_extension(std::string_view ext);

}  // namespace web
