// A running block device on the simulated card, set up in-process as attach will: the data log in the
// device (chan_rig's channel commands, a LEB table, nrv_log_setup), an empty metadata map and validity
// map, every EB of the log erased and on the erased list, the first append EB opened through the log's
// own switch. A per-sector model of what the device must hold is checked against the card (reads),
// the map, the validity bits and the EBs' valid counts.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "chan_rig.h"
#include "nrvplat/services.h"

#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/eb_chain.h"
#include "store/eb_opener.h"
#include "store/mblk.h"
#include "store/mdmap.h"
#include "store/validity_map.h"

class BdevRigTest : public ChanTest {
protected:
    void SetUp() override {
        ChanTest::SetUp();
        if (HasFatalFailure()) return;
        ch->geometry.pad_raw_bytes = 1975;
        ch->geometry.transfer_unit = rig::kRawChunk;
        channel_started();
        ASSERT_EQ(mblk_cache_create(), 0);
        cache_ = true;
        bdev = nrv_bdev_alloc(0);
        ASSERT_NE(bdev, nullptr);
        log = &bdev->log;
        ASSERT_EQ(nrv_leb_table_alloc(ch, &table_), 0);
        // Packets of 1024 bytes put every bank page boundary after the header area on the packet grid:
        // an append after a flush then needs no gap before its first packet (see the closing note).
        desc_.sector_size = sector_size();
        desc_.capacity = kCapacity;
        desc_.log_id = NRV_LOG_ID_DATA;
        desc_.persistent_trim = persistent_trim() ? 1 : 0;
        int rc = -1;
        rig_.while_stopped([&] { rc = nrv_log_setup(log, ch, table_, &desc_); });
        ASSERT_EQ(rc, 0);
        nrv_bdev_bind_log(bdev);
        ASSERT_EQ(mdtree_create(&bdev->mdtree, log, kCapacity, kCapacity), 0);
        ASSERT_EQ(mdtree_init_empty(bdev->mdtree), 0);
        nrv_mdtree_set_invalidate(bdev->mdtree, nrv_bdev_invalidate, log);
        ASSERT_EQ(nrv_validity_map_create(&log->vmap, (uint64_t)ch->geometry.num_erase_blocks * log->vbits_per_eb, log),
                  0);
        // EB 0 stays out of the log: the append point starts there and the log's switch leaves it.
        nrv_leb_set_func_state(0, log, NRV_LEB_FUNC_RETIRED);
        for (uint16_t eb = 1; eb < log->first_eb + log->eb_count; ++eb) {
            tessela_eb_info(ch, eb)->erase_count = eb;
            nrv_leb_set_func_state(eb, log, NRV_LEB_FUNC_ERASED);
        }
        ASSERT_EQ(nrv_log_link_erased(log), 0);
        nrv_state_assign(&log->state, NRV_LOG_RUNNING);
        ASSERT_TRUE(knrv_state_set(&bdev->state, NRV_DEV_ATTACHING, 1, NRV_DEV_STARTING));
        nrv_bdev_set_running(bdev);
        // The first append EB, taken by the log's switch.
        ASSERT_EQ(log->first_eb, 0u);
        ASSERT_EQ(set_append_point(0, 0), 0);
        // Without a flush, so that the packets follow the opener at H on the packet grid. Where the
        // opener ended is read from the request: on real time the worker may already have padded the
        // open page for the advance's sync deadline, and the channel's append point is past it then.
        tessela_request* rq = request(TESSELA_REQ_ADVANCE_APPEND_POINT, 0);
        rq->packet_format = chan_rig::kFormat;
        ASSERT_EQ(run(rq), 0);
        ASSERT_EQ(tessela_leb_addr_offset(rq->append_point_after), log->geometry.header_area);
        ASSERT_TRUE(nrv_log_eb_in_range(log, log->append_eb));
        ASSERT_NE(log->append_eb, 0u);
        S = log->geometry.sector_size;
    }
    void TearDown() override {
        if (bdev) {
            if (log->vmap) nrv_validity_map_destroy(&log->vmap);
            if (bdev->mdtree) mdtree_destroy(bdev->mdtree);
            bdev->mdtree = nullptr;
            if (table_) {
                nrv_log_teardown(log);
                rig_.while_stopped([&] { ch->client_ops = &chan_rig::kClientOps; });
            }
            nrv_bdev_unbind_log(bdev);
            nrv_bdev_free(bdev);
            bdev = nullptr;
        }
        if (table_) nrv_leb_table_free(table_);
        table_ = nullptr;
        nrv_log_parked_release = nullptr;
        if (cache_) mblk_cache_destroy();
        cache_ = false;
        ChanTest::TearDown();
    }
    virtual bool persistent_trim() const { return false; }
    virtual uint32_t sector_size() const { return kSector; }
    // What a fixture adds to the channel before the device is set up on it.
    virtual void channel_started() {}

    static constexpr uint64_t kCapacity = 10000;
    static constexpr uint32_t kSector = 1016;

    // The bytes the model expects of sector lba after write generation gen.
    std::vector<uint8_t> pattern(uint64_t lba, uint32_t gen) const {
        std::vector<uint8_t> v(S);
        for (uint32_t i = 0; i < S; ++i) v[i] = (uint8_t)(lba * 131 + gen * 17 + i * 7 + (i >> 8));
        return v;
    }
    // A bio with data of n sectors at lba (the buffer kept by the test), not submitted.
    nrv_bio* data_bio(uint8_t command, uint64_t lba, uint64_t n, engine_rig::Buffer& buffer, uint32_t flags) {
        nrv_bio* bio = nrv_bio_alloc(bdev);
        if (!bio) return nullptr;
        bio->command = command;
        bio->flags = flags;
        bio->first_sector = lba;
        bio->size = n * S;
        // Larger than a context's SG list maps: for the size limits, which refuse it unmapped.
        if (n && n * S <= 256 * KNRV_SGL_PAGE_SIZE) {
            EXPECT_EQ(knrv_sgl_map_buffer(bio->sgl, buffer.data(), (ULONG)(n * S)), 0);
            EXPECT_EQ(knrv_sgl_map_range(bio->sgl, bio->data_map, 0, (ULONG)(n * S)), 0);
            nrv_bio_request(bio)->active_map = bio->data_map;
        }
        return bio;
    }
    // Writes generation gen of [lba, lba + n) and records it in the model: the bio's status.
    int write(uint64_t lba, uint64_t n, uint32_t gen = 1) {
        engine_rig::Buffer buffer(n * S);
        for (uint64_t i = 0; i < n; ++i) std::memcpy(buffer.data() + i * S, pattern(lba + i, gen).data(), S);
        const int rc = nrv_write_system_lba(bdev, lba, n, buffer.data());
        if (rc == 0)
            for (uint64_t i = 0; i < n; ++i) model[lba + i] = gen;
        return rc;
    }
    int read(uint64_t lba, uint64_t n, std::vector<uint8_t>& out) {
        engine_rig::Buffer buffer(n * S);
        std::memset(buffer.data(), 0xEE, buffer.size());
        const int rc = nrv_read_system_lba(bdev, lba, n, buffer.data());
        out = buffer.bytes();
        return rc;
    }
    int discard(uint64_t lba, uint64_t n) {
        const int rc = nrv_bdev_discard(bdev, nullptr, lba, n, nullptr, 0, true);
        if (rc == 0)
            for (uint64_t i = 0; i < n; ++i) model.erase(lba + i);
        return rc;
    }
    int flush_bio(uint32_t flags) {
        nrv_bio* bio = nrv_bio_alloc(bdev);
        if (!bio) return -12;
        bio->command = NRV_BIO_FLUSH;
        bio->flags = flags | NRV_BIO_WAITED;
        nrv_bio_submit_or_finish(bio);
        return nrv_bio_wait(bio);
    }

    // The map's runs as (lba -> gpkt) per sector.
    std::map<uint64_t, uint64_t> mapped() {
        struct Walk {
            nrv_log* log;
            std::map<uint64_t, uint64_t> m;
            static int data(nrv_mdtree_range* r, void* user, uint64_t g, nrv_mdtree_run*) {
                Walk* w = static_cast<Walk*>(user);
                for (uint64_t i = 0; i < r->count; ++i) w->m[r->start + i] = nrv_gpkt_advance(w->log, g, i);
                return 0;
            }
        };
        Walk walk{log, {}};
        const nrv_mdtree_range_ops ops{Walk::data, nullptr};
        nrv_mdtree_range all{0, kCapacity};
        nrv_mdtree_enumerate(bdev->mdtree, &all, &ops, &walk, 0);
        return walk.m;
    }
    bool valid_bit(uint16_t eb, uint32_t packet) {
        return nrv_validity_set_run(log->vmap, (uint64_t)eb * log->vbits_per_eb + packet, 1) == 1;
    }
    // Packets of eb whose bit is set.
    int32_t valid_bits(uint16_t eb) {
        int32_t n = 0;
        for (uint32_t k = 0; k < nrv_log_eb_area_packets(log, eb); ++k) n += valid_bit(eb, k);
        return n;
    }

    // The model against the device: every sector of the model reads back, a range around it reads
    // zeros where nothing was written, the map holds exactly the model's sectors, their packets' bits
    // are set, and each EB's valid count is its set bits (extra: valid packets the model does not
    // hold, such as trim notes).
    void check_model(uint64_t lo, uint64_t hi, int32_t extra = 0) {
        std::vector<uint8_t> got;
        nrvplat::clear_debug_capture();
        const int rc = read(lo, hi - lo, got);
        if (rc) {
            for (auto& l : nrvplat::debug_capture()) printf("%s", l.text.c_str());
        }
        ASSERT_EQ(rc, 0);
        for (uint64_t lba = lo; lba < hi; ++lba) {
            auto it = model.find(lba);
            std::vector<uint8_t> want = it == model.end() ? std::vector<uint8_t>(S, 0) : pattern(lba, it->second);
            ASSERT_EQ(0, std::memcmp(got.data() + (lba - lo) * S, want.data(), S)) << "sector " << lba;
        }
        const std::map<uint64_t, uint64_t> m = mapped();
        ASSERT_EQ(m.size(), model.size());
        for (auto [lba, g] : m) {
            ASSERT_TRUE(model.count(lba)) << lba;
            ASSERT_TRUE(valid_bit(nrv_gpkt_eb(log, g), nrv_gpkt_packet(log, g))) << lba;
        }
        int64_t total = 0;
        for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; ++eb) {
            ASSERT_EQ(table_[eb].valid_count, valid_bits(eb)) << "EB " << eb;
            total += table_[eb].valid_count;
        }
        EXPECT_EQ(total, (int64_t)model.size() + extra);
    }

    nrv_bdev* bdev = nullptr;
    nrv_log* log = nullptr;
    nrv_leb_info* table_ = nullptr;
    nrv_log_desc desc_{};
    uint32_t S = 0;
    bool cache_ = false;
    std::map<uint64_t, uint32_t> model;   // lba -> generation
};
