// Cost of what a page answer does: look at the page and find it in memory,
// or read it and strip its comments; sniff its type.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "web/page.h"
#include "web/sniff.h"
#include "web/strip_comments.h"

namespace {

std::string page_path(const char* name) {
    const char* src = std::getenv("TC_SOURCE_DIR");
    std::filesystem::path root = src != nullptr ? src : std::filesystem::current_path();
    return (root / "www" / "view" / name).string();
}

// A page unchanged for more than a second: one stat and a look-up.
void BM_RenderIndex(benchmark::State& state) {
    const std::string path = page_path("index.html");
    for (auto _ : state) {
        web::PageResult r = web::render_page(path);
        if (!r.ok) state.SkipWithError("index page did not render");
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(BM_RenderIndex);

// A memory that keeps nothing: every request reads and strips the page.
void BM_RenderIndexFromDisk(benchmark::State& state) {
    const std::string path = page_path("index.html");
    web::FileMemory nothing(0);
    for (auto _ : state) {
        web::PageResult r = web::render_page(path, nothing);
        if (!r.ok) state.SkipWithError("index page did not render");
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(BM_RenderIndexFromDisk);

// The memory's look-up alone, from several threads at once: one memory
// behind its mutex, shared by every thread (as the server has it), against
// one memory per thread. The lock is taken and the entry moved to the front
// at every look-up, so contention, if any, shows here.
web::FileMemory& one_shared_memory() {
    static web::FileMemory memory;
    return memory;
}

template <bool PerThread>
void BM_MemoryLookUp(benchmark::State& state) {
    thread_local web::FileMemory own;
    web::FileMemory& memory = PerThread ? own : one_shared_memory();
    const std::string paths[] = {"js/a.js", "js/b.js", "view/index.html", "js/answer-summary.js"};
    auto entry = std::make_shared<web::FileMemory::Entry>();
    entry->identity = {1, 2, 3, 4, 5};
    entry->bytes.assign(1024, 'x');
    for (const auto& p : paths)
        if (!memory.find(web::FileMemory::Kind::file, p, entry->identity))
            memory.keep(web::FileMemory::Kind::file, p, entry);
    size_t i = static_cast<size_t>(state.thread_index());
    for (auto _ : state) {
        auto found = memory.find(web::FileMemory::Kind::file, paths[i++ % 4], entry->identity);
        benchmark::DoNotOptimize(found.get());
    }
}
BENCHMARK(BM_MemoryLookUp<false>)->Name("BM_MemoryLookUpShared")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MemoryLookUp<true>)->Name("BM_MemoryLookUpPerThread")->Threads(1)->Threads(4)->UseRealTime();

void BM_StripOrderPage(benchmark::State& state) {
    web::PageResult page = web::render_page(page_path("transferAccountOrder.html"));
    std::string html = std::string(page.body) + "<script>var a = `x${1}` /* c */; // d\n</script><!-- e -->";
    for (auto _ : state) {
        std::string out;
        web::StripResult r = web::strip_comments(html, out);
        benchmark::DoNotOptimize(r.ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_StripOrderPage);

void BM_SniffHtml(benchmark::State& state) {
    std::string body(web::render_page(page_path("index.html")).body);
    for (auto _ : state) benchmark::DoNotOptimize(web::sniff_content_type(body).data());
}
BENCHMARK(BM_SniffHtml);

void BM_SniffText(benchmark::State& state) {
    std::string body = "订单状态成功\n{\"merchantId\":\"M1\",\"requestId\":\"R1\",\"status\":\"SUCCESS\"}";
    for (auto _ : state) benchmark::DoNotOptimize(web::sniff_content_type(body).data());
}
BENCHMARK(BM_SniffText);

}  // namespace

BENCHMARK_MAIN();
