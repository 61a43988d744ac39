// Benchmarks of the driver's kernel services on the stand-in: metadata pages from the chunk manager
// against plain pool pages, and the two reader-writer lock sets uncontended.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "knrv_chunk.h"
#include "knrv_globals.h"
#include "knrv_mem.h"
#include "knrv_sync.h"
#include "nrvplat/kernel.h"

namespace {

// A kernel for the length of one benchmark, on the calling thread.
class Kernel {
public:
    explicit Kernel(bool native_rwlock) {
        root_ = std::filesystem::temp_directory_path() / "nrv-bench-root";
        std::filesystem::create_directories(root_);
        nrvplat::KernelConfig config;
        config.root = root_.string();
        for (const char* name : {"ExAcquireSpinLockExclusiveAtDpcLevel", "ExAcquireSpinLockSharedAtDpcLevel",
                                 "ExReleaseSpinLockExclusiveFromDpcLevel", "ExReleaseSpinLockSharedFromDpcLevel"}) {
            config.optional_routines[name] = native_rwlock;
        }
        nrvplat::kernel_start(config);
        nrvplat::attach_thread("bench");
        knrv_read_system_version();
        knrv_lookup_optional_routines();
        knrv_rwlock_select();
    }
    ~Kernel() {
        nrvplat::detach_thread();
        nrvplat::kernel_stop();
        std::filesystem::remove_all(root_);
    }

private:
    std::filesystem::path root_;
};

constexpr int kBatch = 4096;  // pages held at once, as a metadata tree of some size would

void BM_ChunkPages(benchmark::State& state) {
    Kernel kernel(true);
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
    Kernel kernel(true);
    std::vector<void*> pages(kBatch);
    for (auto _ : state) {
        for (void*& p : pages) p = knrv_malloc(4096, KNRV_TAG_PAGE);
        for (void* p : pages) knrv_free(p);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolPages)->Unit(benchmark::kMicrosecond);

void BM_RwlockRead(benchmark::State& state) {
    Kernel kernel(state.range(0) != 0);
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
