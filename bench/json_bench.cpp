#include <benchmark/benchmark.h>

#include "utils/JsonUtils.h"

namespace {

// A typical decrypted gateway answer, about 300 bytes.
const char kAnswer[] =
    R"({"merchantId":"M100200","requestId":"R20260315103000123456","partnerId":"P1","status":"SUCCESS",)"
    R"("code":"0000","cause":"","error":"","errorMsg":"","orderId":"T202603151030001234567890",)"
    R"("amount":"100.00","currency":"CNY","receiverId":"RC88001234",)"
    R"("hmac":"Zm9vYmFyYmF6cXV4cXV1eGZvb2JhcmJhenF1eHF1dXhmb29iYXJiYXpxdXhxdXV4Zm9vYmFy"})";

void BM_GetMapSortJson(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(utils::GetMapSortJson(kAnswer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof kAnswer - 1));
}
BENCHMARK(BM_GetMapSortJson);

}  // namespace

BENCHMARK_MAIN();
