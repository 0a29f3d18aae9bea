// What the journal's writer commits and syncs per row with operations in
// flight at once: each thread begins a row and ends it, over and over, as
// the operations do around their exchange; the syncs SQLite asks for are
// counted where they happen (this program's fsync and fdatasync stand in for
// the C library's), the commits by the writer's own counter.
//
//   build/journal_group_commit [rows-per-level]   (after a build; Linux only)
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "support/files.h"

namespace {
std::atomic<long long> syncs{0};

int counted(const char* name, int fd) {
    using Fn = int (*)(int);
    static const Fn real_fsync = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    static const Fn real_fdatasync = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    ++syncs;
    return (name[1] == 's' ? real_fsync : real_fdatasync)(fd);
}
}  // namespace

extern "C" int fsync(int fd) { return counted("fsync", fd); }
extern "C" int fdatasync(int fd) { return counted("fdatasync", fd); }

namespace {

journal::Entry entry(int thread, int i) {
    journal::Entry e;
    e.kind = "order";
    e.merchant_id = "M1";
    e.partner_id = "P1";
    e.request_id = "G" + std::to_string(thread) + "-" + std::to_string(i);
    e.receiver_id = "RC";
    e.amount = "100.00";
    e.currency = "CNY";
    e.sign_string = "amount=100.00&currency=CNY&merchantId=M1";
    e.request_record = std::string(600, 'r');
    return e;
}

journal::Ending ending() {
    journal::Ending e;
    e.state = journal::State::answered;
    e.verdict = "success";
    e.http_status = 200;
    e.verified = true;
    e.answer = std::string(400, 'a');
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 512;
    std::printf("rows begun and ended per level: %d (two writes each: the begin and the end)\n", rows);
    for (int in_flight : {1, 8, 64}) {
        support::TempDir dir;
        std::string error;
        std::unique_ptr<journal::Journal> j = journal::Journal::Open(dir.file("journal.db"), error);
        if (!j) {
            std::fprintf(stderr, "journal: %s\n", error.c_str());
            return 1;
        }
        const long long syncs0 = syncs;
        const std::uint64_t commits0 = j->row_commits();
        const auto t0 = std::chrono::steady_clock::now();
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < in_flight; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < rows; i += in_flight) {
                    const journal::Begun b = j->BeginNow(entry(t, i));
                    if (b.err || j->EndNow(b.id, ending())) ++failed;
                }
            });
        for (std::thread& t : threads) t.join();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const long long synced = syncs - syncs0;
        std::printf("%2d in flight: %.2f syncs per row, %.2f commits per row, %.3f ms per row%s\n", in_flight,
                    static_cast<double>(synced) / rows, static_cast<double>(j->row_commits() - commits0) / rows,
                    ms / rows, failed ? " (some FAILED)" : "");
    }
    return 0;
}
