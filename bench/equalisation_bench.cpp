// Benchmarks of the equalisation model build: the offset table of each model type, the retention
// record, and the software exponential and logarithm that dominate both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_kernel.h"
#include "nand/equalisation_model.h"
#include "nand/softfloat.h"
#include "nrv-port/knrv_mem.h"

namespace {

struct Num {
    int m, e;
};

std::vector<uint8_t> blob(std::vector<uint8_t> head, const std::vector<Num>& params) {
    for (const Num& n : params) {
        const uint16_t raw = (uint16_t)(((n.m & 0x7FF) << 5) | (n.e & 0x1F));
        head.push_back((uint8_t)raw);
        head.push_back((uint8_t)(raw >> 8));
    }
    return head;
}

std::vector<uint8_t> eq_blob(int type) {
    switch (type) {
    case 1:
        return blob({1, 1, 1, 0, 0}, {{0, 0}, {-2, -1}, {5, 2}, {1, -2}, {5, 1}, {1, -3}, {1, 2}, {1, 5}});
    case 2:
        return blob({2, 3, 2, 0, 0}, {{0, 0}, {-1, -1}, {3, 2}, {2, 2}, {1, -2}, {1, 2}, {0, 2}, {-1, -5}, {1, 2}});
    default:
        return blob({3, 4, 3, 0, 0}, {{0, 0}, {1, -1}, {-10, 2}, {-1, -5}, {1, 2}, {1, -2}, {-5, 2}, {1, 5}, {1, 7}});
    }
}

// Offset table of one model type (Arg): cycle steps x 264 model evaluations.
void BM_EqualisationTable(benchmark::State& state) {
    BenchKernel kernel;
    const std::vector<uint8_t> b = eq_blob((int)state.range(0));
    uint64_t entries = 0;
    for (auto _ : state) {
        dyneq_model model{};
        dyneq_build_eq_table("vrc0", &model, b.data(), (uint32_t)b.size(), 0);
        benchmark::DoNotOptimize(model.table);
        entries += model.table_bytes;
        knrv_free(model.table);
    }
    state.SetItemsProcessed((int64_t)entries);
}
BENCHMARK(BM_EqualisationTable)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// Retention record for the 31 steps of a type-3 table: a binary search of up to 32 evaluations each.
void BM_RetentionTable(benchmark::State& state) {
    BenchKernel kernel;
    const std::vector<uint8_t> eq = eq_blob(3);
    const std::vector<uint8_t> ret = blob({(uint8_t)state.range(0)},
                                          {{1, 5}, {1, -2}, {1, 1}, {0, 2}, {2, 6}, {3, 5}, {1, 4}, {1, 2}, {1, 4},
                                           {-1, 2}, {0, 2}, {0, 2}, {0, 2}});
    dyneq_model model{};
    dyneq_build_eq_table("vrc0", &model, eq.data(), (uint32_t)eq.size(), 0);
    for (auto _ : state) {
        dyneq_build_retention_table("vrc0", &model, ret.data(), (uint32_t)ret.size(), 20000, 39, false);
        benchmark::DoNotOptimize(model.retention);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)model.cycle_steps);
    knrv_free(model.table);
    knrv_free(model.retention);
}
BENCHMARK(BM_RetentionTable)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One exponential or logarithm (Arg 0 or 1) over a spread of arguments.
void BM_SoftExpLog(benchmark::State& state) {
    std::vector<sf32> xs;
    for (int i = 1; i <= 1024; i++) xs.push_back(sf32_from_i32(i * 97));  // 97 .. 99328
    for (sf32& x : xs) x = sf32_div(x, sf32_from_i32(state.range(0) == 0 ? 1200 : 7));
    uint32_t sink = 0;
    for (auto _ : state) {
        for (sf32 x : xs) sink += (state.range(0) == 0 ? sf32_expf(x) : sf32_logf(x)).v;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * (int64_t)xs.size());
}
BENCHMARK(BM_SoftExpLog)->Arg(0)->Arg(1);

}  // namespace
