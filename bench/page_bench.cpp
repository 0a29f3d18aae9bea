// Cost of what a page answer does: look at the page and find it in memory,
// or read it and strip its comments; sniff its type.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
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
