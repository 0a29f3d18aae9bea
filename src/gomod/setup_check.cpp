#include "gomod/setup_check.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "platform/file_info.h"
#include "platform/whole_file.h"
#include "utils/key_facts.h"

namespace gomod {

namespace {

// Every page the console serves from view/.
constexpr const char* kPages[] = {"index.html",
                                  "transferAccountOrder.html",
                                  "transferAccountQuery.html",
                                  "generateTransferVoucher.html",
                                  "status.html",
                                  "history.html",
                                  "batch.html"};

// What marks the demo gateway's certificate (demo/make-keys.sh).
constexpr std::string_view kDemoOrganisation = "O=transfer-console demo";

std::string workingDirectory() {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) return "(the working directory)";
    const std::u8string text = here.generic_u8string();
    return std::string(text.begin(), text.end());
}

Finding checkWorkingDirectory() {
    std::string missing;
    const auto note = [&](const std::string& what) { missing += (missing.empty() ? "" : ", ") + what; };
    const platform::FileInfo view = platform::file_info("view");
    if (view.err != 0 || !view.is_dir) {
        note("view/");
    } else {
        for (const char* page : kPages) {
            const platform::FileInfo f = platform::file_info(std::string("view/") + page);
            if (f.err != 0 || !f.is_regular) note(std::string("view/") + page);
        }
    }
    const platform::FileInfo js = platform::file_info("js");
    if (js.err != 0 || !js.is_dir) note("js/");
    const std::string dir = workingDirectory();
    if (missing.empty()) return {1, Level::ok, "working directory " + dir + " holds view/ with its pages and js/"};
    return {1, Level::problem,
            "working directory " + dir + " lacks " + missing +
                ": the pages will not show; start the console in a folder holding view/ and js/ (a copy of www/)"};
}

// Step 4 for one certificate: "merchant" or "gateway".
Finding checkDates(const utils::CertificateFacts& cert, const std::string& whose) {
    using Kind = utils::Validity::Kind;
    const std::string subject = "the " + whose + " certificate";
    switch (cert.validity.kind) {
        case Kind::unreadable: return {4, Level::warning, subject + " has unreadable dates"};
        case Kind::expired:
            return {4, Level::warning, subject + " expired on " + cert.not_after + "; ask for a new one"};
        case Kind::not_yet_valid:
            return {4, Level::warning,
                    subject + " is not valid before " + cert.not_before + " (is this machine's clock right?)"};
        case Kind::valid: break;
    }
    if (const std::optional<int> days = cert.validity.days_left; days && *days < kExpiryWarningDays)
        return {4, Level::warning,
                subject + " expires on " + cert.not_after + ", in " + std::to_string(*days) +
                    (*days == 1 ? " day" : " days") + "; ask for a new one"};
    return {4, Level::ok, subject + " is valid until " + cert.not_after};
}

// A regular file of package/ read whole, or a problem finding for the step.
// (A FIFO in its place must not hold up the start.)
std::optional<std::string> readForStep(int step, const char* path, const std::string& label,
                                       std::vector<Finding>& out) {
    const platform::FileInfo info = platform::file_info(path);
    if (info.err != 0 || !info.is_regular) {
        out.push_back({step, Level::problem, label + " not found in the working directory"});
        return std::nullopt;
    }
    platform::WholeFile file = platform::read_whole_file(path, platform::FileKinds::regular);
    if (file.error) {
        out.push_back({step, Level::problem, label + " cannot be read: " + *file.error});
        return std::nullopt;
    }
    return std::move(file.bytes);
}

// Steps 1 (key store) and 2; the store's certificate for step 4.
void checkKeyStore(const Settings& settings, std::time_t now, std::vector<Finding>& out,
                   std::optional<utils::CertificateFacts>& leaf) {
    const std::string label = std::string("key store ") + kKeyStorePath;
    const std::optional<std::string> bytes = readForStep(1, kKeyStorePath, label, out);
    if (!bytes) return;
    const utils::KeyStoreFacts store = utils::ReadKeyStoreFacts(*bytes, settings.keystore_password, kKeyStorePath, now);
    if (store.refused) {
        out.push_back({1, Level::problem, label + ": " + *store.refused});
        return;
    }
    out.push_back({1, Level::ok,
                   label + " opens with the password setting: " + store.key + " private key, certificate " +
                       utils::CertificateText(store.leaf, false)});
    if (store.key_matches) out.push_back({2, Level::ok, "the merchant key matches its certificate"});
    else
        out.push_back({2, Level::problem,
                       "the merchant key does not match its certificate (" + store.leaf.subject +
                           "): the key store holds a key and a certificate of different pairs"});
    leaf = store.leaf;
}

// Step 3; the certificate for step 4.
void checkGatewayCertificate(std::time_t now, std::vector<Finding>& out, std::optional<utils::CertificateFacts>& cert,
                             bool& demo) {
    using Kind = utils::GatewayCertificateFacts::Kind;
    const std::string label = std::string("gateway certificate ") + kGatewayCertificatePath;
    const std::optional<std::string> contents = readForStep(3, kGatewayCertificatePath, label, out);
    if (!contents) return;
    const std::string& bytes = *contents;
    if (bytes.find("-----BEGIN") != std::string::npos) {
        out.push_back({3, Level::problem,
                       label + " holds PEM text; the console reads it in DER form "
                               "(openssl x509 -in quorvel.pem -outform DER -out quorvel.cer)"});
        return;
    }
    const utils::GatewayCertificateFacts facts =
        utils::ReadGatewayCertificateFacts(bytes, kGatewayCertificatePath, now);
    switch (facts.kind) {
        case Kind::not_rsa:
            out.push_back({3, Level::problem,
                           "the gateway certificate's key is not an RSA key" +
                               (facts.key.empty() ? std::string() : " (" + facts.key + ")")});
            return;
        case Kind::unparsed:
            out.push_back({3, Level::problem,
                           label + " does not parse as an X.509 certificate in DER form (" + facts.why +
                               "; truncated or damaged?)"});
            return;
        case Kind::unreadable:
            out.push_back({3, Level::problem, label + " does not parse as an X.509 certificate"});
            return;
        case Kind::ok: break;
    }
    demo = facts.cert.subject.find(kDemoOrganisation) != std::string::npos;
    out.push_back({3, Level::ok,
                   label + ": " + facts.cert.key + " public key, " + utils::CertificateText(facts.cert, true) +
                       (demo ? " (the demo gateway's)" : "")});
    cert = facts.cert;
}

// "5 s", or "300 ms" for a limit that is not whole seconds.
std::string LimitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

const char* LevelName(Level level) {
    switch (level) {
        case Level::ok: return "ok";
        case Level::warning: return "warning";
        case Level::problem: return "problem";
    }
    return "problem";
}

LocalCheck CheckLocal(const Settings& settings, std::time_t now) {
    LocalCheck check;
    check.findings.push_back(checkWorkingDirectory());
    std::optional<utils::CertificateFacts> merchant, gateway;
    checkKeyStore(settings, now, check.findings, merchant);
    checkGatewayCertificate(now, check.findings, gateway, check.demo_gateway);
    if (merchant) check.findings.push_back(checkDates(*merchant, "merchant"));
    if (gateway) check.findings.push_back(checkDates(*gateway, "gateway"));
    return check;
}

std::string GatewayHost(const std::string& gateway_url) {
    std::string_view rest(gateway_url);
    const size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);  // never show credentials in an address
    return std::string(rest);
}

std::string ShownGatewayUrl(const std::string& gateway_url) {
    const size_t scheme = gateway_url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(gateway_url.find_first_of("/?#", start), gateway_url.size());
    const size_t at = std::string_view(gateway_url).substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return gateway_url;
    return gateway_url.substr(0, start) + "***" + gateway_url.substr(start + at);
}

Finding ReachabilityFinding(const std::string& gateway_url, const utils::GatewayReply& reply,
                            std::chrono::milliseconds took, ReachOptions options) {
    const std::string host = GatewayHost(gateway_url);
    const std::string detail = reply.err ? *reply.err : "";
    if (!reply.err)
        return {5, Level::ok, "gateway " + host + " reached, TLS verified in " + std::to_string(took.count()) + " ms"};
    switch (static_cast<CURLcode>(reply.failure)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {5, Level::warning, "the gateway host " + host + " does not resolve (" + detail + ")"};
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {5, Level::warning, "the proxy for the gateway does not resolve (" + detail + ")"};
        case CURLE_COULDNT_CONNECT:
            return {5, Level::warning, "nothing answers at " + host + " (" + detail + "); is the gateway up?"};
        case CURLE_OPERATION_TIMEDOUT:
            return {5, Level::warning,
                    "the gateway " + host + " did not answer within " + LimitText(options.limit) + " (" + detail + ")"};
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING: return {5, Level::warning, "the connection to " + host + " broke off (" + detail + ")"};
        case CURLE_PEER_FAILED_VERIFICATION:
            if (detail.find("name") != std::string::npos)
                return {5, Level::problem,
                        "the gateway's TLS certificate does not name " + host + "; check the address (" + detail + ")"};
            return {5, Level::problem,
                    "the gateway's TLS certificate is not trusted here (system store plus TRANSFER_CONSOLE_CA_FILE): " +
                        detail};
        default: return {5, Level::problem, "TLS with the gateway " + host + " failed: " + detail};
    }
}

void CheckReachability(utils::GatewayTransport& transport, const std::string& gateway_url,
                       std::function<void(Finding)> done, ReachOptions options) {
    utils::GatewayRequest probe;
    probe.url = gateway_url;
    probe.connect_only_ms = options.limit.count();
    const auto started = std::chrono::steady_clock::now();
    transport.send(
        std::move(probe), [gateway_url, started, options, done = std::move(done)](const utils::GatewayReply& reply) {
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            done(ReachabilityFinding(gateway_url, reply, took, options));
        });
}

std::string FindingLine(const Finding& f) { return std::string("check: ") + LevelName(f.level) + ": " + f.text; }

std::string SummaryLine(const std::vector<Finding>& findings) {
    int counts[3] = {0, 0, 0};
    for (const Finding& f : findings) ++counts[static_cast<int>(f.level)];
    const auto plural = [](int n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return "check: " + std::to_string(counts[0]) + " ok, " + plural(counts[1], "warning", "warnings") + ", " +
           plural(counts[2], "problem", "problems") +
           (counts[2] == 0 ? (counts[1] == 0 ? ": ready" : ": ready, see the warnings") : ": see the problems above");
}

bool HasProblem(const std::vector<Finding>& findings) {
    for (const Finding& f : findings)
        if (f.level == Level::problem) return true;
    return false;
}

}  // namespace gomod
