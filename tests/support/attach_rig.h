// Attach and detach on the simulated card: a channel formatted by the format job, then attached and
// detached through the store's own calls; sectors written and read through the device's bios, the
// device's map read back as (sector -> packet), and a restart on the same media between attaches.
#pragma once

#include <map>
#include <thread>
#include <vector>

#include "format_rig.h"

#include "store/attach.h"
#include "store/bdev.h"
#include "store/bio.h"
#include "store/checkpoint.h"
#include "store/mblk.h"
#include "store/mdmap.h"

class AttachRigTest : public FormatRigTest {
protected:
    void SetUp() override {
        FormatRigTest::SetUp();
        if (HasFatalFailure()) return;
        // Made at driver load by the log layer's module init.
        ASSERT_EQ(mblk_cache_create(), 0);
        cache_ = true;
        ASSERT_EQ(format(params(kSectors)), 0);
    }
    void TearDown() override {
        if (ch && ch->bdev) {
            nrv_bdev* bdev = ch->bdev;
            nrv_bdev_detach(bdev, NRV_DETACH_FORCE | NRV_DETACH_SKIP_CHECKPOINT);
        }
        if (cache_) mblk_cache_destroy();
        cache_ = false;
        FormatRigTest::TearDown();
    }

    static constexpr uint64_t kSectors = 4000;

    nrv_bdev* bdev() const { return knrv_atomic_load(&ch->bdev); }
    int attach(uint32_t flags = NRV_ATTACH_EXPOSE, uint32_t index = 0) {
        nrvplat::clear_debug_capture();
        return nrv_bdev_attach(ch, index, flags);
    }
    int detach(uint32_t flags = 0) { return nrv_bdev_detach(bdev(), flags); }
    bool restored() const { return bdev() && (bdev()->flags & NRV_BDEV_MD_RESTORED); }
    bool logged(const char* text) const {
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture())
            if (line.text.find(text) != std::string::npos) return true;
        return false;
    }

    // The bytes sector lba holds after write generation gen.
    std::vector<uint8_t> pattern(uint64_t lba, uint32_t gen) const {
        std::vector<uint8_t> v(chan_rig::kPayload);
        for (uint32_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)(lba * 37 + gen * 11 + i * 3 + (i >> 7));
        return v;
    }
    int write(uint64_t lba, uint64_t n, uint32_t gen = 1) {
        const uint32_t S = chan_rig::kPayload;
        engine_rig::Buffer buffer(n * S);
        for (uint64_t i = 0; i < n; ++i) std::memcpy(buffer.data() + i * S, pattern(lba + i, gen).data(), S);
        const int rc = nrv_write_system_lba(bdev(), lba, n, buffer.data());
        if (rc == 0)
            for (uint64_t i = 0; i < n; ++i) model[lba + i] = gen;
        return rc;
    }
    // Every sector of [0, kSectors) reads back as the model says (zeros where nothing was written).
    void check_data() {
        const uint32_t S = chan_rig::kPayload;
        const uint64_t step = 256;
        for (uint64_t lba = 0; lba < kSectors; lba += step) {
            const uint64_t n = std::min<uint64_t>(step, kSectors - lba);
            engine_rig::Buffer buffer(n * S);
            ASSERT_EQ(nrv_read_system_lba(bdev(), lba, n, buffer.data()), 0) << "at " << lba;
            const std::vector<uint8_t> got = buffer.bytes();
            for (uint64_t i = 0; i < n; ++i) {
                auto it = model.find(lba + i);
                const std::vector<uint8_t> want = it == model.end() ? std::vector<uint8_t>(S, 0) : pattern(lba + i, it->second);
                ASSERT_EQ(0, std::memcmp(got.data() + i * S, want.data(), S)) << "sector " << lba + i;
            }
        }
    }
    // The map as (sector -> packet), user sectors only.
    std::map<uint64_t, uint64_t> mapping() {
        struct Walk {
            nrv_log* log;
            std::map<uint64_t, uint64_t> m;
            static int data(nrv_mdtree_range* r, void* user, uint64_t g, nrv_mdtree_run*) {
                Walk* w = static_cast<Walk*>(user);
                for (uint64_t i = 0; i < r->count; ++i) w->m[r->start + i] = nrv_gpkt_advance(w->log, g, i);
                return 0;
            }
        };
        Walk walk{&bdev()->log, {}};
        const nrv_mdtree_range_ops ops{Walk::data, nullptr};
        nrv_mdtree_range all{0, kSectors};
        nrv_mdtree_enumerate(bdev()->mdtree, &all, &ops, &walk, 0);
        return walk.m;
    }
    // Valid counts of the log's EBs.
    std::vector<int32_t> valid_counts() {
        std::vector<int32_t> v;
        nrv_log* log = &bdev()->log;
        for (uint32_t eb = log->first_eb; eb < (uint32_t)log->first_eb + log->eb_count; ++eb)
            v.push_back((int32_t)log->leb_table[eb].valid_count);
        return v;
    }

    std::map<uint64_t, uint32_t> model;   // lba -> generation

private:
    bool cache_ = false;
};
