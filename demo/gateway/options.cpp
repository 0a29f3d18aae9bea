#include "options.h"

#include <charconv>
#include <filesystem>

#include <boost/asio/ip/address.hpp>

namespace demo_gateway {

std::string UsageText() {
    return "usage: demo-gateway [--listen ADDR] [--port N] [--keys DIR]\n"
           "                    [--tls-cert PEM] [--tls-key PEM] [--keystore PFX] [--merchant-cert DER]\n"
           "                    [--slow-ms N]\n"
           "  --listen ADDR        loopback address to listen on (default 127.0.0.1; others are refused)\n"
           "  --port N             TCP port (default 8443; 0 picks a free one)\n"
           "  --keys DIR           take the files below from DIR as demo/make-keys.sh names them:\n"
           "                       tls.pem, tls.key, gateway.pfx, merchant.cer\n"
           "  --tls-cert PEM       TLS certificate (with its chain) for the listener\n"
           "  --tls-key PEM        TLS private key\n"
           "  --keystore PFX       the gateway's PKCS#12 key store (signs answers, opens requests)\n"
           "  --merchant-cert DER  the merchant's certificate (checks requests, seals answers)\n"
           "  --slow-ms N          how long a \"demo:slow\" order's answer is held (default 5000)\n"
           "environment:\n"
           "  " +
           std::string(kPasswordVariable) + "  the gateway key store's password (required)\n";
}

bool IsLoopback(const std::string& address) {
    if (address == "localhost") return true;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    return !ec && ip.is_loopback();
}

namespace {

bool parsePort(const std::string& text, unsigned short& port) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || p != end || text.empty() || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

bool parseMilliseconds(const std::string& text, std::chrono::milliseconds& ms) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || p != end || text.empty()) return false;
    ms = std::chrono::milliseconds(value);
    return true;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args, const char* password) {
    Options o;
    std::string keysDir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return Usage{UsageText()};
        std::string* target = nullptr;
        std::string portText, slowText;
        if (a == "--listen") target = &o.listen;
        else if (a == "--port") target = &portText;
        else if (a == "--slow-ms") target = &slowText;
        else if (a == "--keys") target = &keysDir;
        else if (a == "--tls-cert") target = &o.tlsCert;
        else if (a == "--tls-key") target = &o.tlsKey;
        else if (a == "--keystore") target = &o.keyStore;
        else if (a == "--merchant-cert") target = &o.merchantCert;
        else return OptionsError{"unknown argument " + a + "\n" + UsageText()};
        if (i + 1 >= args.size()) return OptionsError{a + " needs a value"};
        *target = args[++i];
        if (target == &portText && !parsePort(portText, o.port))
            return OptionsError{"--port wants a number from 0 to 65535, not " + portText};
        if (target == &slowText && !parseMilliseconds(slowText, o.slowDelay))
            return OptionsError{"--slow-ms wants a number of milliseconds, not " + slowText};
    }
    if (!keysDir.empty()) {
        const std::filesystem::path dir(keysDir);
        auto fill = [&](std::string& field, const char* name) {
            if (field.empty()) field = (dir / name).string();
        };
        fill(o.tlsCert, "tls.pem");
        fill(o.tlsKey, "tls.key");
        fill(o.keyStore, "gateway.pfx");
        fill(o.merchantCert, "merchant.cer");
    }
    if (!IsLoopback(o.listen))
        return OptionsError{"refusing to listen on " + o.listen +
                            ": only loopback addresses (127.0.0.1, ::1, localhost) are allowed"};
    for (auto [value, name] : {std::pair{&o.tlsCert, "--tls-cert"},
                               {&o.tlsKey, "--tls-key"},
                               {&o.keyStore, "--keystore"},
                               {&o.merchantCert, "--merchant-cert"}}) {
        if (value->empty()) return OptionsError{std::string(name) + " (or --keys DIR) is required"};
    }
    if (password == nullptr) return OptionsError{std::string(kPasswordVariable) + " is not set"};
    o.password = password;
    return o;
}

}  // namespace demo_gateway
