// Who may start a gateway operation.
#include <gtest/gtest.h>

#include <ostream>

#include "gomod/request_guard.h"
#include "support/environment.h"
#include "support/http_capture.h"

namespace {

struct Case {
    const char* name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allow_remote;
    bool refused;
    std::string local = "127.0.0.1:8082";  // the address the connection arrived on
    std::vector<std::string> allowed_hosts = {};
    std::string target = "/transferAccountOrder";
    int version = 11;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << ": from " << c.remote;
    for (const auto& [k, v] : c.headers) *os << ", " << k << ": " << v;
    *os << " " << c.target << (c.version == 10 ? " HTTP/1.0" : "");
    *os << " to " << c.local << (c.allow_remote ? " (remote clients allowed)" : "");
    for (const auto& h : c.allowed_hosts) *os << " [allowed host " << h << "]";
    *os << (c.refused ? " -> refused" : " -> allowed");
}

class GuardTable : public ::testing::TestWithParam<Case> {};

TEST_P(GuardTable, RefusesExactlyTheRequestsFromElsewhere) {
    const Case& c = GetParam();
    web::Request r = support::make_request("POST", c.target, c.headers, c.version);
    r.remote_addr = c.remote;
    r.local_addr = c.local;
    gomod::Settings s;
    s.allow_remote = c.allow_remote;
    s.allowed_hosts = c.allowed_hosts;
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
        Case{"CrossSiteFetch", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Sec-Fetch-Site", "cross-site"}}, false,
             true},
        Case{"SameSiteFetch", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Sec-Fetch-Site", "same-site"}}, false,
             true},
        Case{"ForeignOrigin", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Origin", "https://evil.example"}},
             false, true},
        Case{"OriginOnAnotherPort", "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}, {"Origin", "http://localhost:3000"}}, false, true},
        Case{"OpaqueOrigin", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Origin", "null"}}, false, true},
        Case{"ReboundName", "127.0.0.1:5000", H{{"Host", "evil.example:8082"}, {"Origin", "http://evil.example:8082"}},
             false, true},
        Case{"RemoteClient", "192.0.2.7:5000", H{{"Host", "192.0.2.1:8082"}}, false, true},
        // Remote use lifts the client's rule and nothing else: the console must
        // still be addressed by a name of its own, or a page of another site
        // whose name now points here (DNS rebinding) could place orders.
        Case{"RemoteClientByAListedName",
             "192.0.2.7:5000",
             H{{"Host", "Console.LAN:8082"}},
             true,
             false,
             "192.0.2.1:8082",
             {"console.lan"}},
        Case{"RemoteClientByAnUnlistedName", "192.0.2.7:5000", H{{"Host", "console.lan:8082"}}, true, true,
             "192.0.2.1:8082"},
        Case{"RemoteClientByTheMachinesAddress", "192.0.2.7:5000", H{{"Host", "192.0.2.1:8082"}}, true, false,
             "192.0.2.1:8082"},
        Case{"RemoteClientByTheMachinesIpv6Address", "[2001:db8::7]:5000", H{{"Host", "[2001:DB8::1]:8082"}}, true,
             false, "[2001:db8::1]:8082"},
        Case{"RemoteClientByAnotherAddress", "192.0.2.7:5000", H{{"Host", "192.0.2.9:8082"}}, true, true,
             "192.0.2.1:8082"},
        Case{"RemoteClientByAListedAddress",
             "192.0.2.7:5000",
             H{{"Host", "[2001:db8::9]:8082"}},
             true,
             false,
             "192.0.2.1:8082",
             {"console.lan", "2001:db8:0:0::9"}},
        Case{"RemoteClientByLocalhostName", "192.0.2.7:5000", H{{"Host", "localhost:8082"}}, true, false,
             "192.0.2.1:8082"},
        Case{
            "DnsRebindingWhenRemoteAllowed",
            "192.0.2.7:5000",
            H{{"Host", "evil.example:8082"}, {"Origin", "http://evil.example:8082"}, {"Sec-Fetch-Site", "same-origin"}},
            true,
            true,
            "192.0.2.1:8082",
            {"console.lan"}},
        Case{
            "DnsRebindingToLoopbackWhenRemoteAllowed", "127.0.0.1:5000",
            H{{"Host", "evil.example:8082"}, {"Origin", "http://evil.example:8082"}, {"Sec-Fetch-Site", "same-origin"}},
            true, true},
        // A listed name counts without remote use too, for a client on this machine.
        Case{"LocalClientByAListedName",
             "127.0.0.1:5000",
             H{{"Host", "console.lan:8082"}},
             false,
             false,
             "127.0.0.1:8082",
             {"console.lan"}},
        // The console speaks plain HTTP: only "http://" and its own Host are its origin.
        Case{"HttpsOriginOfTheSameHost", "127.0.0.1:5000",
             H{{"Host", "127.0.0.1:8082"}, {"Origin", "https://127.0.0.1:8082"}}, false, true},
        Case{"OriginWithTheDefaultPort", "127.0.0.1:5000", H{{"Host", "localhost"}, {"Origin", "http://localhost"}},
             false, false},
        Case{"OriginWithAPath", "127.0.0.1:5000", H{{"Host", "localhost:8082"}, {"Origin", "http://localhost:8082/x"}},
             false, true},
        Case{"OriginOfAnotherLoopbackName", "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}, {"Origin", "http://127.0.0.1:8082"}}, false, true},
        Case{"CrossSiteEvenWhenRemoteAllowed", "192.0.2.7:5000",
             H{{"Host", "console.lan:8082"}, {"Sec-Fetch-Site", "cross-site"}}, true, true},
        // No browser sends these; no client may get past the guard with them.
        // A guarded field twice: whichever one a proxy in front reads, refused.
        Case{"TwoOrigins", "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}, {"Origin", "http://localhost:8082"}, {"Origin", "https://evil.example"}},
             false, true},
        Case{"TwoFetchSites", "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, false,
             true},
        Case{"TwoHostsOverHttp10",
             "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}, {"Host", "evil.example"}},
             false,
             true,
             "127.0.0.1:8082",
             {},
             "/transferAccountOrder",
             10},
        // The Host's port is the console's, or none.
        Case{"HostOnAnotherPort", "127.0.0.1:5000", H{{"Host", "localhost:9999"}}, false, true},
        Case{"HostWithAListAfterItsPort", "127.0.0.1:5000", H{{"Host", "localhost:8082, evil.example"}}, false, true},
        Case{"HostWithAnEmptyPort", "127.0.0.1:5000", H{{"Host", "localhost:"}}, false, true},
        Case{"HostWithLeadingZerosInItsPort", "127.0.0.1:5000", H{{"Host", "localhost:08082"}}, false, false},
        Case{"Ipv6HostOnAnotherPort", "[::1]:5000", H{{"Host", "[::1]:9999"}}, false, true, "[::1]:8082"},
        // An absolute-form target's authority is the Host, by the same rule.
        Case{"AbsoluteTargetOfAnotherHost",
             "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}},
             false,
             true,
             "127.0.0.1:8082",
             {},
             "http://evil.example/transferAccountOrder"},
        Case{"AbsoluteTargetOnAnotherPort",
             "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}},
             false,
             true,
             "127.0.0.1:8082",
             {},
             "http://localhost:9999/transferAccountOrder"},
        Case{"AbsoluteTargetWithUserInformation",
             "127.0.0.1:5000",
             H{{"Host", "localhost:8082"}},
             false,
             true,
             "127.0.0.1:8082",
             {},
             "http://localhost:8082@evil.example/transferAccountOrder"},
        Case{"AbsoluteTargetOfTheConsole",
             "127.0.0.1:5000",
             H{{"Host", "evil.example"}},
             false,
             false,
             "127.0.0.1:8082",
             {},
             "http://LOCALHOST:8082/transferAccountOrder"},
        // HTTP/1.0 may leave Host out; an operation may not.
        Case{
            "Http10WithoutHost", "127.0.0.1:5000", H{}, false, true, "127.0.0.1:8082", {}, "/transferAccountOrder", 10},
        Case{"Http10WithHost",
             "127.0.0.1:5000",
             H{{"Host", "127.0.0.1:8082"}},
             false,
             false,
             "127.0.0.1:8082",
             {},
             "/transferAccountOrder",
             10},
        // A link-local address in URL form names the same address as its raw form.
        Case{"LinkLocalInUrlForm", "[fe80::7%lo]:5000", H{{"Host", "[fe80::1%25lo]:8082"}}, true, false,
             "[fe80::1%lo]:8082"},
        Case{"LinkLocalInRawForm", "[fe80::7%lo]:5000", H{{"Host", "[fe80::1%lo]:8082"}}, true, false,
             "[fe80::1%lo]:8082"}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The operator's list of names: comma-separated, spaces and letter case
// ignored, an IPv6 address with or without brackets, empty entries dropped.
TEST(AllowedHosts, AreReadFromTheirSetting) {
    const char* name = "TRANSFER_CONSOLE_ALLOWED_HOSTS";
    support::setEnv(name, " Console.LAN ,,[2001:DB8::1], 192.0.2.5,");
    const gomod::Settings s = gomod::ReadSettings();
    support::unsetEnv(name);
    EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"console.lan", "2001:db8::1", "192.0.2.5"}));
    EXPECT_TRUE(gomod::ReadSettings().allowed_hosts.empty());
}

}  // namespace
