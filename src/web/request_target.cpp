#include "web/request_target.h"

#include "web/url.h"

namespace web {

bool split_request_target(Request& req) {
    std::string_view t = req.target;
    if (t == "*") {
        req.raw_path = req.path = "*";
        return true;
    }
    // Absolute form: the scheme and authority are dropped; routing uses the path.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() >= scheme.size() && iequals(t.substr(0, scheme.size()), scheme)) {
            t.remove_prefix(scheme.size());
            size_t slash = t.find_first_of("/?");
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
            if (!t.empty() && t.front() == '?') return false;
            break;
        }
    }
    if (t.empty() || t.front() != '/') return false;
    size_t q = t.find('?');
    std::string_view raw_path = t.substr(0, q);
    req.raw_query.assign(q == std::string_view::npos ? std::string_view() : t.substr(q + 1));
    if (raw_path.find('%') == std::string_view::npos) {
        // Nothing to decode: the path is the raw one, copied into the room the request has.
        req.raw_path.assign(raw_path);
        req.path.assign(raw_path);
        return true;
    }
    auto decoded = unescape_path(raw_path);
    if (!decoded) return false;
    req.raw_path.assign(raw_path);
    req.path = std::move(*decoded);
    return true;
}

}  // namespace web
