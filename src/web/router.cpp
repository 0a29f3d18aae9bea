#include "web/router.h"

#include <algorithm>

#include "web/clean_path.h"
#include "web/url.h"

namespace web {

void Router::add(std::string pattern, Handler handler) {
    if (!pattern.empty() && pattern.back() == '/') {
        subtrees_.push_back({std::move(pattern), std::move(handler)});
        std::stable_sort(subtrees_.begin(), subtrees_.end(),
                         [](const Route& a, const Route& b) { return a.pattern.size() > b.pattern.size(); });
    } else {
        exact_.push_back({std::move(pattern), std::move(handler)});
    }
}

const Router::Route* Router::match(const std::string& path) const {
    for (const auto& r : exact_)
        if (r.pattern == path) return &r;
    for (const auto& r : subtrees_)
        if (path.compare(0, r.pattern.size(), r.pattern) == 0) return &r;
    return nullptr;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& location, int status) {
    w.header().set("Location", location);
    const bool get_or_head = r.method == "GET" || r.method == "HEAD";
    if (get_or_head) w.header().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(status);
    if (r.method == "GET") {
        std::string body =
            "<a href=\"" + html_escape(location) + "\">" + std::string(status_text(status)) + "</a>.\n\n";
        w.write(body);
    }
}

boost::asio::awaitable<void> Router::serve(ResponseWriter& w, const Request& r) const {
    if (r.path == "*") {
        // "OPTIONS *" asks about the server as a whole; nothing else may use "*".
        if (r.method != "OPTIONS") {
            w.close_after();
            w.write_header(400);
        }
        co_return;
    }
    std::string location_query = r.raw_query.empty() ? "" : "?" + r.raw_query;
    if (r.method != "CONNECT" && !is_clean_path(r.path)) {
        std::string clean = clean_path(r.path);
        if (clean != r.path) {
            redirect(w, r, escape_path(clean) + location_query, 301);
            co_return;
        }
    }
    const Route* route = match(r.path);
    // "/js" reaches "/js/" by a redirect rather than the catch-all page.
    if ((!route || route->pattern == "/") && !r.path.empty() && r.path.back() != '/') {
        std::string with_slash = r.path + "/";
        for (const auto& s : subtrees_) {
            if (s.pattern == with_slash) {
                redirect(w, r, escape_path(with_slash) + location_query, 301);
                co_return;
            }
        }
    }
    if (!route) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.header().set("X-Content-Type-Options", "nosniff");
        w.write_header(404);
        w.write("404 page not found\n");
        co_return;
    }
    co_await route->handler(w, r);
}

}  // namespace web
