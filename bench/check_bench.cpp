// What the set-up check adds to a start, without the gateway step (which runs
// after the console listens): steps 1 to 4 over the demo's key material, in a
// working directory laid out as the operator's. The key store's decoding
// (PBKDF2 over its 2,048 iterations) is most of it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gomod/setup_check.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// www/view, www/js and the demo's key material (made by demo/make-keys.sh) in a scratch folder.
struct Site {
    fs::path dir;
    std::string password;
    Site() {
        const char* src = std::getenv("TC_SOURCE_DIR");
        const fs::path root = src != nullptr ? src : fs::current_path();
        dir = fs::temp_directory_path() / ("tc-check-bench-" + std::to_string(std::time(nullptr)));
        fs::create_directories(dir / "package");
        fs::copy(root / "www" / "view", dir / "view", fs::copy_options::recursive);
        fs::copy(root / "www" / "js", dir / "js", fs::copy_options::recursive);
        const fs::path keys = dir / "keys";
        const std::string cmd =
            "'" + (root / "demo" / "make-keys.sh").string() + "' '" + keys.string() + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) return;
        fs::copy_file(keys / "client.pfx", dir / "package" / "client.pfx");
        fs::copy_file(keys / "quorvel.cer", dir / "package" / "quorvel.cer");
        password = readAll(keys / "keystore-password");
    }
    ~Site() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_CheckAtStartWithoutGateway(benchmark::State& state) {
    Site site;
    if (site.password.empty()) {
        state.SkipWithError("demo/make-keys.sh failed");
        return;
    }
    const fs::path before = fs::current_path();
    fs::current_path(site.dir);
    gomod::Settings settings;
    settings.gateway_url = "https://gateway.test";
    settings.keystore_password = site.password;
    for (auto _ : state) {
        gomod::LocalCheck check = gomod::CheckLocal(settings, std::time(nullptr));
        if (gomod::HasProblem(check.findings)) state.SkipWithError("the demo set-up has a problem");
        benchmark::DoNotOptimize(check.findings.data());
    }
    fs::current_path(before);
}
BENCHMARK(BM_CheckAtStartWithoutGateway)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
