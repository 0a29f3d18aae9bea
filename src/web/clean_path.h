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

}  // namespace web
