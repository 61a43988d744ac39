// Attach on the inline card, per GiB of log: a log filled by writes through the block device, then the
// attach after a clean detach (the checkpoint is loaded) and after a detach without one (the whole log
// is replayed). Both figures are printed as seconds per GiB of the log's written packets, the quickest of
// a few attaches each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "attach_rig.h"
#include "store/replay.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

// The attach rig outside a test run: its set-up and teardown are the fixture's own.
class AttachBenchRig : public AttachRigTest {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    using AttachRigTest::attach;
    using AttachRigTest::detach;
    using AttachRigTest::restart_on_same_media;
    using AttachRigTest::restored;
    using AttachRigTest::write;
    static constexpr uint64_t sectors() { return kSectors; }
    uint64_t log_bytes() const {
        const nrv_log* log = &bdev()->log;
        return log->linked_packets * log->geometry.packet_bytes;
    }
};

// Seconds of one attach of the rig's media, and whether it came from the checkpoint.
double timed_attach(AttachBenchRig& rig, uint32_t flags, bool* restored) {
    rig.restart_on_same_media();
    const auto start = Clock::now();
    const int rc = rig.attach(flags);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *restored = rc == 0 && rig.restored();
    return rc == 0 ? seconds : -1;
}

void BM_AttachPerGiB(benchmark::State& state) {
    for (auto _ : state) {
        AttachBenchRig rig;
        rig.up();
        if (rig.attach() != 0) {
            state.SkipWithError("attach of the fresh format failed");
            rig.down();
            return;
        }
        // Most of the log, written once: the replay reads every packet of it.
        for (uint64_t lba = 0; lba + 32 <= AttachBenchRig::sectors(); lba += 32) rig.write(lba, 32);
        for (uint32_t gen = 2; gen < 10; ++gen)
            for (uint64_t lba = 0; lba + 32 <= AttachBenchRig::sectors(); lba += 32) rig.write(lba, 32, gen);
        const double gib = (double)rig.log_bytes() / (1ull << 30);
        rig.detach();
        // The quickest of a few attaches of each kind: the machine is shared, a slow run says little.
        bool from_checkpoint = true, from_replay = false;
        double load = 1e9, replay = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            bool restored = false;
            const double t = timed_attach(rig, NRV_ATTACH_EXPOSE, &restored);
            from_checkpoint &= restored;
            load = t >= 0 && t < load ? t : (t < 0 ? -1 : load);
            rig.detach(NRV_DETACH_SKIP_CHECKPOINT);
        }
        for (int round = 0; round < kRounds; ++round) {
            // The checkpoint still matches the log (nothing was written after a load): the replay is
            // asked for.
            bool restored = true;
            const double t = timed_attach(rig, NRV_ATTACH_EXPOSE | NRV_ATTACH_FORCE_RESCAN, &restored);
            from_replay |= restored;
            replay = t >= 0 && t < replay ? t : (t < 0 ? -1 : replay);
            rig.detach(NRV_DETACH_SKIP_CHECKPOINT);
        }
        rig.down();
        if (load < 0 || replay < 0 || !from_checkpoint || from_replay) {
            std::printf("checkpoint attach %.3f s (loaded %d), replay attach %.3f s (loaded %d)\n", load,
                        from_checkpoint, replay, from_replay);
            state.SkipWithError("an attach failed or took the other road");
            return;
        }
        state.counters["log_MiB"] = gib * 1024;
        state.counters["checkpoint_s_per_GiB"] = load / gib;
        state.counters["replay_s_per_GiB"] = replay / gib;
        std::printf("attach per GiB of log (%.1f MiB written): from the checkpoint %.4f s (%.4f s), by replay "
                    "%.4f s (%.4f s)\n",
                    gib * 1024, load / gib, load, replay / gib, replay);
    }
}
BENCHMARK(BM_AttachPerGiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
