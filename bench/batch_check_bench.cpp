// A payout file's check at its bound: 10,000 rows with Chinese remarks, in
// UTF-8 and in GB18030, alone and with every request id looked up in a real
// journal (one read-only connection for the file, as the check's endpoint
// makes it). The goal is under a second for the whole file.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "batch/check.h"
#include "journal/history.h"
#include "journal/journal.h"

namespace {

namespace fs = std::filesystem;

// Builds the whole file in memory with CRLF line ends. The amount has a thousands comma, so it is
// quoted to stay one field: row 1234 gets 100 + 334 and a last digit of 4, which makes "1,434.54".
// The request id carries the row number, so no two rows share one.
std::string ten_thousand_rows() {
    // The three bytes before the header are the UTF-8 byte order mark; the GB18030 benchmark cuts
    // exactly these off.
    std::string file = "\xEF\xBB\xBF收款方 receiverId,金额 amount,币种 currency,备注 remark,请求流水号 requestId\r\n";
    for (int i = 0; i < 10'000; ++i) {
        const std::string n = std::to_string(i);
        file += "R" + n + ",\"1," + std::to_string(100 + i % 900) + ".5" + std::to_string(i % 10) +
                "\",CNY,一月工资 王芳 第" + n + "行,REQ-2027-" + n + "\r\n";
    }
    return file;
}

// Converts in a single iconv call. Twice the input's size is room enough: ASCII stays one byte, a
// two-byte UTF-8 character takes at most four in GB18030, and longer ones also at most four.
std::string to_gb18030(const std::string& utf8) {
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* to = out.data();
    std::size_t out_left = out.size();
    iconv(cd, &in, &in_left, &to, &out_left);
    iconv_close(cd);
    // iconv counts out_left down as it writes, so what remains is the unused tail to cut off.
    out.resize(out.size() - out_left);
    return out;
}

const batch::RunDefaults kRun{"M100", "P200"};

// Runs after the timed loop and sees the last iteration's result only. A refused file, a missing
// row or a finding marks the benchmark as failed, so that a check that stopped early can't pass
// for a fast one. bytes is the size of one file.
void report(benchmark::State& state, const batch::Checked& checked, std::size_t bytes) {
    if (checked.refusal || checked.rows.size() != 10'000 || !checked.findings.empty())
        state.SkipWithError("the file did not check clean");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_CheckTenThousandRowsUtf8(benchmark::State& state) {
    const std::string file = ten_thousand_rows();
    batch::Checked checked;
    for (auto _ : state) {
        checked = batch::CheckFile(file, kRun, {});
        benchmark::DoNotOptimize(checked);
    }
    report(state, checked, file.size());
}
BENCHMARK(BM_CheckTenThousandRowsUtf8)->Unit(benchmark::kMillisecond);

void BM_CheckTenThousandRowsGb18030(benchmark::State& state) {
    const std::string file = to_gb18030(ten_thousand_rows().substr(3));
    batch::Checked checked;
    for (auto _ : state) {
        checked = batch::CheckFile(file, kRun, {});
        benchmark::DoNotOptimize(checked);
    }
    // Without this, a file taken for another encoding could still be timed under this name.
    if (checked.encoding != "GB18030") state.SkipWithError("not read as GB18030");
    report(state, checked, file.size());
}
BENCHMARK(BM_CheckTenThousandRowsGb18030)->Unit(benchmark::kMillisecond);

// With a journal of 200 orders under other request ids: every row's id is looked up.
void BM_CheckTenThousandRowsAgainstAJournal(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("tc-batch-bench-" + std::to_string(std::time(nullptr)));
    fs::create_directories(dir);
    const std::string path = (dir / "journal.db").string();
    {
        // The scope closes the journal before timing starts, so the lookups below open a file that
        // its writer has let go.
        std::string error;
        std::unique_ptr<journal::Journal> j = journal::Journal::Open(path, error);
        if (!j) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (int i = 0; i < 200; ++i) {
            journal::Entry e;
            e.kind = "order";
            e.merchant_id = "M100";
            e.partner_id = "P200";
            // These never equal the file's "REQ-2027-" ids, so each lookup is a miss, under the
            // same merchant and partner as kRun.
            e.request_id = "OLD-" + std::to_string(i);
            e.receiver_id = "R";
            e.amount = "1.00";
            e.currency = "CNY";
            j->BeginNow(e);
        }
    }
    const std::string file = ten_thousand_rows();
    batch::Checked checked;
    for (auto _ : state) {
        // Made inside the loop, so that opening the connection is part of each file's measured
        // cost.
        journal::OrderLookup lookup(path);
        checked = batch::CheckFile(file, kRun,
                                   [&](const std::string& m, const std::string& r) { return lookup.holds(m, r); });
        if (lookup.error()) state.SkipWithError(lookup.error()->c_str());
        benchmark::DoNotOptimize(checked);
    }
    report(state, checked, file.size());
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_CheckTenThousandRowsAgainstAJournal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
