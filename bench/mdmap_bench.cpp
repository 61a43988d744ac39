// Benchmarks of the metadata map: lookup, add and update (trim) of 4 KiB ranges, random and
// sequential, in a map of 10^7 sectors, beside std::map doing the same work.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "bench_kernel.h"
#include "common/channel.h"
#include "eb_area.h"
#include "store/log.h"
#include "store/mblk.h"
#include "store/mdmap.h"
#include "store/tree.h"

namespace {

constexpr uint64_t kSectors = 10000000;
constexpr uint64_t kRange = 8;  // 4 KiB of 512-byte sectors
// 1,250,000 ranges, so the sectors from 0 to 9,999,999 are covered without a gap or an overlap.
constexpr uint64_t kRanges = kSectors / kRange;
constexpr uint32_t kArea = 65536;
constexpr uint16_t kEbs = 256;
// A fixed count rather than a timed one, so both maps do the same number of operations on the same
// sequence of ranges.
constexpr int64_t kIterations = 200000;

// The values index the names array in run(), so the two must keep the same order.
enum Op { kLookup, kAdd, kUpdate };

// A log whose EBs chain in order, and a map filled with one 4 KiB run per range.
class MapBench {
public:
    MapBench() {
        mblk_cache_create();
        log_.channel = &channel_;
        strcpy(log_.name, "data");
        log_.geometry.packet_bytes = 1;
        areas_.install(&channel_, kEbs, 0, 1, kArea);
        log_.packets_per_eb = kArea;
        log_.gpkt_stride = kArea + 1;
        log_.eb_count = kEbs;
        nrv_leb_table_alloc(&channel_, &log_.leb_table);
        for (uint16_t e = 0; e < kEbs; e++) {
            // Sequences rise with the EB number, 64, 128 and so on up to 16384, in step with the
            // next_eb chain.
            log_.leb_table[e].sequence = 64ull * (e + 1);
            log_.leb_table[e].next_eb = e + 1 < kEbs ? e + 1 : NRV_EB_NONE;
        }
        knrv_state_init(&log_.state, NRV_LOG_RUNNING);
        mblk_log_init(&log_);
        mdtree_create(&map_, &log_, kSectors, kSectors);
        mdtree_init_empty(map_);
        // Every range is mapped before timing starts, so a lookup finds a run and an add replaces
        // one.
        for (uint64_t i = 0; i < kRanges; i++) add(i);
    }
    // The tree goes first, since it was created on the log and the block cache that are torn down
    // after it.
    ~MapBench() {
        mdtree_destroy(map_);
        mblk_log_teardown(&log_);
        mblk_cache_destroy();
        nrv_leb_table_free(log_.leb_table);
    }
    // Neighbouring ranges land in different EBs, so their packet addresses do not continue each
    // other. The offset stays at or below 65527, which keeps all 8 packets inside the EB's 65536:
    // range 65528 gets EB 248, offset 0.
    gpkt packet(uint64_t i) const { return nrv_gpkt_make(&log_, (uint16_t)(i % kEbs), (uint32_t)(i % (kArea - kRange))); }
    void add(uint64_t i) {
        nrv_mdtree_range r = {i * kRange, kRange};
        nrv_mdtree_add(map_, &r, packet(i), nullptr, nullptr);
    }
    void update(uint64_t i) {
        nrv_mdtree_range r = {i * kRange, kRange};
        nrv_mdtree_update(map_, &r, LRBTREE_TAG_ALL, nullptr, nullptr);
    }
    // The callback adds up the packet addresses of the runs it is given, which gives the caller a
    // value that depends on the walk.
    uint64_t lookup(uint64_t i) {
        static const nrv_mdtree_range_ops ops = {
            [](nrv_mdtree_range*, void* u, uint64_t g, nrv_mdtree_run*) {
                *(uint64_t*)u += g;
                return 0;
            },
            nullptr};
        uint64_t sum = 0;
        nrv_mdtree_range r = {i * kRange, kRange};
        nrv_mdtree_enumerate(map_, &r, &ops, &sum, 0);
        return sum;
    }

    // The log points to this channel and the tree was created on the log, so the object must stay
    // where it was built.
    tessela_channel channel_{};
    EbAreas areas_;
    nrv_log log_{};
    nrv_mdtree* map_ = nullptr;
};

// The same work on std::map of run start -> (length, gpkt).
class StdBench {
public:
    StdBench() {
        for (uint64_t i = 0; i < kRanges; i++) add(i);
    }
    void add(uint64_t i) {
        remove(i);
        runs_[i * kRange] = {kRange, i};
    }
    void update(uint64_t i) { remove(i); }
    // upper_bound finds the first run past the sector, and one step back gives the run that starts
    // at or before it. For range 3, sector 24, it finds the run at 32 and steps back to the one at
    // 24.
    uint64_t lookup(uint64_t i) {
        auto it = runs_.upper_bound(i * kRange);
        if (it != runs_.begin()) --it;
        return it != runs_.end() ? it->second.second : 0;
    }

private:
    // Erases whole runs that touch [s, e), which is exact because each run is one aligned range.
    // For range 3 (24 to 32) the run at 16 ends at 24 and stays, the run at 24 goes, and the loop
    // stops at 32.
    void remove(uint64_t i) {
        uint64_t s = i * kRange, e = s + kRange;
        auto it = runs_.lower_bound(s);
        if (it != runs_.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second.first > s) it = prev;
        }
        while (it != runs_.end() && it->first < e) it = runs_.erase(it);
    }
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> runs_;
};

template <class Impl>
void run(benchmark::State& state, Impl& impl) {
    Op op = (Op)state.range(0);
    bool random = state.range(1) != 0;
    // The fixed seed gives both maps the same random ranges. Drawing them is part of the measured
    // time for both.
    std::mt19937_64 rng(42);
    uint64_t next = 0, sink = 0;
    for (auto _ : state) {
        uint64_t i = random ? rng() % kRanges : next++ % kRanges;
        if (op == kLookup) {
            sink += impl.lookup(i);
        } else if (op == kAdd) {
            impl.add(i);
        } else {
            impl.update(i);
            // A full sequential pass has trimmed every range, so the map is filled again off the
            // clock. Random runs leave next at 0, which would pass the modulo test each time
            // without the first condition.
            if (!random && next % kRanges == 0) {
                state.PauseTiming();
                for (uint64_t k = 0; k < kRanges; k++) impl.add(k);
                state.ResumeTiming();
            }
        }
    }
    benchmark::DoNotOptimize(sink);
    static const char* const names[] = {"lookup", "add", "update"};
    state.SetLabel(std::string(names[op]) + (random ? " random" : " sequential"));
    state.SetItemsProcessed(state.iterations());
}

void BM_Mdmap(benchmark::State& state) {
    // Declared before the map so that it is destroyed after it.
    BenchKernel kernel;
    MapBench map;
    run(state, map);
}

void BM_StdMap(benchmark::State& state) {
    StdBench map;
    run(state, map);
}

void args(benchmark::internal::Benchmark* b) {
    for (int op : {kLookup, kAdd, kUpdate}) {
        for (int random : {0, 1}) b->Args({op, random});
    }
    b->Iterations(kIterations)->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_Mdmap)->Apply(args);
BENCHMARK(BM_StdMap)->Apply(args);

}  // namespace
