#include "gomod/request_guard.h"

#include <boost/asio/ip/address.hpp>

#include "text/ascii.h"
#include "web/error_log.h"

namespace gomod {

namespace {

struct HostPort {
    std::string host;  // lower case, IPv6 without brackets
    std::string port;  // "" when not given
};

// "Example.com:8082", "[::1]:8082", "localhost".
std::optional<HostPort> split_host(std::string_view authority) {
    HostPort hp;
    if (authority.empty()) return std::nullopt;
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = ascii::to_lower(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            hp.port = std::string(rest.substr(1));
        }
        return hp;
    }
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        hp.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    hp.host = ascii::to_lower(authority);
    return hp;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

// Origin "http://host[:port]" against the request's Host, default ports filled in.
bool same_origin(std::string_view origin, std::string_view host_header) {
    std::string scheme;
    if (origin.substr(0, 7) == "http://")
        scheme = "http";
    else if (origin.substr(0, 8) == "https://")
        scheme = "https";
    else
        return false;  // "null" and anything else opaque
    auto o = split_host(origin.substr(scheme.size() + 3));
    auto h = split_host(host_header);
    if (!o || !h) return false;
    const std::string default_port = scheme == "https" ? "443" : "80";
    if (o->port.empty()) o->port = default_port;
    if (h->port.empty()) h->port = "80";  // the console speaks plain HTTP
    return o->host == h->host && o->port == h->port;
}

}  // namespace

bool IsLoopbackClient(const std::string& remote_addr) {
    auto hp = split_host(remote_addr);
    return hp && is_loopback_host(hp->host) && hp->host != "localhost";
}

std::optional<std::string> OperationRefusal(const web::Request& r, const Settings& settings) {
    if (!settings.allow_remote && !IsLoopbackClient(r.remote_addr))
        return "operations run only for clients on this machine (TRANSFER_CONSOLE_ALLOW_REMOTE=1 allows others)";
    const std::string* host = r.headers.get("Host");
    // A page that rebinds its own name to 127.0.0.1 still names itself in Host.
    if (!settings.allow_remote && host) {
        auto hp = split_host(*host);
        if (!hp || !is_loopback_host(hp->host))
            return "operations run only when the console is addressed as localhost or a loopback address";
    }
    if (const std::string* site = r.headers.get("Sec-Fetch-Site")) {
        const std::string s = ascii::to_lower(*site);
        if (s == "cross-site" || s == "same-site") return "the request was sent from another site's page";
    }
    if (const std::string* origin = r.headers.get("Origin")) {
        if (!host || !same_origin(*origin, *host)) return "the request was sent from another origin: " + *origin;
    }
    return std::nullopt;
}

bool RefuseIfNotAllowed(web::ResponseWriter& w, const web::Request& r, const Settings& settings, const char* what) {
    auto why = OperationRefusal(r, settings);
    if (!why) return false;
    web::log_error(std::string(what) + " refused for " + r.remote_addr + ": " + *why + " (" + r.method + " " + r.target +
                   ")");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(403);
    w.write("403 Forbidden: " + *why + "\n");
    return true;
}

}  // namespace gomod
