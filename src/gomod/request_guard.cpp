#include "gomod/request_guard.h"

#include <boost/asio/ip/address.hpp>

#include "base/error_log.h"
#include "text/ascii.h"

namespace gomod {

namespace {

struct HostPort {
    std::string host;         // lower case, IPv6 without brackets
    std::string port;         // "" when not given
    bool port_given = false;  // a ':' after the host, even with nothing behind it
};

// A zone in the form a URL gives it ("fe80::1%25eth0") read as the address
// is written elsewhere ("fe80::1%eth0").
std::string raw_zone(std::string host) {
    if (size_t at = host.find("%25"); at != std::string::npos) host.erase(at + 1, 2);
    return host;
}

// "Example.com:8082", "[::1]:8082", "localhost".
std::optional<HostPort> split_host(std::string_view authority) {
    HostPort hp;
    if (authority.empty()) return std::nullopt;
    if (authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hp.host = raw_zone(ascii::to_lower(authority.substr(1, close - 1)));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            hp.port = std::string(rest.substr(1));
            hp.port_given = true;
        }
        return hp;
    }
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        hp.port = std::string(authority.substr(colon + 1));
        hp.port_given = true;
        authority = authority.substr(0, colon);
    }
    hp.host = ascii::to_lower(authority);
    return hp;
}

// The port a Host names, when it is this console's or absent: digits only,
// the number the connection arrived on.
bool console_port(const HostPort& named, const web::Request& r) {
    if (!named.port_given) return true;
    auto local = split_host(r.local_addr);
    if (!local || named.port.empty() || named.port.size() > 5) return false;
    for (char c : named.port)
        if (c < '0' || c > '9') return false;
    return local->port.empty() || std::stoul(named.port) == std::stoul(local->port);
}

// The authority the request names: an absolute-form target's (it takes the
// place of Host), else the Host field. Nothing when it names none, or
// names one with user information.
std::optional<std::string> named_authority(const web::Request& r) {
    std::string_view t = r.target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() < scheme.size() || !ascii::iequals(t.substr(0, scheme.size()), scheme)) continue;
        t.remove_prefix(scheme.size());
        std::string_view authority = t.substr(0, t.find_first_of("/?#"));
        if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
        return std::string(authority);
    }
    const std::string* host = r.headers.get("Host");
    if (!host) return std::nullopt;
    return *host;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    return !ec && addr.is_loopback();
}

// The same host named two ways: addresses compared as addresses ("::1" and
// "0:0:0:0:0:0:0:1"), names as lower-case text.
bool same_host(const std::string& a, const std::string& b) {
    boost::system::error_code ea, eb;
    auto x = boost::asio::ip::make_address(a, ea);
    auto y = boost::asio::ip::make_address(b, eb);
    if (!ea && !eb) return x == y;
    return ea && eb && a == b;
}

// A page of another site whose name now points at this machine still names
// itself in Host, so only the names of this console count: loopback,
// localhost, the address the connection arrived on (one of this machine's
// own) and the names the operator listed.
bool console_host(const std::string& host, const web::Request& r, const Settings& settings) {
    if (is_loopback_host(host)) return true;
    if (auto local = split_host(r.local_addr); local && !local->host.empty() && same_host(host, local->host))
        return true;
    for (const std::string& name : settings.allowed_hosts)
        if (same_host(host, name)) return true;
    return false;
}

// The console speaks plain HTTP, so its origin is "http://" and the Host the
// request names (default port filled in); "https://" is another origin.
bool same_origin(std::string_view origin, std::string_view host_header) {
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) return false;  // "https://...", "null" and anything opaque
    auto o = split_host(origin.substr(scheme.size()));
    auto h = split_host(host_header);
    if (!o || !h) return false;
    if (o->port.empty()) o->port = "80";
    if (h->port.empty()) h->port = "80";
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
    // One of each, or a proxy that reads the other one would decide.
    for (const char* name : {"Host", "Origin", "Sec-Fetch-Site"})
        if (r.headers.count(name) > 1) return std::string("the request carries more than one ") + name + " field";
    // Remote use lifts the client's rule only: the Host rule holds either way.
    const std::optional<std::string> host = named_authority(r);
    if (!host) return "the request names no host (HTTP/1.0 without Host)";
    auto hp = split_host(*host);
    if (!hp || !console_host(hp->host, r, settings))
        return "operations run only when the console is addressed as localhost, a loopback address, one of "
               "this machine's addresses or a name in TRANSFER_CONSOLE_ALLOWED_HOSTS";
    if (!console_port(*hp, r)) return "the request addresses another port: " + *host;
    if (const std::string* site = r.headers.get("Sec-Fetch-Site")) {
        const std::string s = ascii::to_lower(*site);
        if (s == "cross-site" || s == "same-site") return "the request was sent from another site's page";
    }
    if (const std::string* origin = r.headers.get("Origin")) {
        if (!same_origin(*origin, *host)) return "the request was sent from another origin: " + *origin;
    }
    return std::nullopt;
}

bool RefuseIfNotAllowed(web::ResponseWriter& w, const web::Request& r, const Settings& settings, const char* what) {
    auto why = OperationRefusal(r, settings);
    if (!why) return false;
    // A page can send these in a loop: repeats from one peer are collapsed.
    const std::string kind = std::string(what) + " refused: " + why->substr(0, why->find(':'));
    base::log_refusal(
        kind, r.remote_addr,
        std::string(what) + " refused for " + r.remote_addr + ": " + *why + " (" + r.method + " " + r.target + ")");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(403);
    w.write("403 Forbidden: " + *why + "\n");
    return true;
}

}  // namespace gomod
