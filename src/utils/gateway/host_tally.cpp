#include "utils/gateway/host_tally.h"

#include <memory>

#include "utils/gateway/curl_handles.h"

namespace utils {

namespace {

constexpr std::size_t kRememberedHosts = 64;

std::string part(CURLU* u, CURLUPart which, unsigned flags) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, flags) != CURLUE_OK) return "";
    const curl::Text owned(raw);
    return raw;
}

}  // namespace

std::string HostTally::key(std::string_view url) {
    const curl::Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "";
    return part(u.get(), CURLUPART_SCHEME, 0) + "://" + part(u.get(), CURLUPART_HOST, 0) + ":" +
           part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool HostTally::begin(const std::string& host) {
    Host& h = hosts_[host];
    ++h.inFlight;
    return !h.multiplexed && static_cast<std::size_t>(h.inFlight) > idlePerHost_;
}

void HostTally::end(const std::string& host, long httpVersion) {
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return;
    Host& h = it->second;
    if (h.inFlight > 0) --h.inFlight;
    if (httpVersion != 0) h.multiplexed = httpVersion >= CURL_HTTP_VERSION_2_0;
    // Forget quiet hosts once there are many of them (the gateway is one).
    if (hosts_.size() > kRememberedHosts) {
        for (auto i = hosts_.begin(); i != hosts_.end();) {
            if (i->second.inFlight == 0) i = hosts_.erase(i);
            else ++i;
        }
    }
}

}  // namespace utils
