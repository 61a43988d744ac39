// Write amplification of the groomer: uniform random 4 KiB overwrites of an in-process block device on
// the simulated card, NAND bytes programmed over host bytes written in the steady state, beside the
// analytic value of greedy garbage collection for the same over-provisioning (Lambert-W form), with
// the write IOPS of the run. The spare factor counts the packets the groomer can fill with data: the
// log's usable packets less the free space it keeps (runway and both water marks).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "bdev_rig.h"
#include "groomer_drive.h"
#include "media/groomer_internal.h"

namespace {

// W0(x) for x in [-1/e, 0), by Newton steps.
double lambert_w0(double x) {
    double w = x < -0.3 ? -0.5 : x;
    for (int i = 0; i < 100; i++) {
        const double e = std::exp(w), f = w * e - x;
        w -= f / (e * (w + 1));
    }
    return w;
}

// Greedy garbage collection at uniform random writes with physical/logical ratio alpha.
double greedy_wa(double alpha) { return alpha / (alpha + lambert_w0(-alpha * std::exp(-alpha))); }

class WaRig : public BdevRigTest {
public:
    void TestBody() override {}
    void configure(nrvplat::KernelConfig& config) override {
        BdevRigTest::configure(config);
        config.clock_mode = nrvplat::ClockMode::real;
    }
    void options(engine_rig::Options& o) override {
        BdevRigTest::options(o);
        o.max_requests = TESSELA_NUM_REQUESTS_DEFAULT;
    }
    void up(uint32_t keep_ebs) {
        SetUp();
        // Fewer EBs for the log, so that the user data fills it to the wanted spare factor.
        while (log->erased_ebs + 1 > keep_ebs) {
            const uint16_t eb = nrv_log_take_erased_eb(log);
            if (eb == NRV_EB_NONE) break;
            nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_RETIRED);
        }
        gc_create(log);
        gc_init(log, 0);
        gc_start(log);
    }
    void down() {
        gc_stop(log);
        TearDown();
    }
    using BdevRigTest::log;
    using BdevRigTest::pattern;
    using BdevRigTest::read;
    using BdevRigTest::write;
};

void BM_GroomerWriteAmplification(benchmark::State& state) {
    const uint32_t keep = (uint32_t)state.range(0);
    for (auto _ : state) {
        WaRig rig;
        rig.up(keep);
        nrv_log* log = rig.log;
        nrv_gc* gc = log->gc;
        const uint64_t sectors = 8000;
        groomer_drive::Model model(sectors, 4);
        groomer_drive::Drive drive{[&](uint64_t lba, uint64_t n, uint32_t gen) { return rig.write(lba, n, gen); },
                                   [&](uint64_t lba, uint64_t n, std::vector<uint8_t>& out) { return rig.read(lba, n, out); },
                                   [&](uint64_t lba, uint32_t gen) { return rig.pattern(lba, gen); }};
        // Fill and one pass of overwrites reach the steady state; the next passes are measured.
        const uint64_t nand_start = log->channel->bytes_written;
        const groomer_drive::Result fill = groomer_drive::run(drive, model, 0, 1);
        const uint64_t nand_fill = log->channel->bytes_written - nand_start;
        groomer_drive::run(drive, model, 1, 3);
        const uint64_t copied_before = gc->data_copied;
        const uint64_t nand_before = log->channel->bytes_written;
        const auto t0 = std::chrono::steady_clock::now();
        const groomer_drive::Result r = groomer_drive::run(drive, model, 4, 2);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const uint64_t nand = log->channel->bytes_written - nand_before;
        const uint64_t host = r.writes * 4 * log->geometry.sector_size;
        const uint64_t kept_free = gc_runway(log) + gc->low_water + gc->high_water;
        const uint64_t usable = nrv_log_usable_packets(log);
        const double data_space = (double)(usable > kept_free ? usable - kept_free : 0);
        const double spare = (data_space - (double)sectors) / (double)sectors;
        const double measured = (double)nand / (double)host;
        const double analytic = greedy_wa(1 + spare);
        std::printf("fill ratio %.3f, copied/host %.3f, reclaimed %u\n", (double)nand_fill / (double)(fill.writes * 4 * log->geometry.sector_size),
                    (double)(gc->data_copied - copied_before) / (double)host, log->reclaimed_ebs);
        std::printf("groomer WA: spare factor %.3f (usable %llu, kept free %llu, data %llu sectors), measured %.3f, "
                    "greedy analytic %.3f (%+.1f %%), write IOPS %.0f, write failures %llu, mismatches %llu\n",
                    spare, (unsigned long long)usable, (unsigned long long)kept_free, (unsigned long long)sectors,
                    measured, analytic, (measured / analytic - 1) * 100, (double)r.writes / seconds,
                    (unsigned long long)r.write_failures, (unsigned long long)r.read_mismatches);
        state.counters["spare"] = spare;
        state.counters["wa"] = measured;
        state.counters["wa_greedy"] = analytic;
        state.counters["write_iops"] = (double)r.writes / seconds;
        rig.down();
    }
}

}  // namespace

BENCHMARK(BM_GroomerWriteAmplification)->Arg(12)->Arg(13)->Iterations(1)->Unit(benchmark::kSecond);
