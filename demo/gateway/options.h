#pragma once
// The demo gateway's command line and environment.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace demo_gateway {

inline constexpr const char* kPasswordVariable = "DEMO_GATEWAY_KEYSTORE_PASSWORD";

struct Options {
    std::string listen = "127.0.0.1";           // loopback only
    unsigned short port = 8443;                 // 0: the system picks one
    std::string tlsCert;                        // PEM certificate (chain) for the TLS listener
    std::string tlsKey;                         // its PEM private key
    std::string keyStore;                       // the gateway's PKCS#12 key store
    std::string password;                       // from the environment; never printed
    std::string merchantCert;                   // the merchant's DER certificate
    std::chrono::milliseconds slowDelay{5000};  // how long a "demo:slow" answer is held
};

struct Usage {
    std::string text;  // asked for with --help
};

struct OptionsError {
    std::string message;
};

using ParsedOptions = std::variant<Options, Usage, OptionsError>;

// `password` is the value of kPasswordVariable, or nullptr when it is unset.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const char* password);

// True for addresses that only this machine can reach: 127.0.0.0/8, ::1 and
// the name "localhost".
bool IsLoopback(const std::string& address);

std::string UsageText();

}  // namespace demo_gateway
