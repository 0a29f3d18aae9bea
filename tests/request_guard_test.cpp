// Who may start a gateway operation.
#include <gtest/gtest.h>

#include <ostream>

#include "gomod/request_guard.h"
#include "support/http_capture.h"

namespace {

struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allow_remote;
    bool refused;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << ": from " << c.remote;
    for (const auto& [k, v] : c.headers) *os << ", " << k << ": " << v;
    *os << (c.allow_remote ? " (remote clients allowed)" : "") << (c.refused ? " -> refused" : " -> allowed");
}

class GuardTable : public ::testing::TestWithParam<Case> {};

TEST_P(GuardTable, RefusesExactlyTheRequestsFromElsewhere) {
    const Case& c = GetParam();
    web::Request r = support::make_request("POST", "/transferAccountOrder", c.headers);
    r.remote_addr = c.remote;
    gomod::Settings s;
    s.allow_remote = c.allow_remote;
    EXPECT_EQ(gomod::OperationRefusal(r, s).has_value(), c.refused);
}

using H = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Requests, GuardTable,
    ::testing::Values(
        Case{"CurlOnThisMachine", "127.0.0.1:5000", H{{"Host", "localhost:8082"}}, false, false},
        Case{"OwnPagePost", "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}, {"Origin", "http://localhost:8082"}, {"Sec-Fetch-Site", "same-origin"}},
             false, false},
        Case{"Ipv6Loopback", "[::1]:5000", H{{"Host", "[::1]:8082"}, {"Origin", "http://[::1]:8082"}}, false, false},
        Case{"OtherLoopbackAddress", "127.0.0.2:5000", H{{"Host", "127.0.0.2:8082"}}, false, false},
        Case{"CrossSiteFetch", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Sec-Fetch-Site", "cross-site"}},
             false, true},
        Case{"SameSiteFetch", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Sec-Fetch-Site", "same-site"}},
             false, true},
        Case{"ForeignOrigin", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Origin", "https://evil.example"}},
             false, true},
        Case{"OriginOnAnotherPort", "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}, {"Origin", "http://localhost:3000"}}, false, true},
        Case{"OpaqueOrigin", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Origin", "null"}}, false, true},
        Case{"ReboundName", "127.0.0.1:5000",
             H{{"Host", "evil.example:8082"}, {"Origin", "http://evil.example:8082"}}, false, true},
        Case{"RemoteClient", "192.0.2.7:5000", H{{"Host", "192.0.2.1:8082"}}, false, true},
        Case{"RemoteClientAllowed", "192.0.2.7:5000", H{{"Host", "console.lan:8082"}}, true, false},
        Case{"CrossSiteEvenWhenRemoteAllowed", "192.0.2.7:5000",
             H{{"Host", "console.lan:8082"}, {"Sec-Fetch-Site", "cross-site"}}, true, true}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
