#pragma once
// Certificate authorities made at fixture time with the openssl command line,
// and server certificates they issue for the loopback peers of the tests.
#include <string>
#include <vector>

namespace support {

struct ServerCertificate {
    std::string certFile;  // PEM, the leaf only
    std::string keyFile;   // PEM
};

class TestCa {
public:
    // Makes the CA's key and self-signed certificate in `dir` under `name`.
    TestCa(std::string dir, std::string name);
    const std::string& certFile() const { return certFile_; }  // PEM

    // A certificate for the given DNS names and IP addresses.
    ServerCertificate issue(const std::string& name, const std::vector<std::string>& dnsNames = {"localhost"},
                            const std::vector<std::string>& ips = {"127.0.0.1"}) const;

private:
    std::string dir_, name_, certFile_, keyFile_;
};

}  // namespace support
