#pragma once
// The check of the console's set-up, run at start and on request from the
// status page: is the working directory complete, do the merchant's key
// store and the gateway's certificate open and belong where they should, are
// their dates good, and can the gateway be reached over verified TLS. It
// only reports: the operations behave the same whatever it finds.
//
// Steps 1 to 4 read local files (a few milliseconds); step 5 goes to the
// network, through the gateway transport, with the trust and proxy the
// operations use, and gives up after kReachLimit.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gomod/Settings.h"
#include "utils/HttpClient.h"

namespace gomod {

enum class Level { ok, warning, problem };

// "ok", "warning", "problem".
const char* LevelName(Level level);

struct Finding {
    int step = 0;  // 1 to 5
    Level level = Level::ok;
    std::string text;  // what a person can act on; never the password
};

struct LocalCheck {
    std::vector<Finding> findings;
    // The gateway certificate is the demo gateway's (its subject names the
    // demo): requests sealed for it can be opened by no real gateway.
    bool demo_gateway = false;
};

inline constexpr char kKeyStorePath[] = "package/client.pfx";
inline constexpr char kGatewayCertificatePath[] = "package/quorvel.cer";
inline constexpr std::chrono::seconds kReachLimit{5};
// Step 5's time limit: the gateway's connection and TLS handshake must be
// through within it (tests set it small).
struct ReachOptions {
    std::chrono::milliseconds limit = kReachLimit;
};
// A certificate that ends sooner than this is a warning.
inline constexpr int kExpiryWarningDays = 30;

// Steps 1 to 4, in the working directory, dates judged against `now`.
LocalCheck CheckLocal(const Settings& settings, std::time_t now);

// Step 5's finding from the probe's outcome.
Finding ReachabilityFinding(const std::string& gateway_url, const utils::GatewayReply& reply,
                            std::chrono::milliseconds took, ReachOptions options = {});

// Step 5 through the operations' transport: `done` receives the finding on
// the transport's thread, within the limit (and a little), and must not
// block it.
void CheckReachability(utils::GatewayTransport& transport, const std::string& gateway_url,
                       std::function<void(Finding)> done, ReachOptions options = {});

// "check: ok: ..." as written on the error log.
std::string FindingLine(const Finding& f);
// "check: 7 ok, 1 warning, 0 problems".
std::string SummaryLine(const std::vector<Finding>& findings);
bool HasProblem(const std::vector<Finding>& findings);

// The gateway address's "host[:port]", as shown in the pages' header.
std::string GatewayHost(const std::string& gateway_url);
// The gateway address as it may be shown or logged: a name and password in
// it ("https://user:secret@host") become "***", as the password setting is
// never shown either.
std::string ShownGatewayUrl(const std::string& gateway_url);

}  // namespace gomod
