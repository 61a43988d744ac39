// Write amplification of the groomer: uniform random 4-sector overwrites of an in-process block device
// on a simulated card with many EBs (the default part with more blocks), NAND bytes programmed over
// host bytes written in the steady state, beside the analytic value of greedy garbage collection for
// the same over-provisioning (Lambert-W form), with the write IOPS of the run. The spare factor counts
// the packets the groomer can fill with data: the log's usable packets less the free space it keeps
// (runway and both water marks), over the device's size. Beside it: the packets written per host
// packet (the groomer's copies without the packet headers, EB openers and index areas that the NAND
// figure includes), and the free space the log held on average while measuring (the erased EBs and
// the room left in the append EB) with the greedy value at the spare factor that left to data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "bdev_rig.h"
#include "greedy_wa.h"
#include "groomer_drive.h"
#include "media/groomer_internal.h"

namespace {

// Enough EBs that the runway and the water marks are a small part of the log, as on a real card.
constexpr uint32_t kBenchEbs = 128;
constexpr uint32_t kRangeBase = 2;   // the rig's first physical block of EB 0
constexpr uint32_t kBlockSectors = 4;
constexpr uint32_t kProbeEvery = 64;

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
        o.card = [](nrvcard::CardConfig& card) { card.part.blocks = kBenchEbs + kRangeBase; };
    }
    void channel_started() override { rig::install_geometry(ch, 1, kBenchEbs); }

    // The device brought up with the size that gives the spare factor, and its groomer started.
    bool up(double spare) {
        SetUp();
        if (HasFatalFailure() || gc_create(log) != 0) return false;
        gc = log->gc;
        gc_init(log, 0);
        // The water marks follow the size: a few rounds settle both.
        uint64_t sectors = nrv_log_usable_packets(log);
        for (int i = 0; i < 4; i++) {
            log->desc.capacity = sectors;
            gc_set_water_marks(gc);
            sectors = (uint64_t)((double)data_space() / (1 + spare)) / kBlockSectors * kBlockSectors;
        }
        log->desc.capacity = sectors;
        gc_set_water_marks(gc);
        // An empty map of that size in place of the rig's; the metadata blocks go with it, and with
        // them those of the (still empty) validity map, which is made again.
        nrv_validity_map_destroy(&log->vmap);
        mdtree_destroy(bdev->mdtree);
        bdev->mdtree = nullptr;
        mblk_drop_all(log);
        if (mdtree_create(&bdev->mdtree, log, sectors, sectors) != 0 || mdtree_init_empty(bdev->mdtree) != 0 ||
            nrv_validity_map_create(&log->vmap, (uint64_t)ch->geometry.num_erase_blocks * log->vbits_per_eb, log) != 0)
            return false;
        nrv_mdtree_set_invalidate(bdev->mdtree, nrv_bdev_invalidate, log);
        return gc_start(log) == 0;
    }
    void down() {
        gc_stop(log);
        TearDown();
    }
    uint64_t kept_free() const { return gc_runway(log) + gc->low_water + gc->high_water; }
    uint64_t data_space() const {
        const uint64_t usable = nrv_log_usable_packets(log);
        return usable > kept_free() ? usable - kept_free() : 0;
    }
    uint64_t sectors() const { return log->desc.capacity; }
    uint64_t free_held() const {
        const tessela_leb_addr at = knrv_atomic_load(&ch->append_point);
        const uint16_t eb = tessela_leb_addr_leb(at);
        const uint32_t offset = tessela_leb_addr_offset(at), end = nrv_eb_index_offset(ch, eb);
        const uint64_t rest = nrv_log_eb_in_range(log, eb) && end > offset ? (end - offset) / log->geometry.packet_bytes : 0;
        return knrv_atomic_load(&log->erased_packets) + rest;
    }

    using BdevRigTest::log;
    using BdevRigTest::pattern;
    using BdevRigTest::read;
    using BdevRigTest::write;
    nrv_gc* gc = nullptr;
};

void BM_GroomerWriteAmplification(benchmark::State& state) {
    const double spare_wanted = (double)state.range(0) / 100;
    for (auto _ : state) {
        WaRig rig;
        if (!rig.up(spare_wanted)) {
            state.SkipWithError("the device did not come up");
            rig.down();
            break;
        }
        nrv_log* log = rig.log;
        nrv_gc* gc = rig.gc;
        groomer_drive::Model model(rig.sectors(), kBlockSectors);
        // While measuring, the free space the log holds is sampled at every write: the erased EBs and
        // the room left in the append EB, which data cannot use.
        bool sampling = false;
        double free_sum = 0;
        uint64_t samples = 0;
        groomer_drive::Drive drive{[&](uint64_t lba, uint64_t n, uint32_t gen) {
                                       if (sampling) {
                                           free_sum += (double)rig.free_held();
                                           samples++;
                                       }
                                       return rig.write(lba, n, gen);
                                   },
                                   [&](uint64_t lba, uint64_t n, std::vector<uint8_t>& out) { return rig.read(lba, n, out); },
                                   [&](uint64_t lba, uint32_t gen) { return rig.pattern(lba, gen); }};
        // A fill and two passes of random overwrites reach the steady state; the next two are measured.
        groomer_drive::Result all = groomer_drive::fill(drive, model, 1, kProbeEvery);
        all += groomer_drive::overwrite(drive, model, 2, 2, kProbeEvery);
        const uint64_t copied_before = knrv_atomic_load(&gc->data_copied);
        const uint64_t nand_before = log->channel->bytes_written;
        const uint32_t reclaimed_before = log->reclaimed_ebs;
        const auto t0 = std::chrono::steady_clock::now();
        sampling = true;
        const groomer_drive::Result r = groomer_drive::overwrite(drive, model, 2, 3, kProbeEvery);
        sampling = false;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        all += r;
        const uint64_t nand = log->channel->bytes_written - nand_before;
        const uint64_t host_packets = r.writes * kBlockSectors;
        const uint64_t host = host_packets * log->geometry.sector_size;
        const uint64_t copied = knrv_atomic_load(&gc->data_copied) - copied_before;
        const uint64_t bad = groomer_drive::verify(drive, model);
        const double spare = ((double)rig.data_space() - (double)rig.sectors()) / (double)rig.sectors();
        const double measured = (double)nand / (double)host;
        // The groomer's own share: packets written per host packet, without the EBs' headers and index.
        const double copies = 1 + (double)copied / ((double)host_packets * log->geometry.packet_bytes);
        const double analytic = greedy_wa::of_ratio(1 + spare);
        const double held = free_sum / (double)samples;
        const double spare_left = ((double)nrv_log_usable_packets(log) - held - (double)rig.sectors()) / (double)rig.sectors();
        std::printf("groomer WA: %u EBs of %u packets, spare factor %.3f (usable %llu packets, kept free %llu, data "
                    "%llu sectors of %u bytes, written in blocks of %u)\n",
                    log->eb_count, nrv_log_eb_packets(log, log->first_eb + 1), spare,
                    (unsigned long long)nrv_log_usable_packets(log), (unsigned long long)rig.kept_free(),
                    (unsigned long long)rig.sectors(), log->geometry.sector_size, kBlockSectors);
        std::printf("  measured %.3f (NAND bytes / host bytes), greedy analytic %.3f (%+.1f %%); packets written per "
                    "host packet %.3f (%+.1f %%)\n",
                    measured, analytic, (measured / analytic - 1) * 100, copies, (copies / analytic - 1) * 100);
        std::printf("  free space held on average %.0f packets: spare factor left to data %.3f, greedy analytic there "
                    "%.3f\n",
                    held, spare_left, greedy_wa::of_ratio(1 + spare_left));
        std::printf("  write IOPS %.0f in process (one write at a time, a read every %u), EBs reclaimed %u, write "
                    "failures %llu, read mismatches %llu, groom failures %d, blocks wrong after the run %llu\n",
                    (double)r.writes / seconds, kProbeEvery, log->reclaimed_ebs - reclaimed_before,
                    (unsigned long long)all.write_failures, (unsigned long long)all.read_mismatches,
                    (int)gc->groom_failures, (unsigned long long)bad);
        state.counters["spare"] = spare;
        state.counters["wa"] = measured;
        state.counters["wa_copies"] = copies;
        state.counters["wa_greedy"] = analytic;
        state.counters["write_iops"] = (double)r.writes / seconds;
        rig.down();
    }
}

}  // namespace

BENCHMARK(BM_GroomerWriteAmplification)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);
