// Tests of the block device's I/O on the simulated card: writes, reads and discards against a
// per-sector model, with the map, validity bits and valid counts checked after each step; space
// reservation and waits; the write modes; parked reads; discards beside writes in flight; flushes;
// the bios a device refuses in each state.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bdev_rig.h"
#include "nrv-port/knrv_atomic.h"
#include "nrvplat/kernel.h"
#include "store/tree.h"

namespace {

// What a bio's callback saw.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> status{1};
};
void note_completion(nrv_bio* bio, uint64_t, int32_t status) {
    Seen* seen = reinterpret_cast<Seen*>(bio->private_data);
    seen->status = status;
    seen->calls++;
}

class BlockIoTest : public BdevRigTest {
protected:
    // A bio with a callback recording its completion; the buffer holds generation gen for a write.
    nrv_bio* async_bio(uint8_t command, uint64_t lba, uint64_t n, engine_rig::Buffer& buffer, Seen& seen,
                       uint32_t flags = 0, uint32_t gen = 1) {
        for (uint64_t i = 0; command == NRV_BIO_WRITE && i < n; ++i)
            std::memcpy(buffer.data() + i * S, pattern(lba + i, gen).data(), S);
        nrv_bio* bio = data_bio(command, lba, n, buffer, flags);
        bio->callback = note_completion;
        bio->private_data = reinterpret_cast<uint64_t>(&seen);
        return bio;
    }
    void hold() { knrv_atomic_inc(&ch->hold_count); }
    void release() { tessela_release_held_requests(ch); }
    // Room for no write of n sectors: the reservation of others fills the log's runway.
    void fill_reservation(uint64_t n) {
        knrv_spin_lock(&bdev->stats_lock);
        bdev->reserved_sectors = log->erased_packets - n;
        knrv_spin_unlock(&bdev->stats_lock);
    }
    void clear_reservation() {
        knrv_spin_lock(&bdev->stats_lock);
        bdev->reserved_sectors = 0;
        knrv_spin_unlock(&bdev->stats_lock);
    }
};

TEST_F(BlockIoTest, WritesOverwritesAndDiscardsFollowTheModel) {
    ASSERT_EQ(write(10, 8), 0);
    check_model(0, 64);
    ASSERT_EQ(write(14, 8, 2), 0);   // half over the first write
    check_model(0, 64);
    ASSERT_EQ(write(0, 64, 3), 0);   // over everything
    check_model(0, 64);
    ASSERT_EQ(discard(20, 5), 0);
    check_model(0, 64);
    ASSERT_EQ(write(22, 1, 4), 0);
    check_model(0, 64);
    EXPECT_EQ(bdev->reserved_sectors, 0u);
    EXPECT_EQ(bdev->writes_in_flight, 0u);
    EXPECT_EQ(bdev->reads_in_flight, 0u);
    EXPECT_EQ(bdev->writes_submitted, 4u);
    EXPECT_EQ(bdev->bytes_written, (8 + 8 + 64 + 1) * (uint64_t)S);
    EXPECT_EQ(bdev->discards_submitted, 1u);
    EXPECT_EQ(bdev->sectors_discarded, 5u);
    EXPECT_EQ(bdev->bios_in_flight, 0);
}

// A write larger than what is left of the append EB continues in the next EB of the chain; reads of
// the run come back from both EBs.
TEST_F(BlockIoTest, WritesAcrossTheEndOfAnEbReadBackFromBothEbs) {
    const uint16_t first = log->append_eb;
    constexpr uint64_t kRun = 240;
    uint64_t lba = 1000;
    for (uint32_t gen = 1; log->append_eb == first && gen < 100; ++gen, lba += kRun) {
        ASSERT_EQ(write(lba, kRun, gen), 0);
        check_model(lba, lba + kRun);
    }
    ASSERT_NE(log->append_eb, first);
    // The last write began in the first EB and ended in the next one.
    EXPECT_GT(table_[log->append_eb].valid_count, 0);
    EXPECT_LT(table_[log->append_eb].valid_count, (int32_t)kRun);
    for (uint64_t at = 1000; at < lba; at += kRun) check_model(at, at + kRun);
}

// Reads of consecutive pieces of one run, queued together, are merged into one flash read: the head
// reads for the group and each member takes only its own data.
TEST_F(BlockIoTest, MergedReadsOfConsecutivePiecesReturnEachPiecesData) {
    constexpr uint64_t kPiece = 30, kPieces = 6;
    ASSERT_EQ(write(0, kPiece * kPieces), 0);
    ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    const uint64_t merges = ch->read_merges;
    // Reads queue up together while the channel is busy; rounds repeat until the selection merged some.
    for (int round = 0; round < 20 && ch->read_merges == merges; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<engine_rig::Buffer>> pieces;
        for (uint64_t i = 0; i < kPieces; ++i) pieces.push_back(std::make_unique<engine_rig::Buffer>(kPiece * S));
        std::vector<Seen> seen(kPieces);
        hold();
        for (uint64_t i = 0; i < kPieces; ++i) {
            std::memset(pieces[i]->data(), 0xEE, pieces[i]->size());
            ASSERT_EQ(nrv_bio_submit(async_bio(NRV_BIO_READ, i * kPiece, kPiece, *pieces[i], seen[i])), 0);
        }
        release();
        ASSERT_TRUE(eventually([&] {
            for (const Seen& s : seen)
                if (s.calls == 0) return false;
            return true;
        }));
        ASSERT_FALSE(tessela_channel_failed(ch));
        for (uint64_t i = 0; i < kPieces; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].status, 0);
            for (uint64_t k = 0; k < kPiece; ++k)
                EXPECT_EQ(0, std::memcmp(pieces[i]->data() + k * S, pattern(i * kPiece + k, 1).data(), S)) << k;
        }
    }
    EXPECT_GT(ch->read_merges, merges);
}

// A card whose guaranteed EB bytes (fewest good pads) are a third of what its EBs hold: the packets an
// EB takes beyond the guaranteed figure must keep addresses of their own EB.
class FullPadsBlockIoTest : public BlockIoTest {
protected:
    void channel_started() override {
        ch->eb_data_bytes = tessela_leb_size(ch, 1) / 3;
        // Every pad good: the bank pages of EB 1 all hold the full page.
        ch->geometry.page_size = tessela_leb_bank_page_bytes(ch, 1, 0);
        ASSERT_EQ((uint64_t)ch->geometry.page_size * ch->geometry.block_num_pages, tessela_leb_size(ch, 1));
    }
};

// The stride does not follow pads retired since the map was written: stored addresses keep their EBs.
TEST_F(FullPadsBlockIoTest, TheStrideIsThatOfAnEbWithEveryPadGood) {
    const uint32_t last = log->first_eb + log->eb_count - 1;
    const uint32_t before = nrv_log_largest_eb_bytes(ch, log->first_eb, (uint16_t)last);
    EXPECT_EQ(before, tessela_leb_size(ch, 1));
    // Pads retired in every EB of the log, then put back for the device's teardown.
    std::map<uint32_t, std::vector<uint32_t>> kept;
    auto shrink = [&](bool undo) {
        for (uint32_t eb = log->first_eb; eb <= last; ++eb) {
            lebmap_row* row = lebmap_get_row(ch, eb);
            ASSERT_NE(row, nullptr);
            for (uint32_t b = 0; b < ch->geometry.banks; ++b) {
                if (undo) {
                    row->data_page_bytes[b] = kept[eb][b];
                } else {
                    kept[eb].push_back(row->data_page_bytes[b]);
                    row->data_page_bytes[b] -= row->data_page_bytes[b] / 8;
                }
            }
            tessela_eb_info(ch, eb)->leb_size = 0;
        }
    };
    shrink(false);
    EXPECT_LT(tessela_leb_size(ch, 1), before);
    EXPECT_EQ(nrv_log_largest_eb_bytes(ch, log->first_eb, (uint16_t)last), before);
    shrink(true);
}

TEST_F(FullPadsBlockIoTest, PacketsPastTheGuaranteedBytesOfAnEbReadBackFromIt) {
    const uint16_t first = log->append_eb;
    const uint32_t area = nrv_log_eb_area_packets(log, first);
    ASSERT_GT(area, ch->eb_data_bytes / log->geometry.packet_bytes);
    EXPECT_GE(log->packets_per_eb, area);
    constexpr uint64_t kRun = 100;
    uint64_t lba = 0;
    for (uint32_t gen = 1; log->append_eb == first && gen < 200; ++gen, lba += kRun)
        ASSERT_EQ(write(lba, kRun, gen), 0);
    ASSERT_NE(log->append_eb, first);
    EXPECT_GT(lba, (uint64_t)ch->eb_data_bytes / log->geometry.packet_bytes);
    for (uint64_t at = 0; at < lba; at += kRun) check_model(at, at + kRun);
}

TEST_F(BlockIoTest, SystemLbasAreWrittenAndReadAsSystemPackets) {
    // A read expects the opcode the write gave: 0xA0 above the user range.
    ASSERT_EQ(write(NRV_SYSTEM_LBA_START, 4), 0);
    ASSERT_EQ(write(5, 1), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(read(NRV_SYSTEM_LBA_START, 4, got), 0);
    EXPECT_EQ(0, std::memcmp(got.data(), pattern(NRV_SYSTEM_LBA_START, 1).data(), S));
    model.erase(NRV_SYSTEM_LBA_START + 0);
    model.erase(NRV_SYSTEM_LBA_START + 1);
    model.erase(NRV_SYSTEM_LBA_START + 2);
    model.erase(NRV_SYSTEM_LBA_START + 3);
    check_model(0, 16, 4);
}

TEST_F(BlockIoTest, SizeLimitsAndEmptyBios) {
    engine_rig::Buffer buffer((NRV_BIO_MAX_SECTORS + 1) * S);
    // More than the largest request: the channel's limit (2048 sectors of this size) answers first.
    nrv_bio* bio = data_bio(NRV_BIO_WRITE, 0, NRV_BIO_MAX_SECTORS + 1, buffer, NRV_BIO_WAITED);
    EXPECT_EQ(nrv_bio_submit(bio), -7);
    EXPECT_EQ(nrv_bio_wait(bio), -7);
    // A bio without a size finishes at once with status 0, and the submit says -5.
    for (uint8_t command : {NRV_BIO_READ, NRV_BIO_WRITE, NRV_BIO_DISCARD}) {
        bio = data_bio(command, 0, 0, buffer, NRV_BIO_WAITED);
        EXPECT_EQ(nrv_bio_submit(bio), -5);
        EXPECT_EQ(nrv_bio_wait(bio), 0);
    }
    // Unknown commands, with and without a size; a flush with a size is one.
    nrvplat::clear_debug_capture();
    for (auto [command, n] : {std::pair<uint8_t, uint64_t>{0, 0}, {5, 0}, {0, 1}, {NRV_BIO_FLUSH, 1}}) {
        bio = data_bio(command, 0, n, buffer, NRV_BIO_WAITED);
        EXPECT_EQ(nrv_bio_submit(bio), -22);
        EXPECT_EQ(nrv_bio_wait(bio), -22);
    }
    EXPECT_EQ(logged("vrc0: Unknown bio"), 4u);
    // The first sector from the byte offset when unset.
    bio = data_bio(NRV_BIO_WRITE, 0, 1, buffer, NRV_BIO_WAITED);
    bio->first_sector = NRV_BIO_SECTOR_UNSET;
    bio->byte_offset = 4096;
    EXPECT_EQ(nrv_bio_submit(bio), 0);
    EXPECT_EQ(bio->first_sector, 4096u / S);
    EXPECT_EQ(nrv_bio_wait(bio), 0);
    EXPECT_EQ(mapped().count(4096 / S), 1u);
    EXPECT_EQ(bdev->bios_in_flight, 0);
}

// Only an attaching or running device serves bios: the others have no map to serve them from, and a
// checkpoint counts on none arriving.
TEST_F(BlockIoTest, EveryBioIsRefusedOutsideTheAttachingAndRunningStates) {
    engine_rig::Buffer buffer(S);
    for (int state = NRV_DEV_STARTING; state <= NRV_DEV_UNRECOVERABLE_ERROR; ++state) {
        SCOPED_TRACE(nrv_dev_state_name(state));
        nrv_state_assign(&bdev->state, state);
        const bool serves = state == NRV_DEV_ATTACHING || state == NRV_DEV_RUNNING;
        for (uint8_t command : {NRV_BIO_READ, NRV_BIO_WRITE, NRV_BIO_DISCARD, NRV_BIO_FLUSH}) {
            SCOPED_TRACE(command);
            nrv_bio* bio = data_bio(command, 3, command == NRV_BIO_FLUSH ? 0 : 1, buffer, NRV_BIO_WAITED);
            const int rc = nrv_bio_submit(bio);
            const int status = nrv_bio_wait(bio);
            EXPECT_EQ(rc, serves ? 0 : -5);
            EXPECT_EQ(status, serves ? 0 : -5);
        }
    }
    EXPECT_EQ(bdev->bios_in_flight, 0);
}

TEST_F(BlockIoTest, DrainWaitsForBiosInFlight) {
    engine_rig::Buffer buffer(4 * S);
    Seen seen;
    hold();
    ASSERT_EQ(nrv_bio_submit(async_bio(NRV_BIO_WRITE, 40, 4, buffer, seen)), 0);
    nrv_state_assign(&bdev->state, NRV_DEV_QUIESCING_DATA_CHANNEL);
    std::atomic<bool> drained{false};
    std::thread t = kernel_thread([&] {
        nrv_bdev_drain_io(bdev);
        drained = true;
    });
    // The drain polls on the stand-in clock; it cannot pass while the write is held.
    for (int i = 0; i < 20; ++i) {
        nrvplat::clock_advance(20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(drained);
    release();
    EXPECT_TRUE(advance_until([&] { return drained.load(); }, 20000, 500));
    t.join();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, 0);
}

// On a strict-sync channel whose card does not flush on power loss, an ordered write asks for its
// page to be flushed within 2 ms; otherwise writes go on the channel's own schedule.
TEST_F(BlockIoTest, OrderedWritesOnAStrictSyncChannelAskForTheirPageFlushed) {
    struct Case { int32_t strict, powercut; uint32_t flags; bool flushed; };
    const Case cases[] = {
        {1, 0, NRV_BIO_ORDERED, true},
        {1, 0, 0, false},
        {0, 0, NRV_BIO_ORDERED, false},
        {1, 1, NRV_BIO_ORDERED, false},
    };
    const int32_t strict = ch->board.strict_sync, powercut = ch->powercut_flush;
    uint64_t lba = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strict << c.powercut << c.flags);
        ch->board.strict_sync = c.strict;
        ch->powercut_flush = c.powercut;
        engine_rig::Buffer buffer(2 * S);
        Seen seen;
        hold();
        nrv_bio* bio = async_bio(NRV_BIO_WRITE, lba, 2, buffer, seen, c.flags);
        tessela_request* request = nrv_bio_request(bio);
        ASSERT_EQ(nrv_bio_submit(bio), 0);
        EXPECT_EQ((request->flags & TESSELA_REQ_FLUSH_WAIT) != 0, c.flushed);
        if (c.flushed) {
            EXPECT_EQ(request->priority, TESSELA_PRIORITY_2MS);
        }
        release();
        EXPECT_TRUE(advance_until([&] { return seen.calls == 1; }, 20000, 500));
        EXPECT_EQ(seen.status, 0);
        for (uint64_t i = 0; i < 2; ++i) model[lba + i] = 1;
        lba += 2;
    }
    ch->board.strict_sync = strict;
    ch->powercut_flush = powercut;
    check_model(296, lba + 4);
}

TEST_F(BlockIoTest, ReadOnlyFlagAndWriteModes) {
    ASSERT_EQ(write(1, 2), 0);
    // Read-only write mode refuses writes; discards (no note without persistent trim) and reads go on.
    ASSERT_EQ(nrv_bdev_set_write_mode(bdev, NRV_WRITE_MODE_READ_ONLY, NRV_FAIL_USER_REQUEST), 0);
    EXPECT_EQ(write(3, 1), -30);
    EXPECT_EQ(discard(1, 1), 0);
    check_model(0, 8);
    // The flag refuses writes and discards, whatever the mode.
    ASSERT_EQ(nrv_bdev_set_write_mode(bdev, NRV_WRITE_MODE_NORMAL, 0), 0);
    nrv_bdev_mark_read_only(bdev);
    EXPECT_EQ(write(3, 1), -30);
    EXPECT_EQ(nrv_bdev_discard(bdev, nullptr, 2, 1, nullptr, 0, true), -30);
    check_model(0, 8);
    EXPECT_EQ(bdev->write_mode, NRV_WRITE_MODE_NORMAL);
}

TEST_F(BlockIoTest, ReducedWritePacesNoWaitWritesAndSleepsWaitingOnes) {
    ASSERT_EQ(nrv_bdev_set_write_mode(bdev, NRV_WRITE_MODE_REDUCED, NRV_FAIL_FAILED_BLOCKS), 0);
    nrvplat::clock_advance(10000000);   // the clock well past 0
    engine_rig::Buffer a(S), b(S), c(S);
    Seen sa, sb, sc;
    ASSERT_EQ(nrv_bio_submit(async_bio(NRV_BIO_WRITE, 1, 1, a, sa, NRV_BIO_NOWAIT)), 0);
    nrvplat::clock_advance(5000);   // 500 us later
    nrv_bio* refused = async_bio(NRV_BIO_WRITE, 2, 1, b, sb, NRV_BIO_NOWAIT);
    EXPECT_EQ(nrv_bio_submit(refused), -16);
    // Not completed: its submitter does it.
    EXPECT_EQ(sb.calls, 0);
    EXPECT_EQ(refused->status, -16);
    nrv_bio_complete(refused, refused->size, refused->status);
    EXPECT_EQ(sb.calls, 1);
    nrvplat::clock_advance(200000);   // 20 ms after the first, past a tick of the uptime
    ASSERT_EQ(nrv_bio_submit(async_bio(NRV_BIO_WRITE, 3, 1, c, sc, NRV_BIO_NOWAIT)), 0);
    EXPECT_TRUE(eventually([&] { return sa.calls == 1 && sc.calls == 1; }));
    model[1] = 1;
    model[3] = 1;
    // A write that may wait sleeps its 1 ms and is admitted.
    with_clock_running([&] { ASSERT_EQ(write(4, 1), 0); });
    check_model(0, 8);
}

TEST_F(BlockIoTest, SpaceReservationRefusesOrWaitsForRoom) {
    engine_rig::Buffer buffer(4 * S);
    Seen seen;
    fill_reservation(4);
    // No room and no waiting: -28, the bio not completed.
    nrv_bio* bio = async_bio(NRV_BIO_WRITE, 8, 4, buffer, seen, NRV_BIO_NOWAIT);
    EXPECT_EQ(nrv_bio_submit_or_finish(bio), -28);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, -28);
    // A waiting write sleeps until room comes; an EB joining the erased list wakes it.
    std::atomic<int> rc{1};
    std::thread t = kernel_thread([&] { rc = write(8, 4); });
    for (int i = 0; i < 5; ++i) {
        nrvplat::clock_advance(100000);   // 10 ms: the waits repeat
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(rc, 1);
    clear_reservation();
    nrv_leb_set_func_state(0, log, NRV_LEB_FUNC_ERASED);
    nrv_log_put_erased_eb(log, 0);   // a wake-up under the statistics lock
    EXPECT_TRUE(eventually([&] { return rc != 1; }));
    t.join();
    EXPECT_EQ(rc, 0);
    check_model(0, 16);
}

TEST_F(BlockIoTest, StoppingAgentsAdmitWritesOnlyWithThreeErasedEbs) {
    const struct {
        int log_state;
        uint32_t erased;
        int result;
    } cases[] = {
        {NRV_LOG_AGENTS_QUIESCING, 3, 0},
        {NRV_LOG_AGENTS_QUIESCING, 2, -5},
        {NRV_LOG_AGENTS_STOPPED, 3, 0},
        {NRV_LOG_AGENTS_STOPPED, 2, -5},
    };
    uint64_t lba = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_state * 10 + c.erased);
        nrv_state_assign(&log->state, c.log_state);
        fill_reservation(1);
        const uint32_t erased = log->erased_ebs;
        log->erased_ebs = c.erased;
        EXPECT_EQ(write(lba++, 1), c.result);
        log->erased_ebs = erased;
        clear_reservation();
    }
    nrv_state_assign(&log->state, NRV_LOG_RUNNING);
    check_model(100, 104);
}

TEST_F(BlockIoTest, AFailedLogCompletesEveryBioWithMinusFive) {
    ASSERT_EQ(write(1, 1), 0);
    nrv_state_assign(&log->state, NRV_LOG_UNRECOVERABLE_ERROR);
    std::vector<uint8_t> got;
    EXPECT_EQ(read(1, 1, got), -5);
    EXPECT_EQ(write(2, 1), -5);
    EXPECT_EQ(discard(1, 1), -5);
    EXPECT_EQ(flush_bio(0), -5);
    nrv_state_assign(&log->state, NRV_LOG_RUNNING);
    check_model(0, 4);
}

// A map that cannot take the write's mapping fails the log; the write completes with the error and
// gives its reservation and range back, and the running device turns read-only.
TEST_F(BlockIoTest, ABookkeepingFailureFailsTheLogAndTheWrite) {
    bdev->mdtree->ranges[0].tree->error = -22;
    nrvplat::clear_debug_capture();
    EXPECT_EQ(write(7, 2), -22);
    EXPECT_EQ(logged("Failed to record sectors in LRBTree"), 1u);
    EXPECT_EQ(logged("nrv_txn_complete_write_request failed with error code EINVAL"), 1u);
    EXPECT_EQ(log->state.value, NRV_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(bdev->write_mode, (int)NRV_WRITE_MODE_READ_ONLY);
    EXPECT_EQ(bdev->write_reason, (uint32_t)NRV_FAIL_ASSERT);
    EXPECT_EQ(bdev->reserved_sectors, 0u);
    EXPECT_EQ(bdev->writes_in_flight, 0u);
    EXPECT_EQ(nrv_inflight_overlap(&log->inflight, 0, 100, nullptr), 0u);
    // Nothing of it counts valid.
    for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; ++eb) {
        EXPECT_EQ(valid_bits(eb), 0);
    }
    bdev->mdtree->ranges[0].tree->error = 0;
}

TEST_F(BlockIoTest, ParkedReadsResumeOrFailWhenTheLogReleasesThem) {
    ASSERT_EQ(write(30, 4), 0);
    const uint16_t eb = log->append_eb;
    for (int status : {0, -5}) {
        SCOPED_TRACE(status);
        nrv_leb_request_check(log, eb);
        engine_rig::Buffer buffer(8 * S);
        Seen seen;
        ASSERT_EQ(nrv_bio_submit(async_bio(NRV_BIO_READ, 28, 8, buffer, seen)), 0);
        // The hole before the data goes out first; the read then waits on the EB.
        EXPECT_TRUE(eventually([&] {
            knrv_spin_lock(&table_[eb].parked_lock);
            const bool parked = table_[eb].parked_head != nullptr;
            knrv_spin_unlock(&table_[eb].parked_lock);
            return parked;
        }));
        EXPECT_EQ(seen.calls, 0);
        EXPECT_EQ(knrv_atomic_load(&table_[eb].outstanding), 0u);
        knrv_spin_lock(&table_[eb].parked_lock);
        table_[eb].check_requested = 0;
        knrv_spin_unlock(&table_[eb].parked_lock);
        nrv_log_eb_release_reads(&table_[eb], status);
        EXPECT_TRUE(eventually([&] { return seen.calls == 1; }));
        EXPECT_EQ(seen.status, status);
        if (status == 0) {
            for (uint64_t lba = 28; lba < 36; ++lba) {
                std::vector<uint8_t> want = model.count(lba) ? pattern(lba, 1) : std::vector<uint8_t>(S, 0);
                EXPECT_EQ(0, std::memcmp(buffer.data() + (lba - 28) * S, want.data(), S)) << lba;
            }
        }
        EXPECT_EQ(knrv_atomic_load(&table_[eb].outstanding), 0u);
        EXPECT_EQ(bdev->reads_in_flight, 0u);
    }
    check_model(24, 40);
}

// A channel that fails the barrier makes the flush report it, not 0.
// A write or discard bio names its own range: one the map cannot hold (past its low LBAs on a device
// with no high ones, below the system LBAs, or wrapping) is refused before anything reaches the log, and the log goes on.
TEST_F(BlockIoTest, WritesAndDiscardsOutsideTheMapAreRefused) {
    struct Range { uint8_t command; uint64_t first, n; };
    const Range bad[] = {
        {NRV_BIO_WRITE, NRV_MDTREE_LO_END - 1, 2},
        {NRV_BIO_WRITE, NRV_SYSTEM_LBA_START - 1, 1},
        {NRV_BIO_WRITE, UINT64_MAX - 1, 4},
        {NRV_BIO_DISCARD, NRV_MDTREE_LO_END - 1, 2},
        {NRV_BIO_DISCARD, UINT64_MAX - 1, 4},
    };
    for (const Range& r : bad) {
        SCOPED_TRACE(testing::Message() << (int)r.command << " " << r.first);
        engine_rig::Buffer buffer(r.n * S);
        Seen seen;
        EXPECT_EQ(nrv_bio_submit(async_bio(r.command, r.first, r.n, buffer, seen)), -22);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.status, -22);
    }
    EXPECT_NE(knrv_atomic_load(&log->state.value), (int)NRV_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(bdev->write_mode, (int)NRV_WRITE_MODE_NORMAL);
    EXPECT_EQ(bdev->reserved_sectors, 0u);
    EXPECT_EQ(bdev->writes_in_flight, 0u);
    EXPECT_EQ(bdev->bios_in_flight, 0);
    ASSERT_EQ(write(kCapacity - 2, 2), 0);
    check_model(kCapacity - 8, kCapacity);
}

// The trim control's record comes from a program: a range that wraps, runs past the device's LBAs or
// into the system LBAs is refused before it reaches the map, and the log goes on.
TEST_F(BlockIoTest, TheTrimControlRefusesRangesOutsideTheDevice) {
    ASSERT_EQ(write(9990, 10), 0);
    struct Record { uint64_t first, count, wait; };
    const Record bad[] = {
        {9995, 10, 1},                         // past the last LBA
        {UINT64_MAX - 2, 8, 1},                // first + count wraps
        {1, UINT64_MAX, 1},                    // count x sector size wraps
        {NRV_SYSTEM_LBA_START, 4, 1},          // the store's own LBAs
    };
    for (const Record& r : bad) {
        SCOPED_TRACE(r.first);
        EXPECT_EQ(nrv_bdev_discard_ioctl(bdev, &r), -22);
    }
    EXPECT_NE(knrv_atomic_load(&log->state.value), (int)NRV_LOG_UNRECOVERABLE_ERROR);
    EXPECT_EQ(bdev->write_mode, (int)NRV_WRITE_MODE_NORMAL);
    EXPECT_EQ(bdev->discards_submitted, 0u);
    check_model(9980, kCapacity);
    const Record last{9995, 5, 1};
    EXPECT_EQ(nrv_bdev_discard_ioctl(bdev, &last), 0);
    for (uint64_t i = 9995; i < kCapacity; ++i) model.erase(i);
    check_model(9980, kCapacity);
}

TEST_F(BlockIoTest, AFlushReportsTheBarriersResult) {
    ASSERT_EQ(write(1, 1), 0);
    EXPECT_EQ(flush_bio(0), 0);
    EXPECT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    engine_rig::Buffer buffer(S);
    Seen seen;
    hold();
    ASSERT_EQ(nrv_bio_submit(async_bio(NRV_BIO_FLUSH, 0, 0, buffer, seen, NRV_BIO_ORDERED)), 0);
    tessela_fail_channel_simple(ch);
    release();
    EXPECT_TRUE(eventually([&] { return seen.calls == 1; }));
    EXPECT_LT(seen.status, 0);
}

TEST(TrimNoteTest, TheConverterReadsNoMoreEntriesThanTheNoteHolds) {
    uint8_t note[16 + 2 * 24] = {};
    nrv_trim_entry entries[2] = {};
    nrv_trim_note out{0, 0, 0, entries, 2};
    const uint64_t first = 77, count = 5;
    std::memcpy(note + 16, &count, 8);
    std::memcpy(note + 24, &first, 8);
    const struct {
        uint16_t count;
        uint32_t bytes;
        uint32_t room;
        int result;
    } cases[] = {
        {1, 40, 2, 0},
        {2, 40, 2, -22},    // the count asks for more than the copied note
        {2, 64, 1, -22},    // more than the destination holds
        {0, 16, 2, 0},
        {1, 15, 2, -22},    // shorter than the note's head
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count * 100 + c.bytes);
        std::memcpy(note + 10, &c.count, 2);
        out.max_entries = c.room;
        out.count = 0xFFFF;
        EXPECT_EQ(trim_note_from_media(&out, note, c.bytes), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out.count, c.count);
            if (c.count) {
                EXPECT_EQ(entries[0].first, first);
                EXPECT_EQ(entries[0].count, count);
            }
        } else {
            EXPECT_EQ(out.count, 0xFFFF);
        }
    }
}

// With persistent trim, a discard of data appends a trim note first; the note counts valid while it
// removed something.
class PersistentTrimTest : public BlockIoTest {
protected:
    bool persistent_trim() const override { return true; }
};

TEST_F(PersistentTrimTest, DiscardsOfDataWriteANoteAndDiscardsOfNothingDoNot) {
    ASSERT_EQ(discard(500, 8), 0);   // never written, nothing in flight: no note
    check_model(496, 512, 0);
    ASSERT_EQ(write(500, 8), 0);
    ASSERT_EQ(discard(502, 3), 0);
    check_model(496, 512, 1);
    // The note was a write of the log: its reservation is back and it is no host write.
    EXPECT_EQ(bdev->reserved_sectors, 0u);
    EXPECT_EQ(bdev->writes_submitted, 1u);
    EXPECT_EQ(bdev->bytes_written, 8u * S);
}

TEST_F(PersistentTrimTest, ADiscardBesideAWriteInFlightWritesItsNoteAndRemovesTheWrite) {
    engine_rig::Buffer buffer(4 * S);
    Seen written, discarded;
    hold();
    ASSERT_EQ(nrv_bio_submit(async_bio(NRV_BIO_WRITE, 600, 4, buffer, written)), 0);
    nrv_bio* d = data_bio(NRV_BIO_DISCARD, 600, 4, buffer, 0);
    d->callback = note_completion;
    d->private_data = reinterpret_cast<uint64_t>(&discarded);
    // Nothing mapped yet, but the write is in flight: the discard needs its note.
    EXPECT_TRUE(nrv_discard_needs_note(log, 600, 4));
    EXPECT_FALSE(nrv_discard_needs_note(log, 604, 4));
    ASSERT_EQ(nrv_bio_submit(d), 0);
    release();
    EXPECT_TRUE(eventually([&] { return written.calls == 1 && discarded.calls == 1; }));
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(discarded.status, 0);
    // In issue order: the write's mapping came first and the discard took it away.
    check_model(596, 608, 1);
    EXPECT_EQ(nrv_inflight_overlap(&log->inflight, 0, kCapacity, nullptr), 0u);
}

TEST_F(PersistentTrimTest, TrimNotesTakeASpaceReservationAndAreRefusedInReadOnlyMode) {
    ASSERT_EQ(write(700, 4), 0);
    fill_reservation(1);
    engine_rig::Buffer buffer(S);
    Seen seen;
    nrv_bio* bio = data_bio(NRV_BIO_DISCARD, 700, 1, buffer, 0);
    bio->callback = note_completion;
    bio->private_data = reinterpret_cast<uint64_t>(&seen);
    EXPECT_EQ(nrv_bio_submit_or_finish(bio), -28);
    EXPECT_EQ(seen.status, -28);
    clear_reservation();
    ASSERT_EQ(nrv_bdev_set_write_mode(bdev, NRV_WRITE_MODE_READ_ONLY, NRV_FAIL_USER_REQUEST), 0);
    EXPECT_EQ(nrv_bdev_discard(bdev, nullptr, 700, 1, nullptr, 0, true), -30);
    // A discard that needs no note goes on in read-only mode.
    EXPECT_EQ(discard(800, 4), 0);
    check_model(696, 708, 0);
}

}  // namespace
