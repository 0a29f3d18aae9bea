#include "support/test_ca.h"

#include "support/files.h"
#include "support/shell.h"

namespace support {

namespace {
// EC keys: generation is instant, and the peers' TLS does not care.
const char* kKeyArgs = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
}  // namespace

TestCa::TestCa(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)), certFile_(dir_ + "/" + name_ + "-ca.pem"),
      keyFile_(dir_ + "/" + name_ + "-ca.key") {
    runOk(std::string("openssl req -x509 ") + kKeyArgs + " -keyout " + shellQuote(keyFile_) + " -out " +
          shellQuote(certFile_) + " -days 30 -subj " + shellQuote("/CN=" + name_ + " test CA") + " -addext " +
          shellQuote("basicConstraints=critical,CA:TRUE") + " -addext " +
          shellQuote("keyUsage=critical,keyCertSign,cRLSign"));
}

ServerCertificate TestCa::issue(const std::string& name, const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ips) const {
    const std::string base = dir_ + "/" + name_ + "-" + name;
    ServerCertificate c{base + ".pem", base + ".key"};
    std::string san;
    for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    writeFile(base + ".ext",
              "subjectAltName=" + san +
                  "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    runOk(std::string("openssl req ") + kKeyArgs + " -keyout " + shellQuote(c.keyFile) + " -out " +
          shellQuote(base + ".csr") + " -subj " + shellQuote("/CN=" + name));
    runOk("openssl x509 -req -in " + shellQuote(base + ".csr") + " -CA " + shellQuote(certFile_) + " -CAkey " +
          shellQuote(keyFile_) + " -CAcreateserial -days 30 -extfile " + shellQuote(base + ".ext") + " -out " +
          shellQuote(c.certFile));
    return c;
}

}  // namespace support
