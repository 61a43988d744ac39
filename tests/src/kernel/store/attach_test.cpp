// Attach and detach of a formatted channel: the refusals before a device exists, the device's states,
// the checkpoint a clean detach leaves and the next attach loads, the replay after a detach without it,
// the compaction that cannot make room, and a detach racing an attach.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attach_rig.h"

#include "common/nand_dev.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_params.h"
#include "store/replay.h"

using AttachTest = AttachRigTest;

TEST_F(AttachTest, AFreshFormatAttachesRunningAndServesWritesAndReads) {
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(bdev(), nullptr);
    EXPECT_EQ(bdev()->state.value, NRV_DEV_RUNNING);
    EXPECT_EQ(bdev()->log.state.value, NRV_LOG_RUNNING);
    EXPECT_EQ(ch->attach_state.value, NRV_ATTACH_ATTACHED);
    EXPECT_EQ(ch->default_read_opcode, NRV_ATTACH_READ_OPCODE);
    EXPECT_TRUE(logged("fresh format"));
    EXPECT_FALSE(restored());
    ASSERT_EQ(write(10, 100), 0);
    ASSERT_EQ(write(50, 20, 2), 0);
    check_data();
    ASSERT_EQ(detach(), 0);
    EXPECT_EQ(bdev(), nullptr);
    EXPECT_EQ(ch->attach_state.value, NRV_ATTACH_IDLE);
    EXPECT_EQ(ch->log_kind, NRV_LOG_KIND_NONE);
    EXPECT_EQ(ch->exclusive, 0);
}

TEST_F(AttachTest, ACleanDetachIsLoadedBackWithTheSameMappingAndCounts) {
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 300), 0);
    ASSERT_EQ(write(1000, 64, 2), 0);
    ASSERT_EQ(write(100, 10, 3), 0);
    const auto before = mapping();
    const auto counts = valid_counts();
    ASSERT_EQ(detach(), 0);
    restart_on_same_media();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(restored());
    EXPECT_TRUE(logged("Found metadata in EBs"));
    EXPECT_EQ(mapping(), before);
    EXPECT_EQ(valid_counts(), counts);
    check_data();
    // What the loaded device writes next lands in a fresh EB and is served.
    ASSERT_EQ(write(5, 5, 4), 0);
    check_data();
    const auto after = mapping();
    ASSERT_EQ(detach(), 0);
    restart_on_same_media();
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(restored());
    EXPECT_EQ(mapping(), after);
    check_data();
}

TEST_F(AttachTest, ADetachWithoutCheckpointIsReplayedToTheSameMapping) {
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 200), 0);
    ASSERT_EQ(write(20, 30, 2), 0);
    const auto before = mapping();
    ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
    restart_on_same_media();
    ASSERT_EQ(attach(), 0);
    EXPECT_FALSE(restored());
    EXPECT_TRUE(logged("unclean shutdown detected"));
    EXPECT_EQ(mapping(), before);
    check_data();
}

TEST_F(AttachTest, AForcedRescanReplaysOverAGoodCheckpoint) {
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 100), 0);
    const auto before = mapping();
    ASSERT_EQ(detach(), 0);
    restart_on_same_media();
    ASSERT_EQ(attach(NRV_ATTACH_EXPOSE | NRV_ATTACH_FORCE_RESCAN), 0);
    EXPECT_FALSE(restored());
    EXPECT_TRUE(logged("user requested a forced re-scan"));
    EXPECT_EQ(mapping(), before);
}

TEST_F(AttachTest, RefusalsBeforeTheDeviceLeaveTheChannelIdle) {
    struct Case {
        const char* name;
        std::function<void(tessela_channel*)> arrange;
        uint32_t index;
        int rc;
        const char* message;
    };
    nand_dev board{};
    nand_dev* const own = ch->dev;
    const Case cases[] = {
        {"locked by a format", [](tessela_channel* c) { c->exclusive = 1; }, 0, -KNRV_EBUSY,
         "cannot attach -- channel already locked"},
        {"attach disabled", [](tessela_channel* c) { c->attach_disabled = 1; }, 0, -KNRV_EINVAL,
         "Attaching explicitly disabled"},
        // The channel start marks the board when the EB map cannot be used.
        {"disabled by the channel start", [&board](tessela_channel* c) { c->dev = &board; board.attach_disabled = 1; },
         0, -KNRV_EINVAL, "Attaching explicitly disabled"},
        {"index too large", [](tessela_channel*) {}, NRV_BDEV_MAX_INDEX + 1, -KNRV_EBUSY, "invalid device index 1025"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(ch);
        EXPECT_EQ(attach(NRV_ATTACH_EXPOSE, c.index), c.rc);
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(bdev(), nullptr);
        EXPECT_EQ(ch->attach_state.value, NRV_ATTACH_IDLE);
        ch->exclusive = 0;
        ch->attach_disabled = 0;
        ch->dev = own;
    }
    EXPECT_EQ(attach(), 0);
}

TEST_F(AttachTest, ADeviceNotExposedStaysAttachingAndServesBios) {
    ASSERT_EQ(attach(0), 0);
    EXPECT_EQ(bdev()->state.value, NRV_DEV_ATTACHING);
    EXPECT_EQ(bdev()->write_mode, 0);
    ASSERT_EQ(write(0, 8), 0);
    check_data();
}

TEST_F(AttachTest, AReadOnlyAttachRefusesWrites) {
    ASSERT_EQ(attach(NRV_ATTACH_EXPOSE | NRV_ATTACH_READ_ONLY), 0);
    EXPECT_EQ(bdev()->write_mode, (int)NRV_WRITE_MODE_READ_ONLY);
    EXPECT_EQ(bdev()->write_reason, (uint32_t)NRV_FAIL_USER_REQUEST);
    EXPECT_NE(write(0, 1), 0);
}

TEST_F(AttachTest, AnOpenDeviceDetachesOnlyWhenForced) {
    ASSERT_EQ(attach(), 0);
    knrv_atomic_store(&bdev()->open_count, 1);
    EXPECT_EQ(detach(), -KNRV_EBUSY);
    EXPECT_NE(bdev(), nullptr);
    EXPECT_EQ(bdev()->state.value, NRV_DEV_RUNNING);
    EXPECT_EQ(detach(NRV_DETACH_FORCE), 0);
    EXPECT_EQ(bdev(), nullptr);
}

TEST_F(AttachTest, ACleanOnlyAttachOfAnUncleanLogIsRefusedAndLeavesNothing) {
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 10), 0);
    ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
    restart_on_same_media();
    EXPECT_EQ(attach(NRV_ATTACH_EXPOSE | NRV_ATTACH_CLEAN_ONLY), -KNRV_EAGAIN);
    EXPECT_EQ(bdev(), nullptr);
    EXPECT_EQ(ch->attach_state.value, NRV_ATTACH_IDLE);
    EXPECT_EQ(ch->exclusive, 0);
    EXPECT_EQ(attach(), 0);
}

// A log too full for the checkpoint, with no groomer to make room: the detach goes on without one and
// the next attach replays.
TEST_F(AttachTest, CompactionWithTheGroomerOffSkipsTheCheckpoint) {
    ASSERT_EQ(attach(NRV_ATTACH_EXPOSE | NRV_ATTACH_NO_GROOMER), 0);
    nrv_log* log = &bdev()->log;
    const uint64_t room = 5ull * log->packets_per_eb;
    // Overwrites fill the log as well as new sectors do: nothing reclaims the packets they replace.
    for (uint32_t gen = 1; log->erased_packets >= room; ++gen)
        for (uint64_t lba = 0; lba < 512 && log->erased_packets >= room; lba += 16) ASSERT_EQ(write(lba, 16, gen), 0);
    ASSERT_LT(log->erased_packets, room) << "the format left too much room to fill";
    const auto before = mapping();
    EXPECT_EQ(compact_for_checkpoint(bdev()), -KNRV_ENOSPC);
    EXPECT_TRUE(logged("groomer is disabled") || logged("Not enough room to save metadata"));
    nrvplat::clear_debug_capture();
    ASSERT_EQ(detach(), 0);
    EXPECT_FALSE(logged("Writing metadata starting at EB"));
    restart_on_same_media();
    ASSERT_EQ(attach(), 0);
    EXPECT_FALSE(restored());
    EXPECT_EQ(mapping(), before);
}

// A detach while the attach still runs: it either stops the attach, which frees the device, or waits
// for it and takes the attached device down. Either way the channel ends idle with nothing left.
TEST_F(AttachTest, ADetachRacingAnAttachEndsWithTheChannelIdle) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> attach_rc{1};
        std::thread attacher = kernel_thread([&] { attach_rc = nrv_bdev_attach(ch, 0, NRV_ATTACH_EXPOSE); }, "attacher");
        while (!bdev() && attach_rc.load() == 1) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(round * 400));
        if (nrv_bdev* b = bdev()) {
            EXPECT_EQ(nrv_bdev_detach(b, NRV_DETACH_FORCE), 0);
        }
        attacher.join();
        EXPECT_EQ(bdev(), nullptr);
        EXPECT_EQ(ch->attach_state.value, NRV_ATTACH_IDLE);
        EXPECT_EQ(ch->exclusive, 0);
        EXPECT_TRUE(attach_rc == 0 || attach_rc == -KNRV_EINVAL || attach_rc == -KNRV_EINTR) << attach_rc.load();
    }
    ASSERT_EQ(attach(), 0);
}

TEST_F(AttachTest, TheMapsNamedValuesHangUnderTheDeviceWhileItIsAttached) {
    // As driver entry leaves the tree: the root and the driver's "nrv" directory.
    const bool made_root = kinfo_root() == nullptr;
    if (made_root) {
        ASSERT_EQ(kinfo_init(), 0);
    }
    const bool made_dir = kinfo_driver_dir == nullptr;
    if (made_dir) {
        ASSERT_EQ(kinfo_mkdir(kinfo_root(), KINFO_DRIVER_NAME, &kinfo_driver_dir), 0);
    }
    ASSERT_EQ(attach(), 0);
    kinfo_lock();
    EXPECT_NE(kinfo_lookup("norvan.nrv.vrc0.lrbtree.lo.stats"), nullptr);
    EXPECT_NE(kinfo_lookup("norvan.nrv.vrc0.lrbtree.sys.stats"), nullptr);
    EXPECT_NE(kinfo_lookup("norvan.nrv.vrc0.lrbtree.stats"), nullptr);
    kinfo_unlock();
    char text[2048];
    ASSERT_GT(nrv_mdtree_stats(bdev()->mdtree, text, sizeof(text)), 0);
    EXPECT_NE(std::string(text).find("sub-range 0"), std::string::npos);
    ASSERT_EQ(detach(), 0);
    kinfo_lock();
    EXPECT_EQ(kinfo_lookup("norvan.nrv.vrc0"), nullptr);
    kinfo_unlock();
    if (made_dir) kinfo_remove_tree(&kinfo_driver_dir);
    if (made_root) kinfo_exit();
}

// Writes still on their way when the detach begins complete before the checkpoint is written, so the
// checkpoint holds them.
TEST_F(AttachTest, WritesInFlightAtDetachAreInTheCheckpoint) {
    ASSERT_EQ(attach(), 0);
    const uint32_t S = chan_rig::kPayload;
    constexpr int kBios = 24;
    std::vector<std::unique_ptr<engine_rig::Buffer>> buffers;
    std::vector<nrv_bio*> bios;
    for (int i = 0; i < kBios; ++i) {
        const uint64_t lba = 100 + 8 * i;
        buffers.push_back(std::make_unique<engine_rig::Buffer>(8 * S));
        for (uint64_t k = 0; k < 8; ++k) std::memcpy(buffers.back()->data() + k * S, pattern(lba + k, 5).data(), S);
        nrv_bio* bio = nrv_bio_alloc(bdev());
        ASSERT_NE(bio, nullptr);
        bio->command = NRV_BIO_WRITE;
        bio->flags = NRV_BIO_WAITED;
        bio->first_sector = lba;
        bio->size = 8 * S;
        ASSERT_EQ(knrv_sgl_map_buffer(bio->sgl, buffers.back()->data(), 8 * S), 0);
        ASSERT_EQ(knrv_sgl_map_range(bio->sgl, bio->data_map, 0, 8 * S), 0);
        nrv_bio_request(bio)->active_map = bio->data_map;
        bios.push_back(bio);
        for (uint64_t k = 0; k < 8; ++k) model[lba + k] = 5;
    }
    for (nrv_bio* bio : bios) nrv_bio_submit_or_finish(bio);
    // The drain sleeps on the clock between its looks at the bios.
    std::atomic<int> detached{1};
    std::thread detacher = kernel_thread([&] { detached = detach(); }, "detacher");
    const bool finished = run_clock_until([&] { return detached.load() != 1; });
    detacher.join();
    ASSERT_TRUE(finished);
    ASSERT_EQ(detached.load(), 0);
    for (nrv_bio* bio : bios) EXPECT_EQ(nrv_bio_wait(bio), 0);
    restart_on_same_media();
    ASSERT_EQ(attach(), 0);
    EXPECT_TRUE(restored());
    EXPECT_EQ(mapping().size(), (size_t)kBios * 8);
    check_data();
}
