#pragma once
// The route table: exact paths first, then the longest subtree prefix ("/js/"
// before "/"). Unclean paths are redirected to their clean form, and a subtree
// named without its trailing slash to the name with it.
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/request.h"
#include "web/response_writer.h"

namespace web {

// A handler is a coroutine on its connection's event loop: one that must
// wait (for the CPU pool, the gateway) suspends and leaves the loop free.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

class Router {
public:
    // A pattern ending in "/" is a subtree; any other is an exact path. The
    // handler is a coroutine, or a plain function for one that never waits.
    template <class Fn>
    void handle(std::string pattern, Fn fn) {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&, ResponseWriter&, const Request&>>)
            add(std::move(pattern),
                [fn = std::move(fn)](ResponseWriter& w, const Request& r) -> boost::asio::awaitable<void> {
                    fn(w, r);
                    co_return;
                });
        else add(std::move(pattern), Handler(std::move(fn)));
    }
    boost::asio::awaitable<void> serve(ResponseWriter& w, const Request& r) const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
    };
    void add(std::string pattern, Handler handler);
    const Route* match(const std::string& path) const;

    std::vector<Route> exact_;
    std::vector<Route> subtrees_;  // longest first
};

// A redirect with a Location header and, for GET, a short HTML body linking to it.
void redirect(ResponseWriter& w, const Request& r, const std::string& location, int status);

}  // namespace web
