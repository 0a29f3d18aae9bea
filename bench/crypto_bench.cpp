// Costs of the toolkit's cryptography per call, keys loaded from their files
// each time as the operations do, beside the bare RSA-2048 private-key
// operation they are built around.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/whole_file.h"
#include "utils/RSAEncryptCert.h"
#include "utils/crypto/base64.h"
#include "utils/crypto/keystore.h"
#include "utils/crypto/ossl.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kPassword = "246810";

struct Material {
    fs::path dir;
    std::string pfx, cert, merchantPub;
};
Material g;

void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("setup failed: " + cmd);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A default OpenSSL 3 key store (PBES2, AES-256-CBC, HMAC-SHA-256, 2,048
// iterations) and a DER gateway certificate, made with the openssl command line.
void setUp() {
    std::string tmpl = (fs::temp_directory_path() / "tc-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g.dir = tmpl;
    const fs::path mk = g.dir / "merchant.key", gk = g.dir / "gateway.key", mc = g.dir / "merchant.crt";
    g.pfx = (g.dir / "client.pfx").string();
    g.cert = (g.dir / "quorvel.cer").string();
    g.merchantPub = (g.dir / "merchant.pub").string();
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q(mk));
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + q(gk));
    run("openssl pkey -in " + q(mk) + " -pubout -out " + q(g.merchantPub));
    run("openssl req -x509 -new -key " + q(mk) + " -subj /CN=merchant -days 30 -out " + q(mc));
    run("openssl req -x509 -new -key " + q(gk) + " -subj /CN=gateway -days 30 -outform DER -out " + q(g.cert));
    run("openssl pkcs12 -export -inkey " + q(mk) + " -in " + q(mc) + " -out " + q(g.pfx) +
        " -passout pass:" + kPassword);
}

void BM_LoadKeyStore(benchmark::State& state) {
    for (auto _ : state) {
        auto key = utils::loadPrivateKey(g.pfx, kPassword);
        benchmark::DoNotOptimize(key.get());
    }
}
BENCHMARK(BM_LoadKeyStore)->Unit(benchmark::kMillisecond);

void BM_Sign(benchmark::State& state) {
    const std::string digest = utils::Sha1("12.50#M100#R2024#");
    for (auto _ : state) benchmark::DoNotOptimize(utils::Sign(digest, utils::ReadKeyFile(g.pfx), kPassword));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMillisecond);

void BM_PrivateDecrypt(benchmark::State& state) {
    // Sealed for the merchant by openssl, as the gateway's answer key would be.
    const fs::path in = g.dir / "key.txt", out = g.dir / "key.enc";
    std::ofstream(in) << "a1B2c3D4e5F6g7H8";
    run("openssl pkeyutl -encrypt -pubin -inkey " + q(g.merchantPub) + " -in " + q(in) + " -out " + q(out));
    const std::string sealed =
        utils::Base64Encode(platform::read_whole_file(out.string(), platform::FileKinds::any).bytes);
    for (auto _ : state) benchmark::DoNotOptimize(utils::PrivateDecrypt(sealed, utils::ReadKeyFile(g.pfx), kPassword));
}
BENCHMARK(BM_PrivateDecrypt)->Unit(benchmark::kMillisecond);

void BM_VerifySign(benchmark::State& state) {
    // The signature does not verify (merchant key, gateway certificate): the
    // cost is the same as for one that does.
    const std::string digest = utils::Sha1("SUCCESS#T1#");
    const std::string sig = utils::Sign(digest, utils::ReadKeyFile(g.pfx), kPassword).value;
    for (auto _ : state) benchmark::DoNotOptimize(utils::VerifySign(digest, utils::ReadKeyFile(g.cert), sig));
}
BENCHMARK(BM_VerifySign)->Unit(benchmark::kMicrosecond);

void BM_PublicEncrypt(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(utils::PublicEncrypt("a1B2c3D4e5F6g7H8", utils::ReadKeyFile(g.cert)));
}
BENCHMARK(BM_PublicEncrypt)->Unit(benchmark::kMicrosecond);

void BM_AesECBEncrypt_1KiB(benchmark::State& state) {
    const std::string body(1024, 'j');
    for (auto _ : state) benchmark::DoNotOptimize(utils::AesECBEncrypt(body, "a1B2c3D4e5F6g7H8"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesECBEncrypt_1KiB)->Unit(benchmark::kMicrosecond);

void BM_BareRsa2048PrivateOp(benchmark::State& state) {
    auto key = utils::loadPrivateKey(g.pfx, kPassword);
    utils::ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) {
        state.SkipWithError("RSA context");
        return;
    }
    unsigned char in[256], out[256];
    for (std::size_t i = 0; i < sizeof in; ++i) in[i] = static_cast<unsigned char>(i == 0 ? 0 : i * 31);
    for (auto _ : state) {
        std::size_t len = sizeof out;
        if (EVP_PKEY_sign(ctx.get(), out, &len, in, sizeof in) != 1) {
            state.SkipWithError("sign");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_BareRsa2048PrivateOp)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setUp();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g.dir, ec);
    return 0;
}
