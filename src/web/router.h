#pragma once
// The route table: exact paths first, then the longest subtree prefix ("/js/"
// before "/"). Unclean paths are redirected to their clean form, and a subtree
// named without its trailing slash to the name with it.
#include <functional>
#include <string>
#include <vector>

#include "web/request.h"
#include "web/response_writer.h"

namespace web {

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Router {
public:
    // A pattern ending in "/" is a subtree; any other is an exact path. An
    // offloaded handler runs on the worker pool: for handlers that may wait
    // long (the gateway exchange), which must not hold a connection loop.
    void handle(std::string pattern, Handler handler, bool offload = false);
    void serve(ResponseWriter& w, Request& r) const;
    // True when the route the request reaches runs on the worker pool.
    bool offloads(const Request& r) const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
        bool offload = false;
    };
    const Route* match(const std::string& path) const;

    std::vector<Route> exact_;
    std::vector<Route> subtrees_;  // longest first
};

// A redirect with a Location header and, for GET, a short HTML body linking to it.
void redirect(ResponseWriter& w, const Request& r, const std::string& location, int status);

}  // namespace web
