// The checkpoint on the media: a checkpoint with one fault in it (each fault a case of the table) is not
// loaded, and the replay that follows gives the mapping the device had; the checkpoint refuses a map
// in its error state; the sizing of the metadata pool; the sequence check of the chain.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "attach_rig.h"

#include "nand/request_sync.h"
#include "store/log_entry.h"
#include "store/mblk.h"
#include "store/tree.h"
#include "store/validity_map.h"

namespace {

constexpr uint32_t kLeafBits = NRV_VBM_BITS_PER_LEAF;

enum class Fault { none, version, missing_page, missing_vbm_page, old_vbm_layout, bad_magic, sequence, no_end_note };

struct FaultCase {
    const char* name;
    Fault fault;
    const char* message;   // what the attach logs about the checkpoint
};

}  // namespace

class CheckpointTest : public AttachRigTest {
protected:
    tessela_packet_format data_format() {
        const nrv_log_geometry& g = bdev()->log.geometry;
        return {g.header_area, g.index_area, g.sector_size, g.packet_bytes};
    }
    int append(const uint8_t* note, uint32_t bytes) {
        const tessela_packet_format f = data_format();
        return tessela_sync_append(ch, &f, note, bytes, 0, nullptr, nullptr);
    }
    // The checkpoint writer's steps with one fault put in; the device is detached afterwards without a
    // checkpoint of its own.
    void write_faulty_checkpoint(Fault fault) {
        nrv_bdev* b = bdev();
        nrv_log* log = &b->log;
        const tessela_packet_format f = data_format();
        uint16_t begin = NRV_EB_NONE, first = NRV_EB_NONE;
        ASSERT_EQ(nrv_checkpoint_begin_write(log, &begin), 0);
        ASSERT_EQ(tessela_sync_advance_append_point(ch, &f, begin, &first), 0);
        ASSERT_NE(first, begin);
        ASSERT_EQ(nrv_leb_info_records_write(log), 0);
        if (fault == Fault::bad_magic) {
            mblk* block = nullptr;
            const nrv_info_record_geometry& g = log->info_geometry;
            ASSERT_EQ(mblk_get(&block, log, NRV_INFO_RECORD_BASE_ID + log->first_eb / g.records_per_block, MBLK_GET_LOOKUP), 0);
            ((uint8_t*)block->page)[(log->first_eb % g.records_per_block) * g.record_bytes] ^= 1;
            mblk_unref(block);
        }
        mblk* renamed = nullptr;
        if (fault == Fault::missing_page) renamed = b->mdtree->ranges[0].tree->root_block;
        if (fault == Fault::missing_vbm_page) {
            mblk_hash_lock(log);
            renamed = mblk_find_locked(log, NRV_VBM_BASE_ID);
            mblk_hash_unlock(log);
        }
        ASSERT_EQ(mdtree_save(b->mdtree), 0);
        uint8_t note[NRV_CKPT_END_BYTES];
        nrv_metadata_header_encode(note, fault == Fault::version ? NRV_METADATA_VERSION - 1 : NRV_METADATA_VERSION);
        ASSERT_EQ(append(note, NRV_CKPT_NOTE_BYTES), 0);
        // A block written under another id is a page the load never finds.
        const uint64_t id = renamed ? renamed->id : 0;
        if (renamed) renamed->id = id ^ 0x8000;
        std::vector<Relaid> relaid;
        if (fault == Fault::old_vbm_layout) relay_as_old_layout(log, &relaid);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(mblk_write_all(log), 0);
        ASSERT_EQ(tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH), 0);
        ASSERT_EQ(mblk_wait_writes(log), 0);
        if (renamed) renamed->id = id;
        for (Relaid& r : relaid) {
            std::memcpy(r.block->page, r.page.data(), MBLK_PAGE_BYTES);
            r.block->id = r.id;
        }
        if (fault != Fault::no_end_note) {
            const uint64_t sequence = log->leb_table[first].sequence + (fault == Fault::sequence ? NRV_LEB_SEQUENCE_STEP : 0);
            nrv_checkpoint_end_encode(note, first, begin, sequence);
            ASSERT_EQ(append(note, NRV_CKPT_END_BYTES), 0);
        }
        ASSERT_EQ(tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH), 0);
    }
    // A VBM block whose page or id the checkpoint writes in another form, and what it held.
    struct Relaid {
        mblk* block;
        uint64_t id;
        std::vector<uint8_t> page;
    };
    // The validity map's pages as a layout that spaced EBs by the gpkt stride wrote them: EB e's bits
    // at e x stride + k, so fewer pages; the leaves past them go out under ids of no VBM.
    void relay_as_old_layout(nrv_log* log, std::vector<Relaid>* relaid) {
        const uint64_t ebs = ch->geometry.num_erase_blocks;
        const uint64_t old_leaves = nrv_validity_map_leaves(ebs * log->gpkt_stride);
        const uint64_t leaves = nrv_validity_map_leaves(ebs * log->vbits_per_eb);
        ASSERT_LE(old_leaves, leaves);
        std::vector<uint32_t> words(old_leaves * NRV_VBM_WORDS_PER_LEAF);
        for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; ++eb)
            for (uint32_t k = 0; k < nrv_log_eb_area_packets(log, (uint16_t)eb); ++k)
                if (nrv_validity_set_run(log->vmap, eb * log->vbits_per_eb + k, 1)) {
                    const uint64_t bit = (uint64_t)eb * log->gpkt_stride + k;
                    words[bit / 32] |= 1u << bit % 32;
                }
        for (uint64_t i = 0; i < leaves; ++i) {
            mblk_hash_lock(log);
            mblk* b = mblk_find_locked(log, NRV_VBM_BASE_ID + i);
            mblk_hash_unlock(log);
            ASSERT_NE(b, nullptr);
            const uint8_t* page = (const uint8_t*)b->page;
            relaid->push_back({b, b->id, std::vector<uint8_t>(page, page + MBLK_PAGE_BYTES)});
            if (i < old_leaves)
                std::memcpy(b->page, &words[i * NRV_VBM_WORDS_PER_LEAF], MBLK_PAGE_BYTES);
            else
                b->id = NRV_SLBA_DIGEST_IDS + i;
        }
    }
};

// The fault-free case shows that the test's writer makes checkpoints the load takes.
TEST_F(CheckpointTest, AFaultyCheckpointEndsInAReplayWithTheSameMapping) {
    const FaultCase cases[] = {
        {"none", Fault::none, "Found metadata in EBs"},
        {"metadata version", Fault::version, "Unable to use metadata version d01, d02. Rebuilding."},
        {"missing tree page", Fault::missing_page, "could not find root metadata node"},
        {"missing validity page", Fault::missing_vbm_page, "unclean shutdown detected"},
        {"validity map of another layout", Fault::old_vbm_layout, "written with another layout. Rebuilding."},
        {"info record magic", Fault::bad_magic, "unclean shutdown detected"},
        {"sequence mismatch", Fault::sequence, "Metadata sequence mismatch"},
        {"begin note in the previous EB, no end", Fault::no_end_note, "unclean shutdown detected"},
    };
    uint32_t gen = 1;
    // Each case writes the same on a fresh log, so every replay comes to the same per-EB counts.
    std::vector<int32_t> replayed;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log each time: without a groomer every case's checkpoints take EBs for good.
        if (gen > 1) {
            ASSERT_EQ(format(params(kSectors)), 0);
            model.clear();
        }
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(write(0, 120, gen), 0);
        ASSERT_EQ(write(700, 40, gen), 0);
        ++gen;
        const auto before = mapping();
        write_faulty_checkpoint(c.fault);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
        restart_on_same_media();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(attach(), 0);
        EXPECT_EQ(restored(), c.fault == Fault::none);
        EXPECT_TRUE(logged(c.message));
        EXPECT_EQ(mapping(), before);
        // A load that gives up after the per-EB records leaves none of their state to the replay.
        if (c.fault != Fault::none) {
            if (replayed.empty()) replayed = valid_counts();
            EXPECT_EQ(valid_counts(), replayed);
        }
        check_data();
        ASSERT_EQ(detach(), 0);
    }
}

// Each EB's validity bits fill leaves of their own from the EB's first packet on, so the leaves an EB
// owns count its valid packets, and resetting the EB zeroes them and no other.
TEST_F(CheckpointTest, EachEbOwnsTheLeavesFromItsFirstPacket) {
    ASSERT_EQ(attach(), 0);
    nrv_log* log = &bdev()->log;
    for (uint32_t gen = 1; gen <= 3; ++gen) {
        ASSERT_EQ(write(0, 1500, gen), 0);
        ASSERT_EQ(write(2000 + 300 * gen, 200, gen), 0);
    }
    const uint64_t per_eb = (log->packets_per_eb + kLeafBits - 1) / kLeafBits;
    // The bits of the leaves of EB e, and whether any lies past its packets.
    const auto count = [&](uint32_t eb, bool* stray) {
        uint64_t n = 0;
        *stray = false;
        const uint32_t packets = nrv_log_eb_area_packets(log, (uint16_t)eb);
        for (uint64_t i = 0; i < per_eb; ++i) {
            mblk* b = nullptr;
            EXPECT_EQ(mblk_get(&b, log, NRV_VBM_BASE_ID + eb * per_eb + i, MBLK_GET_LOOKUP), 0) << "EB " << eb;
            if (!b) return n;
            const uint32_t* words = (const uint32_t*)b->page;
            for (uint32_t k = 0; k < kLeafBits; ++k)
                if (words[k / 32] >> (k % 32) & 1) {
                    if (i * kLeafBits + k < packets) n++;
                    else *stray = true;
                }
            mblk_unref(b);
        }
        return n;
    };
    uint32_t holding = 0, reset = NRV_EB_NONE;
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; ++eb) {
        bool stray = false;
        const int32_t valid = log->leb_table[eb].valid_count;
        EXPECT_EQ(count(eb, &stray), (uint64_t)valid) << "EB " << eb;
        EXPECT_FALSE(stray) << "EB " << eb;
        if (valid > 0) holding++;
        if (valid > 0 && reset == NRV_EB_NONE) reset = eb;
    }
    ASSERT_GE(holding, 2u) << "the workload must spread over several EBs";
    ASSERT_NE(reset, NRV_EB_NONE);
    std::vector<uint64_t> before;
    bool stray = false;
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; ++eb) before.push_back(count(eb, &stray));
    ASSERT_EQ(nrv_leb_reset(log, (uint16_t)reset), 0);
    for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; ++eb)
        EXPECT_EQ(count(eb, &stray), eb == reset ? 0u : before[eb - log->first_eb]) << "EB " << eb;
    ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
}

TEST_F(CheckpointTest, AMapInItsErrorStateIsNotCheckpointed) {
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 10), 0);
    const auto before = mapping();
    bdev()->mdtree->ranges[0].tree->error = -KNRV_ENOMEM;
    EXPECT_EQ(nrv_metadata_checkpoint(bdev()), -KNRV_EINVAL);
    EXPECT_TRUE(logged("metadata is not in a consistent state -- refusing to checkpoint."));
    bdev()->mdtree->ranges[0].tree->error = 0;
    ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
    restart_on_same_media();
    ASSERT_EQ(attach(), 0);
    EXPECT_FALSE(restored());
    EXPECT_EQ(mapping(), before);
}

TEST_F(CheckpointTest, TheSequenceCheckFollowsTheChainToTheNotesEb) {
    ASSERT_EQ(attach(), 0);
    nrv_log* log = &bdev()->log;
    const uint16_t oldest = log->oldest_eb, append_eb = log->append_eb;
    const uint64_t s = log->leb_table[oldest].sequence;
    EXPECT_EQ(nrv_log_check_sequence(log, oldest, append_eb, s), 0);
    EXPECT_EQ(nrv_log_check_sequence(log, oldest, append_eb, s + NRV_LEB_SEQUENCE_STEP), -KNRV_EAGAIN);
    EXPECT_TRUE(logged("Metadata sequence mismatch"));
    EXPECT_EQ(nrv_log_check_sequence(log, (uint16_t)ch->geometry.num_erase_blocks, append_eb, s), -KNRV_EINVAL);
}

// Every page write that fails is kept, and the checkpoint then writes no end note.
TEST_F(CheckpointTest, APageWriteFailureLeavesNoEndNote) {
    ASSERT_EQ(attach(), 0);
    ASSERT_EQ(write(0, 50), 0);
    const auto before = mapping();
    nrv_log* log = &bdev()->log;
    knrv_atomic_store(&log->ckpt_write_error, 0);
    // A page of a block outside every data path window: its mapping fails at submission.
    mblk* block = nullptr;
    ASSERT_EQ(mblk_get(&block, log, NRV_VBM_BASE_ID - 1, MBLK_GET_CREATE), 0);
    void* page = block->page;
    static uint8_t unmapped[MBLK_PAGE_BYTES];
    block->page = unmapped;
    mblk_unref(block);
    EXPECT_NE(nrv_metadata_checkpoint(bdev()), 0);
    EXPECT_TRUE(logged("checkpoint write failed"));
    block->page = page;
    ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
    restart_on_same_media();
    ASSERT_EQ(attach(), 0);
    EXPECT_FALSE(restored());
    EXPECT_EQ(mapping(), before);
}

// A power cut at every media operation of a detach's checkpoint: the next instance comes up with the
// mapping the device had, from the checkpoint when it was whole, by replay otherwise.
TEST_F(CheckpointTest, ACutAtEveryWriteOfTheCheckpointComesUpWithTheSameMapping) {
    allow_violations();
    bool whole = false;
    int loaded = 0, replayed = 0;
    for (uint64_t at = 1; !whole && at < 64; ++at) {
        SCOPED_TRACE("power cut after media operation " + std::to_string(at));
        if (at > 1) {
            ASSERT_EQ(format(params(kSectors)), 0);
            model.clear();
        }
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(write(0, 200), 0);
        ASSERT_EQ(write(900, 60, 2), 0);
        ASSERT_EQ(write(30, 10, 3), 0);
        // What was written is on the media before the cut can take anything: only the checkpoint is at stake.
        ASSERT_EQ(tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH), 0);
        const auto before = mapping();
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::power_cut;
        f.when.kind = nrvcard::FaultWhen::Kind::after_media_ops;
        f.when.media_ops = at;
        card().inject(f);
        std::atomic<bool> done{false};
        std::thread detacher = kernel_thread([&] {
            EXPECT_EQ(detach(), 0);
            done = true;
        }, "detacher");
        // Nothing completes after the cut: the watchdog fails the channel and the detach goes on.
        const bool finished = run_clock_until([&] { return done.load() || card().power_lost(); }) &&
                              run_clock_until([&] { return done.load(); }, true);
        detacher.join();
        ASSERT_TRUE(finished) << "the detach never ended";
        whole = !card().power_lost();
        restart_on_same_media();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(attach(), 0);
        (restored() ? loaded : replayed)++;
        EXPECT_EQ(mapping(), before);
        check_data();
        ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
    }
    EXPECT_TRUE(whole) << "every cut came before the checkpoint's end";
    EXPECT_GT(replayed, 0);
    EXPECT_GT(loaded, 0);
}

// A block still cached from the last load holds the loaded counters: the writer must store the EB's
// counters as they stand, not add them to what the block held.
TEST_F(CheckpointTest, CacheFormatCountersAreWrittenAsTheyStand) {
    ASSERT_EQ(attach(), 0);
    nrv_log* log = &bdev()->log;
    knrv_atomic_store_relaxed(&log->desc.cache_format, 1);
    ASSERT_EQ(nrv_leb_info_geometry_init(&log->info_geometry, log, log->first_eb, log->eb_count), 0);
    ASSERT_EQ(log->info_geometry.record_bytes, NRV_INFO_RECORD_CACHE_BYTES);
    const uint16_t eb = log->first_eb;
    log->leb_table[eb].digest_counters[1][2] = 7;
    ASSERT_EQ(nrv_leb_info_records_write(log), 0);
    ASSERT_EQ(nrv_leb_info_records_write(log), 0);
    const nrv_info_record_geometry& g = log->info_geometry;
    mblk* block = nullptr;
    ASSERT_EQ(mblk_get(&block, log, NRV_INFO_RECORD_BASE_ID + eb / g.records_per_block, MBLK_GET_LOOKUP), 0);
    const uint8_t* record = (const uint8_t*)block->page + (eb % g.records_per_block) * g.record_bytes;
    EXPECT_EQ(nrv_get64(record + NRV_INFO_OFF_DIGEST + 8 * (1 * 4 + 2)), 7u);
    mblk_unref(block);
    log->leb_table[eb].digest_counters[1][2] = 0;
    ASSERT_EQ(nrv_leb_info_records_read(log), 0);
    EXPECT_EQ(log->leb_table[eb].digest_counters[1][2], 7u);
    knrv_atomic_store_relaxed(&log->desc.cache_format, 0);
    ASSERT_EQ(detach(NRV_DETACH_SKIP_CHECKPOINT), 0);
}
