#pragma once
// Keeps at most a given number of idle connections per host in the
// transport's pool (two by default). libcurl has no such limit
// (CURLMOPT_MAX_HOST_CONNECTIONS caps active connections, which would make
// exchanges wait), so the transport marks an exchange "close when done"
// (CURLOPT_FORBID_REUSE) when it starts while that many others to the same
// host are in flight. Only exchanges that started among the first ones hand
// their connection back, so the idle ones never number more. A host whose last answer came over HTTP/2 is left alone:
// its exchanges share one connection. Used by the transport's thread only.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace utils {

class HostTally {
public:
    explicit HostTally(std::size_t idlePerHost) : idlePerHost_(idlePerHost) {}

    // "scheme://host:port" of the address, "" when it does not parse.
    static std::string key(std::string_view url);

    // An exchange to the host starts; true when its connection must be closed
    // when it ends.
    bool begin(const std::string& host);

    // It ended; `httpVersion` is libcurl's CURL_HTTP_VERSION_* of its answer
    // (0 when unknown).
    void end(const std::string& host, long httpVersion);

private:
    struct Host {
        int inFlight = 0;
        bool multiplexed = false;
    };
    std::size_t idlePerHost_;
    std::unordered_map<std::string, Host> hosts_;
};

}  // namespace utils
