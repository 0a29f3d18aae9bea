#include "web/clean_path.h"

#include "text/ascii.h"

namespace web {

std::string clean_path(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 1);
    out.push_back('/');
    ascii::Pieces segments(p, '/');
    for (std::string_view seg; segments.next(seg);) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // Drop the last segment written, never the root.
            if (out.size() > 1) {
                out.pop_back();  // its trailing '/'
                out.erase(out.rfind('/') + 1);
            }
            continue;
        }
        out.append(seg);
        out.push_back('/');
    }
    // Segments were written with a '/' after each; keep it only where the input had one.
    if (out.size() > 1 && (p.empty() || p.back() != '/')) out.pop_back();
    return out;
}

bool is_clean_path(std::string_view p) {
    // Rooted, no repeated slash, and no segment "." or "..".
    if (p.empty() || p.front() != '/' || p.find("//") != std::string_view::npos) return false;
    ascii::Pieces segments(p.substr(1), '/');
    for (std::string_view seg; segments.next(seg);)
        if (seg == "." || seg == "..") return false;
    return true;
}

}  // namespace web
