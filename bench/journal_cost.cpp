// What the journal costs, measured through the real server against a scripted
// HTTPS gateway on loopback:
//   1. CPU time per order (this process: the console, the in-process gateway
//      peer and the clients, whose share is the same in every mode) without
//      the journal, with it, and with it in memory, in alternating rounds;
//      the syncs' own CPU and wall time measured where they happen. Once with
//      one order at a time, where every sync leaves the CPU idle (and an idle
//      CPU runs the next order's work slower on a virtual machine: a round
//      without the journal but idle as long shows how much), and once with 2
//      orders in flight, where the CPU mostly has other orders' work while a
//      sync waits; and the CPU time of the journal's writer thread (SQLite
//      and its syncs), its own cost whatever the machine does with waits.
//      The same with the journal on a throwaway PostgreSQL server on
//      loopback, where the server's processes' CPU is counted apart.
//   2. the history's first page (and a few filtered reads) over a journal of
//      100,000 rows, through the JSON interface of the real server.
// Every thread runs on one CPU (see pin_to_one_cpu).
//
//   build/journal_cost [orders-per-round [mode]]   (after ./run build; inside a network namespace of your own)
//   with a mode (0 without the journal, 1 with it, 2 with it in memory), that mode alone, for a profiler
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gomod/App.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "models/record_json.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/https_peer.h"
#include "support/pg_cluster.h"
#include "support/test_server.h"
#include "utils/JsonUtils.h"
#include "utils/RSAEncryptCert.h"
#include "utils/gateway/transport.h"

// The syncs SQLite asks for, timed where they happen: this program's own
// fsync and fdatasync stand in for the C library's (the dynamic linker binds
// the SQLite library's calls to them) and add up each call's CPU time on its
// thread and its wall time.
namespace sync_time {
std::atomic<long long> cpu_ns{0}, wall_ns{0}, calls{0};

long long now_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

int timed(const char* name, int fd) {
    using Fn = int (*)(int);
    static const Fn real_fsync = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    static const Fn real_fdatasync = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    const Fn real = name[1] == 's' ? real_fsync : real_fdatasync;
    const long long cpu0 = now_ns(CLOCK_THREAD_CPUTIME_ID), wall0 = now_ns(CLOCK_MONOTONIC);
    const int rc = real(fd);
    cpu_ns += now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    wall_ns += now_ns(CLOCK_MONOTONIC) - wall0;
    ++calls;
    return rc;
}
}  // namespace sync_time

extern "C" int fsync(int fd) { return sync_time::timed("fsync", fd); }
extern "C" int fdatasync(int fd) { return sync_time::timed("fdatasync", fd); }

namespace {

using Clock = std::chrono::steady_clock;

// Orders in flight for the busy rounds: two, as many as the gateway client
// keeps idle connections to one host, so that no round pays for new TLS
// connections (the scripted peer speaks HTTP/1.1; with more in flight the
// exchanges beyond two close theirs, and the rounds with fewer at once, as
// the journal's single writer makes them, would look cheaper for it).
constexpr int kBusyInFlight = 2;

struct Round {
    double cpu_ms, wall_ms, sync_cpu_ms, sync_wall_ms, syncs;  // per order
    int handshakes;                                            // TLS handshakes the gateway peer completed in the round
    double writer_cpu_ms;  // per order: the journal's writer thread (SQLite and its syncs)
    double server_cpu_ms;  // per order: the PostgreSQL server's processes
};

// The CPU time (user and system) of the PostgreSQL server whose data folder
// is `data`: its postmaster, its live children and those it has reaped.
double server_cpu_seconds(const std::filesystem::path& data) {
    FILE* pid_file = std::fopen((data / "postmaster.pid").c_str(), "r");
    if (pid_file == nullptr) return 0;
    long postmaster = 0;
    if (std::fscanf(pid_file, "%ld", &postmaster) != 1) postmaster = 0;
    std::fclose(pid_file);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
        if (f == nullptr) continue;
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char* after = std::strrchr(buf, ')');  // the name may hold spaces
        if (after == nullptr) continue;
        long ppid = 0;
        unsigned long long utime = 0, stime = 0;
        long long cutime = 0, cstime = 0;
        if (std::sscanf(after + 2, "%*c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &ppid, &utime,
                        &stime, &cutime, &cstime) != 5)
            continue;
        const long pid = std::atol(name.c_str());
        if (pid == postmaster) total += static_cast<double>(utime + stime + cutime + cstime) / tick;
        else if (ppid == postmaster) total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string order_request(int i) {
    const std::string body = "merchantId=M1&requestId=B" + std::to_string(i) +
                             "&partnerId=P1&receiverId=RC&amount=100.00&currency=CNY&notifyUrl=N&remark=&deputeMark=0";
    return "POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Every thread of this process on one CPU (the first it may use), before any
// is started: the console, the gateway peer and the clients share it, so a
// round with orders in flight keeps it busy, and no hand-off between threads
// wakes another CPU. JOURNAL_COST_ALL_CPUS=1 leaves the process where it is.
std::string pin_to_one_cpu() {
    if (std::getenv("JOURNAL_COST_ALL_CPUS")) return "on every CPU it may use";
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not pinned";
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return "not pinned";
        return "every thread on CPU " + std::to_string(c);
    }
    return "not pinned";
}

}  // namespace

int main(int argc, char** argv) {
    const int orders = argc > 1 ? std::atoi(argv[1]) : 300;
    const std::string pinned = pin_to_one_cpu();
    const support::KeyMaterial& m = support::fixtureKeys();
    const char* password = support::kFixturePassword;
    support::TempDir dir;
    std::filesystem::create_directories(dir.path() / "site/package");
    std::filesystem::copy_file(m.keyStore, dir.path() / "site/package/client.pfx");
    std::filesystem::copy_file(m.certificate, dir.path() / "site/package/quorvel.cer");
    utils::GatewayTransport transport({support::fixtureTls().gatewayCa, "", {}});

    // One signed, sealed answer, made once: the peer's work per order is TLS and HTTP only.
    const std::string json =
        "{\"merchantId\":\"M1\",\"requestId\":\"R1\",\"partnerId\":\"P1\",\"status\":\"SUCCESS\",\"orderId\":\"G1\"}";
    const std::string sig =
        utils::Sign(utils::Sha1(utils::GetMapSortJson(json)), utils::ReadKeyFile(m.gatewayKeyStore), password).value;
    const std::string answer = json.substr(0, json.size() - 1) + ",\"hmac\":\"" + sig + "\"}";
    const std::string key = utils::GetRandomString(16);
    support::ScriptedAnswer sealed;
    sealed.headers = {{"Content-Type", "application/json"},
                      {"Encryptkey", utils::PublicEncrypt(key, utils::ReadKeyFile(m.merchantCertificate)).value}};
    sealed.body = "{\"data\":\"" + utils::AesECBEncrypt(answer, key).value + "\"}";
    support::HttpsPeer peer(support::fixtureTls().gatewayPeer, [&](const support::ReceivedRequest&) { return sealed; });

    std::string why;
    std::unique_ptr<journal::Journal> journal = journal::Journal::Open(dir.file("journal.db"), why);
    if (!journal) {
        std::fprintf(stderr, "journal: %s\n", why.c_str());
        return 1;
    }
    // The same journal where a sync costs nothing (memory, when /dev/shm is
    // there): the difference is what the syncs themselves cost.
    const std::string in_memory = "/dev/shm/journal-cost-" + std::to_string(::getpid()) + ".db";
    std::unique_ptr<journal::Journal> unsynced = journal::Journal::Open(in_memory, why);
    // The same on a PostgreSQL server of its own (JOURNAL_COST_POSTGRES=0 leaves it out).
    std::unique_ptr<support::PgCluster> cluster;
    std::unique_ptr<journal::Journal> shared;
    const char* with_postgres = std::getenv("JOURNAL_COST_POSTGRES");
    if (support::PgCluster::Available() && !(with_postgres && std::string(with_postgres) == "0")) {
        cluster = std::make_unique<support::PgCluster>();
        shared = journal::Journal::Open(cluster->uri(), why);
        if (!shared) std::fprintf(stderr, "PostgreSQL journal: %s\n", why.c_str());
    }
    const std::filesystem::path server_data =
        cluster ? std::filesystem::path(cluster->socket_dir()) / "data" : std::filesystem::path();
    gomod::Settings settings;
    settings.gateway_url = peer.url("");
    while (!settings.gateway_url.empty() && settings.gateway_url.back() == '/') settings.gateway_url.pop_back();
    settings.keystore_password = password;
    gomod::App app{settings, {&transport, nullptr}};
    web::Router router = gomod::MakeRoutes(app);
    support::ScopedChdir cd(dir.path() / "site");
    support::TestServer server(router);

    // Console lines would cost the same in both modes; they go to /dev/null.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    std::atomic<int> counter{0};
    // One round: `orders` orders over `in_flight` connections at once (each
    // on a thread of its own), with a pause after each answer.
    auto round = [&](journal::Journal* with, int in_flight, std::chrono::microseconds pause) {
        app.services.journal = with;
        const double cpu0 = cpu_seconds();
        const long long sync_cpu0 = sync_time::cpu_ns, sync_wall0 = sync_time::wall_ns, syncs0 = sync_time::calls;
        const int handshakes0 = peer.handshakesCompleted();
        const double writer0 = with ? with->writer_cpu_seconds() : 0;
        const bool on_server = with != nullptr && with == shared.get();
        const double server0 = on_server ? server_cpu_seconds(server_data) : 0;
        const auto t0 = Clock::now();
        auto client = [&](int count) {
            support::Connection c(server.port());
            for (int i = 0; i < count; ++i) {
                c.send(order_request(counter++));
                if (c.read_response(false, 20000).status != 200) std::abort();
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
            }
        };
        std::vector<std::thread> clients;
        for (int k = 1; k < in_flight; ++k) clients.emplace_back(client, orders / in_flight);
        client(orders - (in_flight - 1) * (orders / in_flight));
        for (std::thread& t : clients) t.join();
        return Round{(cpu_seconds() - cpu0) * 1e3 / orders,
                     ms_since(t0) / orders,
                     static_cast<double>(sync_time::cpu_ns - sync_cpu0) / 1e6 / orders,
                     static_cast<double>(sync_time::wall_ns - sync_wall0) / 1e6 / orders,
                     static_cast<double>(sync_time::calls - syncs0) / orders,
                     peer.handshakesCompleted() - handshakes0,
                     with ? (with->writer_cpu_seconds() - writer0) * 1e3 / orders : 0,
                     on_server ? (server_cpu_seconds(server_data) - server0) * 1e3 / orders : 0};
    };
    constexpr std::chrono::microseconds kNoPause{0};
    // The modes: none, the journal, the unsynced journal, the journal on a server.
    constexpr int kModes = 4;
    journal::Journal* const modes[kModes] = {nullptr, journal.get(), unsynced.get(), shared.get()};
    for (journal::Journal* mode : modes)
        if (mode != nullptr || mode == modes[0]) round(mode, 1, kNoPause);  // warm-up: pools, connections, key cache
    if (argc > 2) {
        // One mode alone (0 none, 1 the journal, 2 in memory), for a profiler
        // to attach to: perf record -p PID while it runs.
        const int only = std::atoi(argv[2]);
        std::fprintf(stderr, "mode %d alone, pid %d\n", only, static_cast<int>(::getpid()));
        std::vector<double> c;
        for (int r = 0; r < 10; ++r) c.push_back(round(modes[only], 1, kNoPause).cpu_ms);
        ::dup2(saved_stdout, 1);
        std::printf("mode %d: CPU per order %.3f ms (median of 10 rounds)\n", only, median(c));
        return 0;
    }
    // Seven rounds of each mode in turn (drift in the machine's speed falls on
    // every mode alike); medians per mode.
    struct Figures {
        std::vector<double> cpu[kModes], wall[kModes], apart, sync_cpu, sync_wall, syncs, paused, writer;
        std::vector<double> server_cpu, shared_writer;
    };
    auto measure = [&](int in_flight, bool with_pause_control) {
        Figures f;
        for (int r = 0; r < 7; ++r) {
            for (int k = 0; k < kModes; ++k) {
                const int mode = (r + k) % kModes;
                if (mode > 0 && modes[mode] == nullptr) continue;
                const Round got = round(modes[mode], in_flight, kNoPause);
                if (std::getenv("JOURNAL_COST_ROUNDS"))
                    std::fprintf(stderr,
                                 "%d in flight, round %d mode %d: CPU %.3f ms, syncs CPU %.3f ms, %d handshakes\n",
                                 in_flight, r, mode, got.cpu_ms, got.sync_cpu_ms, got.handshakes);
                f.cpu[mode].push_back(got.cpu_ms);
                f.wall[mode].push_back(got.wall_ms);
                if (mode == 1) {
                    f.apart.push_back(got.cpu_ms - got.sync_cpu_ms);
                    f.sync_cpu.push_back(got.sync_cpu_ms);
                    f.sync_wall.push_back(got.sync_wall_ms);
                    f.syncs.push_back(got.syncs);
                    f.writer.push_back(got.writer_cpu_ms);
                }
                if (mode == 3) {
                    f.server_cpu.push_back(got.server_cpu_ms);
                    f.shared_writer.push_back(got.writer_cpu_ms);
                }
            }
        }
        if (with_pause_control) {
            // No journal, but an idle pause after each order as long as the
            // journal's syncs wait: what waiting alone does to the CPU figure.
            const auto pause = std::chrono::microseconds(static_cast<long>(median(f.sync_wall) * 1000));
            for (int r = 0; r < 7; ++r) f.paused.push_back(round(nullptr, in_flight, pause).cpu_ms);
        }
        return f;
    };
    const Figures one = measure(1, true);
    const Figures busy = measure(kBusyInFlight, false);
    // The journal's own part, apart: a begin and an end per order, each a synced commit.
    auto begin_and_end = [](journal::Journal& j, const std::string& prefix) {
        std::vector<double> ms;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = Clock::now();
            journal::Begun b = j.BeginNow(
                journal::Entry{"order", "M1", "P1", prefix + std::to_string(i), "RC", "1.00", "CNY", "s#", "{}", 0});
            journal::Ending e;
            e.state = journal::State::answered;
            e.verdict = "success";
            e.reason = journal::Reason::verified;
            j.EndNow(b.id, e);
            ms.push_back(ms_since(t0));
        }
        return ms;
    };
    const double commit_cpu0 = cpu_seconds();
    const std::vector<double> commit_ms = begin_and_end(*journal, "F");
    const double commit_cpu = (cpu_seconds() - commit_cpu0) * 1e3 / 200;
    // The same on the server: its commits are synced by the server, on its own files.
    const std::vector<double> shared_commit_ms = shared ? begin_and_end(*shared, "S") : std::vector<double>{};
    ::dup2(saved_stdout, 1);
    ::close(null_fd);
    ::close(saved_stdout);

    std::printf("orders: %d per round, 7 rounds per mode, modes in turn; %s\n", orders, pinned.c_str());
    auto report = [&](const char* title, const Figures& f) {
        const double off = median(f.cpu[0]), on = median(f.cpu[1]);
        auto pct = [off](double v) { return (v - off) / off * 100; };
        std::printf("%s\n", title);
        std::printf("  CPU per order without the journal:        %.3f ms (median of rounds)\n", off);
        std::printf("  CPU per order with the journal:           %.3f ms (%+.1f%%)\n", on, pct(on));
        std::printf("    of which in its syncs:                  %.3f ms (%.1f syncs, wall %.3f ms per order)\n",
                    median(f.sync_cpu), median(f.syncs), median(f.sync_wall));
        std::printf("    the rest, syncs apart:                  %.3f ms (%+.1f%%)\n", median(f.apart),
                    pct(median(f.apart)));
        std::printf(
            "  the journal's writer thread per order:    %.3f ms (%.1f%% of the order without it):"
            " its own CPU, syncs included\n",
            median(f.writer), median(f.writer) / off * 100);
        if (unsynced)
            std::printf("  CPU per order, journal in memory:         %.3f ms (%+.1f%%)\n", median(f.cpu[2]),
                        pct(median(f.cpu[2])));
        if (!f.paused.empty())
            std::printf("  no journal, idle as long as its syncs:    %.3f ms (%+.1f%%): the cost of waiting alone\n",
                        median(f.paused), pct(median(f.paused)));
        std::printf("  wall per order without / with:            %.3f / %.3f ms\n", median(f.wall[0]),
                    median(f.wall[1]));
        if (shared) {
            const double pg = median(f.cpu[3]), in_server = median(f.server_cpu);
            std::printf(
                "  CPU per order, PostgreSQL journal:        %.3f ms here (%+.1f%%) + %.3f ms in the server's"
                " processes = %.3f ms (%+.1f%%)\n",
                pg, pct(pg), in_server, pg + in_server, pct(pg + in_server));
            std::printf("    its writer thread per order:            %.3f ms\n", median(f.shared_writer));
            std::printf("  wall per order, PostgreSQL journal:       %.3f ms\n", median(f.wall[3]));
        }
    };
    report("one order at a time:", one);
    report((std::to_string(kBusyInFlight) + " orders in flight:").c_str(), busy);
    std::printf("journal begin+end alone: wall %.3f ms median (the two synced commits), CPU %.3f ms\n",
                median(commit_ms), commit_cpu);
    if (!shared_commit_ms.empty())
        std::printf("PostgreSQL journal begin+end alone: wall %.3f ms median\n", median(shared_commit_ms));

    // The history over 100,000 rows.
    journal.reset();
    unsynced.reset();
    shared.reset();
    cluster.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(in_memory + suffix);
    const std::string big = dir.file("history.db");
    {
        auto j = journal::Journal::Open(big, why);
        if (!j) return 1;
    }
    sqlite3* db = nullptr;
    sqlite3_open(big.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO operations (started_at, day, ended_at, kind, state, merchant_id, partner_id,"
                       " request_id, receiver_id, amount, currency, sign_string, request_record, answer, verdict,"
                       " reason, gateway_order_id, gateway_status) VALUES (?1, ?2, ?1, 'order', ?3, 'M1', 'P1', ?4,"
                       " 'RC', '100.00', 'CNY', '100.00#CNY#0#M1#N#P1#RC#R1#', ?5, ?6, 'success', 'verified', ?7,"
                       " 'SUCCESS')",
                       -1, &st, nullptr);
    const std::string record(600, 'r'), answered(400, 'a');
    for (int i = 0; i < 100000; ++i) {
        char day[16];
        std::snprintf(day, sizeof day, "2026-%02d-%02d", 1 + (i / 9000) % 12, 1 + (i / 300) % 28);
        const std::string rid = "H" + std::to_string(i);
        sqlite3_bind_text(st, 1, "2026-12-20T09:00:00.000Z", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, day, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, i % 97 == 0 ? "unknown" : "answered", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, rid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, record.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 6, answered.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 7, ("G" + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto history = journal::Journal::Open(big, why);
    app.services.journal = history.get();
    auto timed = [&](const std::string& target) {
        std::vector<double> t;
        size_t bytes = 0;
        for (int i = 0; i < 21; ++i) {
            const auto t0 = Clock::now();
            support::ParsedResponse a = support::fetch(
                server.port(), "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false,
                20000);
            t.push_back(ms_since(t0));
            if (a.status != 200) std::abort();
            bytes = a.body.size();
        }
        std::printf("%-60s %7.2f ms median, %6.2f ms worst (%zu bytes)\n", target.c_str(), median(t),
                    *std::max_element(t.begin(), t.end()), bytes);
    };
    std::printf("history over 100,000 rows, through the server (a fresh connection each time):\n");
    timed("/history/api/operations");
    timed("/history/api/operations?before=50000");
    timed("/history/api/operations?outcome=unknown");
    timed("/history/api/operations?request=H4242");
    timed("/history/api/operations?day=2026-06-15&kind=order");
    timed("/history/api/totals?day=2026-06-15");
    timed("/history/api/operations/77777");
    return 0;
}
