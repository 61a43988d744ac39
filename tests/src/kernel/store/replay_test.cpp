// Replay at attach on the simulated card: the map, validity bits and valid counts a replay rebuilds
// from the log match what the running device held, whatever the rebuild method and scan.
#include <gtest/gtest.h>

#include "crash_rig.h"
#include "nand/eb_index.h"
#include "log_rig.h"
#include "nrvplat/services.h"
#include "store/rebuild_map.h"

namespace {

class ReplayTest : public CrashRigTest {
protected:
    // Writes across several EBs, with overwrites, then a flush.
    void workload() {
        uint32_t gen = 1;
        for (uint64_t lba = 0; lba + 200 <= 8000; lba += 200) ASSERT_EQ(write(lba, 200, gen++), 0);
        ASSERT_EQ(write(100, 700, gen++), 0);
        ASSERT_EQ(write(2500, 1, gen++), 0);
        ASSERT_EQ(write(5000, 256, gen++), 0);
        ASSERT_EQ(flush_bio(0), 0);
    }
    // The model over [lo, hi), read in pieces a read takes.
    void check_all(uint64_t lo, uint64_t hi) {
        const int32_t extra = extra_valid();
        for (uint64_t at = lo; at < hi && !HasFatalFailure(); at += 250) check_model(at, std::min(hi, at + 250), extra);
    }
    bool logged(const char* text) {
        for (auto& l : nrvplat::debug_capture())
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ReplayTest, EveryRebuildMethodAndScanGivesTheMapTheDeviceHeld) {
    workload();
    if (HasFatalFailure()) return;
    const uint16_t first = 1;
    ASSERT_GT(log->append_eb, first + 1) << "the workload crosses EBs";
    const std::map<uint64_t, uint64_t> before = mapped();
    const std::vector<int32_t> counts = valid_counts();
    for (uint32_t fast : {0u, 1u}) {
        for (int method : {NRV_REBUILD_DIRECT, NRV_REBUILD_RMAP, NRV_REBUILD_RSORT, NRV_REBUILD_CHOOSE}) {
            SCOPED_TRACE(testing::Message() << "index " << fast << " method " << method);
            log->desc.fast_rescan = fast;
            nrvplat::clear_debug_capture();
            ASSERT_EQ(replay(method), 0);
            EXPECT_TRUE(logged("unclean shutdown detected"));
            EXPECT_TRUE(logged("Successfully reattached after unclean shutdown"));
            EXPECT_EQ(log->rmap, nullptr);
            EXPECT_EQ(log->rsort, nullptr);
            EXPECT_EQ(mapped(), before);
            EXPECT_EQ(valid_counts(), counts);
            check_all(0, 8000);
            
        }
    }
}

// A channel starts with no index mode; the log of a format with fast rescan sets it, so every EB the
// device closes carries an index. The attach after an unclean stop then learns each closed EB from its
// index block and chunks, reading less than a packet-by-packet scan of the same media, which comes to
// the same map and counts.
// A device the next instance attaches as a driver does (sectors of a power of two, media headers).
class ReplayIndexTest : public ReplayTest {
protected:
    void SetUp() override {
        desc_.fast_rescan = 1;
        ReplayTest::SetUp();
        if (HasFatalFailure()) return;
        start_clock();
    }
    uint32_t sector_size() const override { return 512; }
    // As a channel's start leaves it: chunk buffers, and no index mode.
    void channel_started() override {
        install_header_codec();
        size_index_chunk_buffers();
        ch->index_mode = EB_INDEX_MODE_NONE;
    }
};

TEST_F(ReplayIndexTest, AnAttachAfterAnUncleanStopTakesEachClosedEbsIndex) {
    const auto commands = [&] {
        uint64_t n = 0;
        for (uint32_t bank = 0; bank < TESSELA_MAX_BANKS; ++bank) n += ch->bank_submitted[bank];
        return n;
    };
    EXPECT_EQ(ch->index_mode, EB_INDEX_MODE_ALL);
    workload();
    if (HasFatalFailure()) return;
    // More EBs closed by overwrites.
    for (uint32_t gen = 100; gen < 104; ++gen) ASSERT_EQ(write(0, 2000, gen), 0);
    ASSERT_EQ(flush_bio(0), 0);
    const std::map<uint64_t, uint64_t> before = mapped();
    const std::vector<int32_t> counts = valid_counts();
    std::vector<uint16_t> closed;
    for (uint16_t eb = log->oldest_eb; eb != log->append_eb; eb = table_[eb].next_eb) closed.push_back(eb);
    ASSERT_GE(closed.size(), 2u);

    // No detach: the next instance finds no checkpoint and replays.
    ASSERT_TRUE(restart_instance());
    const uint64_t started = commands();
    ASSERT_EQ(attach_next(), 0);
    const uint64_t by_index = commands() - started;
    EXPECT_EQ(ch->index_mode, EB_INDEX_MODE_ALL);
    EXPECT_TRUE(logged("unclean shutdown detected"));
    EXPECT_EQ(mapped(), before);
    EXPECT_EQ(valid_counts(), counts);
    for (uint16_t eb : closed) {
        SCOPED_TRACE(testing::Message() << "EB " << eb);
        uint8_t* buffer = nullptr;
        uint32_t offset = 0;
        nrv_index_block block{};
        EXPECT_EQ(nrv_index_read_block(ch, log, &buffer, eb, &offset, &block, false), 0);
        knrv_free(buffer);
        EXPECT_GT(block.chunk_count, 0u);
        EXPECT_EQ(block.flags & EB_FOOTER_INCOMPLETE, 0u);
        // What the scan records of an index it used.
        EXPECT_EQ(tessela_eb_info(ch, eb)->indexed_packets, (uint32_t)block.chunk_count * block.packets_per_chunk);
    }
    check_all(0, 8000);

    log->desc.fast_rescan = 0;
    const uint64_t at = commands();
    ASSERT_EQ(replay(), 0);
    const uint64_t by_packets = commands() - at;
    EXPECT_LT(by_index, by_packets) << "the index-driven attach read as much as the packet scan";
    printf("attach by index: %llu bank commands; replay by packet scan: %llu\n", (unsigned long long)by_index,
           (unsigned long long)by_packets);
    EXPECT_EQ(mapped(), before);
    EXPECT_EQ(valid_counts(), counts);
    log->desc.fast_rescan = 1;
}

TEST_F(ReplayTest, ADeviceReplayedTwiceAndWrittenBetweenKeepsTheNewestData) {
    workload();
    if (HasFatalFailure()) return;
    ASSERT_EQ(replay(), 0);
    // Where the last page of the append EB ended is not known after a cut: appends go on in a new EB.
    const uint16_t replayed = log->append_eb;
    EXPECT_EQ(tessela_leb_addr_leb(ch->append_point), replayed);
    EXPECT_EQ(tessela_leb_addr_offset(ch->append_point), tessela_leb_size(ch, replayed));
    ASSERT_EQ(write(150, 300, 90), 0);
    EXPECT_NE(log->append_eb, replayed);
    ASSERT_EQ(flush_bio(0), 0);
    ASSERT_EQ(replay(NRV_REBUILD_RMAP), 0);
    check_all(0, 8000);
}

// An ordered flush pads the rest of its page with sync pad; consecutive sectors written on either side
// of the pad are no run of consecutive packets.
TEST_F(ReplayTest, ConsecutiveSectorsOnEitherSideOfASyncPadMapWhereTheyLie) {
    uint32_t gen = 1;
    for (uint64_t lba = 0; lba < 64; lba += 4) {
        ASSERT_EQ(write(lba, 4, gen++), 0);
        ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    }
    ASSERT_EQ(write(64, 200, gen++), 0);
    ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    ASSERT_EQ(write(264, 1, gen++), 0);
    ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    ASSERT_GT(ch->sync_pad_bytes, 0u);
    const std::map<uint64_t, uint64_t> before = mapped();
    for (uint32_t fast : {0u, 1u}) {
        for (int method : {NRV_REBUILD_DIRECT, NRV_REBUILD_RMAP, NRV_REBUILD_RSORT}) {
            SCOPED_TRACE(testing::Message() << "index " << fast << " method " << method);
            log->desc.fast_rescan = fast;
            ASSERT_EQ(replay(method), 0);
            EXPECT_EQ(mapped(), before);
            check_all(0, 300);
        }
    }
}

TEST_F(ReplayTest, RefusalsBeforeTheScan) {
    workload();
    if (HasFatalFailure()) return;
    // A clean-only attach of an unclean log.
    ASSERT_EQ(restart_store(), 0);
    nrvplat::clear_debug_capture();
    EXPECT_EQ(nrv_log_recover(bdev, NRV_ATTACH_CLEAN_ONLY), -11);
    EXPECT_TRUE(logged("Unable to recover drive data"));
    // An abort requested before the replay began.
    knrv_state_init(&ch->attach_state, NRV_ATTACH_ABORT_REQUESTED);
    EXPECT_EQ(nrv_log_recover(bdev, 0), -22);
    // Packet addresses a leaf entry cannot hold.
    knrv_state_init(&ch->attach_state, NRV_ATTACH_STARTING);
    const gpkt saved = log->max_gpkt;
    log->max_gpkt = 1ull << NRV_LEAF_GPKT_BITS;
    nrvplat::clear_debug_capture();
    EXPECT_EQ(nrv_log_recover(bdev, 0), -22);
    EXPECT_TRUE(logged("do not fit a leaf entry"));
    log->max_gpkt = saved;
    log->max_gpkt = (1ull << NRV_LEAF_GPKT_BITS) - 1;
    EXPECT_EQ(nrv_log_recover(bdev, 0), 0);
    log->max_gpkt = saved;
}

// A tree that runs out of nodes while the rebuild map is loaded into it: the sectors not loaded are
// not mapped, so the replay fails whichever way it builds the map, and a replay with room maps them all.
TEST_F(ReplayTest, ARebuildMapThatCannotBeLoadedWholeFailsTheReplay) {
    // Runs that never join: more leaf entries than one leaf holds.
    for (uint64_t lba = 0; lba < 2400; lba += 2) ASSERT_EQ(write(lba, 1, 7), 0);
    ASSERT_EQ(flush_bio(0), 0);
    const std::map<uint64_t, uint64_t> before = mapped();
    for (int method : {NRV_REBUILD_DIRECT, NRV_REBUILD_RMAP, NRV_REBUILD_RSORT}) {
        SCOPED_TRACE(testing::Message() << "method " << method);
        ASSERT_EQ(restart_store(), 0);
        lrbtree* lo = bdev->mdtree->ranges[0].tree;
        lo->last_id = lo->first_id + 4;   // the empty tree and one leaf more
        nrvplat::clear_debug_capture();
        EXPECT_NE(nrv_log_recover_with(bdev, 0, method), 0);
        EXPECT_TRUE(logged("Unable to recover drive data"));
        EXPECT_EQ(log->rmap, nullptr);
        EXPECT_EQ(log->rsort, nullptr);
        ASSERT_EQ(replay(method), 0);
        EXPECT_EQ(mapped(), before);
        check_all(0, 2400);
    }
}

}  // namespace

namespace {

// An erase note EN 1 with no EN 2 after it: the cut came during that EB's erase. The tail pass marks
// the EB corrupt and the replay erases it again, once; an erase that fails retires it instead.
class ReEraseTest : public ReplayTest, public testing::WithParamInterface<bool> {};

TEST_P(ReEraseTest, AnInterruptedEraseIsRedoneAndOnlyAnEbThatErasedCountsErased) {
    const bool fails = GetParam();
    workload();
    if (HasFatalFailure()) return;
    const uint16_t eb = (uint16_t)(log->first_eb + log->eb_count - 1);
    ASSERT_EQ(table_[eb].func_state.value, NRV_LEB_FUNC_ERASED);
    ASSERT_EQ(nrv_erase_note_write(&log->io_target, eb, true, TESSELA_APPEND_FLUSH_UNLESS_POWERCUT), 0);
    ASSERT_EQ(flush_bio(0), 0);
    const std::map<uint64_t, uint64_t> before = mapped();
    if (fails) inject(nrvcard::FaultKind::erase_failure);
    nrvplat::clear_debug_capture();
    ASSERT_EQ(replay(NRV_REBUILD_RMAP), 0);
    EXPECT_TRUE(logged("re-erasing partially erased EB"));
    EXPECT_EQ(log->desc.partially_erased_ebs, 0u);
    EXPECT_EQ(table_[eb].func_state.value, fails ? NRV_LEB_FUNC_RETIRED : NRV_LEB_FUNC_ERASED);
    EXPECT_EQ(logged("retiring it"), fails);
    EXPECT_EQ(mapped(), before);
    check_all(0, 8000);
}

INSTANTIATE_TEST_SUITE_P(Erase, ReEraseTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Fails" : "Succeeds"; });

// With persistent trim, discards leave trim notes that the replay applies again.
class TrimReplayTest : public ReplayTest {
protected:
    bool persistent_trim() const override { return true; }
};

TEST_F(TrimReplayTest, TrimNotesRemoveWhatTheyRemovedBeforeInEveryMethod) {
    ASSERT_EQ(write(0, 400, 1), 0);
    ASSERT_EQ(discard(50, 100), 0);
    ASSERT_EQ(write(120, 10, 2), 0);    // rewritten after the trim: stays
    ASSERT_EQ(discard(300, 10), 0);
    ASSERT_EQ(write(305, 2, 3), 0);
    ASSERT_EQ(discard(700, 5), 0);      // nothing there: no note needed
    ASSERT_EQ(flush_bio(0), 0);
    const std::map<uint64_t, uint64_t> before = mapped();
    for (int method : {NRV_REBUILD_DIRECT, NRV_REBUILD_RMAP, NRV_REBUILD_RSORT}) {
        SCOPED_TRACE(method);
        ASSERT_EQ(replay(method), 0);
        EXPECT_EQ(mapped(), before);
        check_all(0, 800);
    }
}

}  // namespace

namespace {

// The end and checkpoint searches over planted EBs: an unfinished checkpoint whose begin note lies in
// the EB before the append EB.
class CheckpointSearchTest : public LogRigTest {
protected:
    void SetUp() override {
        LogRigTest::SetUp();
        if (HasFatalFailure()) return;
        for (uint16_t eb = 0; eb < rig::kEbs; ++eb) {
            tessela_eb_info(ch, eb)->index_offset = slot(40);
            ch->lebmap->rows[eb].header_id = 0;
        }
    }
    std::vector<uint8_t> note(uint8_t opcode) {
        std::vector<uint8_t> v(NRV_CKPT_NOTE_BYTES, 0);
        nrv_packet_header_encode(v.data(), opcode, 0);
        return v;
    }
    void lay_out(uint16_t eb, const std::vector<std::vector<uint8_t>>& entries) {
        Image image;
        put_opener(image, eb, 1);
        uint32_t at = H;
        for (const auto& e : entries) {
            image.put(at, e);
            at += (uint32_t)e.size();
        }
        plant(eb, image);
    }
};

TEST_F(CheckpointSearchTest, TheBeginNoteIsFoundInTheEbBeforeTheAppendEb) {
    lay_out(2, {packet(NRV_OP_USER, 1), note(NRV_OP_CKPT_BEGIN)});
    lay_out(3, {note(NRV_OP_MD_HEADER), note(NRV_OP_MD_HEADER)});
    chain({2, 3});
    nrv_log_file reader{};
    ASSERT_EQ(nrv_log_file_init(&reader, &log), 0);
    nv_addr end = 0;
    uint8_t cls = 0, buffer[NRV_CKPT_END_NOTE_BYTES];
    int kind = -1;
    EXPECT_EQ(nrv_log_find_end(&reader, &end, buffer, &cls, &kind), 0);
    EXPECT_EQ(kind, NRV_END_IN_CHECKPOINT);
    EXPECT_EQ(cls, NRV_OP_MD_HEADER);
    EXPECT_EQ(end, nv_addr_make(3, H + NRV_CKPT_NOTE_BYTES));
    nv_addr begin = 0;
    EXPECT_EQ(nrv_log_find_checkpoint(&reader, 3, &begin), 0);
    EXPECT_EQ(begin, nv_addr_make(2, slot(1)));
    nrv_log_file_free(&reader);
}

TEST_F(CheckpointSearchTest, UserDataBeforeAnyBeginNoteEndsTheSearch) {
    lay_out(2, {packet(NRV_OP_USER, 1), packet(NRV_OP_USER, 2)});
    lay_out(3, {note(NRV_OP_MD_HEADER)});
    chain({2, 3});
    nrv_log_file reader{};
    ASSERT_EQ(nrv_log_file_init(&reader, &log), 0);
    nv_addr begin = 0;
    EXPECT_EQ(nrv_log_find_checkpoint(&reader, 3, &begin), -2);
    nrv_log_file_free(&reader);
}

}  // namespace

namespace {

// The backward scan for an atomic write cut off at the log's end.
TEST_F(CheckpointSearchTest, TheAtomicPacketsAtTheEndBecomeAHoleAndAnOrdinaryPacketEndsTheScan) {
    constexpr uint8_t kAtomic = NRV_OP_USER | NRV_OP_ATOMIC_BIT;
    struct Case {
        const char* name;
        std::vector<uint8_t> last;   // opcodes of EB 3 after its first two packets
        bool hole;
        uint32_t first, end;
    };
    const Case cases[] = {
        {"two atomic packets last", {kAtomic, kAtomic}, true, 3, 5},
        {"an ordinary packet after them", {kAtomic, NRV_OP_USER}, false, 0, 0},
        {"none", {NRV_OP_USER}, false, 0, 0},
    };
    log.desc.atomic_writes = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t mask[60];
        ASSERT_EQ(tessela_sync_erase(ch, 3, mask, 0), 0);
        std::vector<std::vector<uint8_t>> entries{packet(NRV_OP_USER, 1), packet(kAtomic, 2), packet(NRV_OP_USER, 3)};
        uint64_t lba = 10;
        for (uint8_t op : c.last) entries.push_back(packet(op, lba++));
        lay_out(2, {packet(NRV_OP_USER, 0)});
        lay_out(3, entries);
        chain({2, 3});
        table_[3].atomic_hole = nrv_atomic_hole{};
        nrv_log_scan scan{};
        ASSERT_EQ(nrv_log_scan_init(&scan, &log, &nrv_replay_scan_ops), 0);
        nv_addr end = nv_addr_make(3, slot((uint32_t)entries.size() - 1));
        EXPECT_EQ(nrv_log_scan_atomic(&scan, &scan.reader, &end), 0);
        const nrv_atomic_hole* hole = nrv_leb_atomic_hole(&table_[3]);
        EXPECT_EQ(hole != nullptr, c.hole);
        if (hole && c.hole) {
            EXPECT_EQ(hole->first_packet, c.first);
            EXPECT_EQ(hole->end_packet, c.end);
        }
        nrv_log_scan_free(&scan);
        knrv_free(log.atomic_note);
        log.atomic_note = nullptr;
        ASSERT_EQ(tessela_sync_erase(ch, 2, mask, 0), 0);
    }
}

}  // namespace
