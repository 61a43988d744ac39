// Benchmarks of the driver's kernel services on the stand-in: metadata pages from the chunk manager
// against plain pool pages, and the two reader-writer lock sets uncontended.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_kernel.h"
#include "nrv-port/knrv_chunk.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sync.h"

namespace {

constexpr int kBatch = 4096;  // pages held at once, as a metadata tree of some size would

void BM_ChunkPages(benchmark::State& state) {
    BenchKernel kernel(true);
    knrv_chunk_init(128);
    std::vector<void*> pages(kBatch);
    for (auto _ : state) {
        for (void*& p : pages) p = knrv_chunk_page_get();
        for (void* p : pages) knrv_chunk_page_put(p);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    knrv_chunk_exit(false);
}
BENCHMARK(BM_ChunkPages)->Unit(benchmark::kMicrosecond);

void BM_PoolPages(benchmark::State& state) {
    BenchKernel kernel(true);
    std::vector<void*> pages(kBatch);
    for (auto _ : state) {
        for (void*& p : pages) p = knrv_malloc(4096, KNRV_TAG_PAGE);
        for (void* p : pages) knrv_free(p);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolPages)->Unit(benchmark::kMicrosecond);

void BM_RwlockRead(benchmark::State& state) {
    BenchKernel kernel(state.range(0) != 0);
    knrv_rwlock lock = {};
    knrv_rwlock_ops.init(&lock, "bench");
    for (auto _ : state) {
        KIRQL saved;
        knrv_rwlock_ops.read_lock(&lock, &saved);
        knrv_rwlock_ops.read_unlock(&lock, saved);
    }
    knrv_rwlock_ops.destroy(&lock);
    state.SetLabel(state.range(0) ? "native" : "fallback");
}
BENCHMARK(BM_RwlockRead)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
