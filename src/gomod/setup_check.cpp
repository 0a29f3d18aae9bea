#include "gomod/setup_check.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "base/abandon.h"
#include "platform/file_info.h"
#include "platform/whole_file.h"
#include "utils/crypto/certificate.h"
#include "utils/crypto/keystore.h"
#include "utils/crypto/ossl.h"

namespace gomod {

namespace {

namespace ossl = utils::ossl;

// Every page the console serves from view/.
constexpr const char* kPages[] = {"index.html", "transferAccountOrder.html", "transferAccountQuery.html",
                                  "generateTransferVoucher.html", "status.html",
                                  "history.html"};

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

std::string nameText(const X509_NAME* name) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr) return "";
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "(empty)";
}

std::string serialText(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial == nullptr) return "";
    std::string hex;
    const unsigned char* p = ASN1_STRING_get0_data(serial);
    for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02X", p[i]);
        hex += byte;
    }
    return hex.empty() ? "0" : hex;
}

std::string dateText(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "(unreadable date)";
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string keyText(const EVP_PKEY* key) {
    const char* type = EVP_PKEY_get0_type_name(key);
    return std::string(type != nullptr ? type : "unknown") + " " + std::to_string(EVP_PKEY_get_bits(key)) + "-bit";
}

std::string certificateText(const X509* cert, bool with_issuer) {
    std::string text = "subject " + nameText(X509_get_subject_name(cert));
    if (with_issuer) text += ", issuer " + nameText(X509_get_issuer_name(cert));
    text += ", serial " + serialText(cert) + ", valid " + dateText(X509_get0_notBefore(cert)) + " to " +
            dateText(X509_get0_notAfter(cert));
    return text;
}

// Step 4 for one certificate: "merchant" or "gateway".
Finding checkDates(const X509* cert, const std::string& whose, std::time_t now) {
    const ASN1_TIME* before = X509_get0_notBefore(cert);
    const ASN1_TIME* after = X509_get0_notAfter(cert);
    const std::string subject = "the " + whose + " certificate";
    if (before == nullptr || after == nullptr) return {4, Level::warning, subject + " has unreadable dates"};
    if (ASN1_TIME_cmp_time_t(after, now) < 0)
        return {4, Level::warning, subject + " expired on " + dateText(after) + "; ask for a new one"};
    if (ASN1_TIME_cmp_time_t(before, now) > 0)
        return {4, Level::warning, subject + " is not valid before " + dateText(before) + " (is this machine's clock right?)"};
    ossl::Asn1Time at(ASN1_TIME_set(nullptr, now));
    int days = 0, seconds = 0;
    if (at && ASN1_TIME_diff(&days, &seconds, at.get(), after) == 1 && days < kExpiryWarningDays)
        return {4, Level::warning,
                subject + " expires on " + dateText(after) + ", in " + std::to_string(days) +
                    (days == 1 ? " day" : " days") + "; ask for a new one"};
    return {4, Level::ok, subject + " is valid until " + dateText(after)};
}

// The rule a key store broke, in words for the operator. A lenient parse
// tells a store lacking its certificate or key from one of another shape.
std::string keyStoreReason(const std::string& bytes, const std::string& password, const std::string& why) {
    if (why == utils::kWrongPasswordReason) return "the key store does not open with this password";
    const unsigned char* p = ossl::uchars(bytes);
    ossl::Pkcs12 p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
    if (p12) {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* more = nullptr;
        const ossl::SecretString pass(password);
        if (PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &more) == 1) {
            ossl::PKey ownedKey(key);
            ossl::X509Cert ownedCert(cert);
            ossl::X509Stack ownedMore(more);
            if (!ownedKey) return "the key store holds no private key";
            if (!ownedCert && sk_X509_num(more) <= 0) return "the key store holds no certificate (it must hold the merchant's certificate beside its key)";
        }
    }
    ossl::clear_errors();
    if (why == "private key is not an RSA key") return "the key store's private key is not an RSA key";
    return "the key store is not one the console can use: " + why;
}

// The rule's words from an abandonment message "<prefix><label>: <why>".
std::string ruleBroken(const std::string& message, const std::string& prefix) {
    if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
    return message;
}

// A regular file of package/ read whole, or a problem finding for the step.
// (A FIFO in its place must not hold up the start.)
std::optional<std::string> readForStep(int step, const char* path, const std::string& label, std::vector<Finding>& out) {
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
void checkKeyStore(const Settings& settings, std::vector<Finding>& out, ossl::X509Cert& leaf) {
    const std::string label = std::string("key store ") + kKeyStorePath;
    const std::optional<std::string> bytes = readForStep(1, kKeyStorePath, label, out);
    if (!bytes) return;
    utils::KeyStoreContents store;
    try {
        store = utils::openKeyStore(*bytes, settings.keystore_password, kKeyStorePath);
    } catch (const utils::RequestAbandoned& e) {
        const std::string why = ruleBroken(e.what(), label + ": ");
        out.push_back({1, Level::problem, label + ": " + keyStoreReason(*bytes, settings.keystore_password, why)});
        return;
    }
    out.push_back({1, Level::ok,
                   label + " opens with the password setting: " + keyText(store.key.get()) +
                       " private key, certificate " + certificateText(store.leaf.get(), false)});
    if (EVP_PKEY_eq(X509_get0_pubkey(store.leaf.get()), store.key.get()) == 1)
        out.push_back({2, Level::ok, "the merchant key matches its certificate"});
    else
        out.push_back({2, Level::problem,
                       "the merchant key does not match its certificate (" + nameText(X509_get_subject_name(store.leaf.get())) +
                           "): the key store holds a key and a certificate of different pairs"});
    ossl::clear_errors();
    leaf = std::move(store.leaf);
}

// Step 3; the certificate for step 4.
void checkGatewayCertificate(std::vector<Finding>& out, ossl::X509Cert& cert, bool& demo) {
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
    try {
        (void)utils::publicKeyFromCertificate(bytes, kGatewayCertificatePath);
    } catch (const utils::RequestAbandoned& e) {
        const std::string why = ruleBroken(e.what(), std::string("certificate ") + kGatewayCertificatePath + ": ");
        if (why == "public key is not an RSA key") {
            const unsigned char* p = ossl::uchars(bytes);
            ossl::X509Cert c(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
            const EVP_PKEY* key = c ? X509_get0_pubkey(c.get()) : nullptr;
            ossl::clear_errors();
            out.push_back({3, Level::problem,
                           "the gateway certificate's key is not an RSA key" +
                               (key != nullptr ? " (" + keyText(key) + ")" : std::string())});
        } else {
            out.push_back({3, Level::problem,
                           label + " does not parse as an X.509 certificate in DER form (" + why +
                               "; truncated or damaged?)"});
        }
        return;
    }
    const unsigned char* p = ossl::uchars(bytes);
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    ossl::clear_errors();
    if (!cert) {  // the rules above read it; this cannot fail on the same bytes
        out.push_back({3, Level::problem, label + " does not parse as an X.509 certificate"});
        return;
    }
    const std::string subject = nameText(X509_get_subject_name(cert.get()));
    demo = subject.find(kDemoOrganisation) != std::string::npos;
    out.push_back({3, Level::ok,
                   label + ": " + keyText(X509_get0_pubkey(cert.get())) + " public key, " +
                       certificateText(cert.get(), true) + (demo ? " (the demo gateway's)" : "")});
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
    ossl::ErrorQueueGuard errors;
    LocalCheck check;
    check.findings.push_back(checkWorkingDirectory());
    ossl::X509Cert merchant, gateway;
    checkKeyStore(settings, check.findings, merchant);
    checkGatewayCertificate(check.findings, gateway, check.demo_gateway);
    if (merchant) check.findings.push_back(checkDates(merchant.get(), "merchant", now));
    if (gateway) check.findings.push_back(checkDates(gateway.get(), "gateway", now));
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

Finding ReachabilityFinding(const std::string& gateway_url, const utils::GatewayReply& reply,
                            std::chrono::milliseconds took, ReachOptions options) {
    const std::string host = GatewayHost(gateway_url);
    const std::string detail = reply.err ? *reply.err : "";
    if (!reply.err)
        return {5, Level::ok,
                "gateway " + host + " reached, TLS verified in " + std::to_string(took.count()) + " ms"};
    switch (static_cast<CURLcode>(reply.failure)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {5, Level::warning, "the gateway host " + host + " does not resolve (" + detail + ")"};
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {5, Level::warning, "the proxy for the gateway does not resolve (" + detail + ")"};
        case CURLE_COULDNT_CONNECT:
            return {5, Level::warning, "nothing answers at " + host + " (" + detail + "); is the gateway up?"};
        case CURLE_OPERATION_TIMEDOUT:
            return {5, Level::warning,
                    "the gateway " + host + " did not answer within " + LimitText(options.limit) + " (" + detail +
                        ")"};
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return {5, Level::warning, "the connection to " + host + " broke off (" + detail + ")"};
        case CURLE_PEER_FAILED_VERIFICATION:
            if (detail.find("name") != std::string::npos)
                return {5, Level::problem,
                        "the gateway's TLS certificate does not name " + host + "; check the address (" + detail + ")"};
            return {5, Level::problem,
                    "the gateway's TLS certificate is not trusted here (system store plus TRANSFER_CONSOLE_CA_FILE): " +
                        detail};
        default:
            return {5, Level::problem, "TLS with the gateway " + host + " failed: " + detail};
    }
}

void CheckReachability(utils::GatewayTransport& transport, const std::string& gateway_url,
                       std::function<void(Finding)> done, ReachOptions options) {
    utils::GatewayRequest probe;
    probe.url = gateway_url;
    probe.connect_only_ms = options.limit.count();
    const auto started = std::chrono::steady_clock::now();
    transport.send(std::move(probe), [gateway_url, started, options, done = std::move(done)](utils::GatewayReply reply) {
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        done(ReachabilityFinding(gateway_url, reply, took, options));
    });
}

std::string FindingLine(const Finding& f) { return std::string("check: ") + LevelName(f.level) + ": " + f.text; }

std::string SummaryLine(const std::vector<Finding>& findings) {
    int counts[3] = {0, 0, 0};
    for (const Finding& f : findings) ++counts[static_cast<int>(f.level)];
    const auto plural = [](int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); };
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
