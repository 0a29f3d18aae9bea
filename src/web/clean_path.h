#pragma once
// The canonical form of a URL path that routing and file lookup work on.
#include <string>
#include <string_view>

namespace web {

// Rooted, with repeated slashes collapsed, "." segments dropped and each ".."
// taking the segment before it away (at the root it stays at the root). A
// trailing slash stays when the input had one and the result is not "/".
// The empty path becomes "/".
std::string clean_path(std::string_view p);

// Whether clean_path(p) == p, found without making the cleaned copy: most
// paths a client sends are clean already.
bool is_clean_path(std::string_view p);

}  // namespace web
