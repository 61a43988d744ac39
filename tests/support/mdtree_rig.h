// Test rig of the logical-range trees and the metadata map: a log with a linear chain of erase blocks,
// a recorder of invalidations, the trees' consistency walk and a checkpoint round trip of the blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "eb_area.h"
#include "mblk_rig.h"
#include "nrv-port/knrv_sync.h"
#include "nrvplat/services.h"
#include "store/mdmap.h"
#include "store/tree.h"

namespace rig {

// Geometry of the rig's log: EB e holds kArea packets, its sequence is 64 x (e + 1), and the chain
// runs 0, 1, ... kEbs - 1.
constexpr uint32_t kArea = 1000;
constexpr uint16_t kEbs = 64;

struct Invalidation {
    uint64_t lba, gpkt, count;
};

inline size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture()) {
        n += l.text.find(text) != std::string::npos;
    }
    return n;
}

class TreeRig : public MblkLogTest {
protected:
    void SetUp() override {
        nrv_param_max_md_blocks_per_device = 0;
        MblkLogTest::SetUp();
        knrv_lookup_optional_routines();
        knrv_rwlock_select();
        nrvplat::clear_debug_capture();
        log_.geometry.header_area = 0;
        log_.geometry.index_area = 0;
        log_.geometry.packet_bytes = 1;
        areas_.install(&channel_, kEbs, 0, 1, kArea);
        log_.packets_per_eb = kArea;
        log_.gpkt_stride = kArea + 1;
        log_.first_eb = 0;
        log_.eb_count = kEbs;
        ASSERT_EQ(nrv_leb_table_alloc(&channel_, &log_.leb_table), 0);
        for (uint16_t e = 0; e < kEbs; e++) {
            log_.leb_table[e].sequence = 64ull * (e + 1);
            log_.leb_table[e].next_eb = e + 1 < kEbs ? e + 1 : NRV_EB_NONE;
            log_.leb_table[e].prev_eb = e > 0 ? e - 1 : NRV_EB_NONE;
        }
    }
    void TearDown() override {
        nrv_param_max_md_blocks_per_device = 0;
        MblkLogTest::TearDown();
    }
    void before_log_teardown() override {
        teardown_trees();
        nrv_leb_table_free(log_.leb_table);
        log_.leb_table = nullptr;
    }
    EbAreas areas_;
    // Owners free their trees or maps here, before the log's blocks go.
    virtual void teardown_trees() {}

    static int record(lrbtree* tree, void* user, uint64_t lba, uint64_t gpkt, uint64_t count, void* arg) {
        (void)tree;
        (void)arg;
        TreeRig* r = (TreeRig*)user;
        r->calls_.push_back({lba, gpkt, count});
        if (r->fail_call_ >= 0) {
            return r->calls_.size() == (size_t)r->fail_call_ + 1 ? -5 : 0;
        }
        return r->invalidate_result_;
    }
    void install(lrbtree* tree) {
        tree->invalidate = record;
        tree->invalidate_user = this;
    }

    gpkt g(uint16_t eb, uint32_t packet) const { return nrv_gpkt_make(&log_, eb, packet); }
    gpkt adv(gpkt x, uint64_t n) const { return x < 16 ? x : nrv_gpkt_advance(&log_, x, n); }
    uint64_t pos(uint16_t eb, uint32_t packet) const { return nrv_log_pos_make(log_.leb_table[eb].sequence, packet); }

    // The runs of a tree in key order (absolute starts), through its leaves.
    std::vector<lrbtree_run> runs(lrbtree* tree) {
        std::vector<lrbtree_run> out;
        collect(tree, tree->root_block, tree->depth, out);
        for (auto& r : out) r.start += tree->base;
        return out;
    }

    // The consistency walk: node shape, key order against separators, references, and the root
    // record's counters. Returns the number of node blocks.
    uint64_t check(lrbtree* tree) {
        Walk w;
        EXPECT_EQ(tree->error, 0);
        EXPECT_GE(tree->depth, 1);
        EXPECT_LE(tree->depth, LRBTREE_MAX_DEPTH);
        EXPECT_EQ(lrbtree_rr_get(tree, LRBTREE_RR_OFF_DEPTH), (uint64_t)tree->depth);
        EXPECT_EQ(lrbtree_rr_get(tree, LRBTREE_RR_OFF_ROOT_ID), tree->root_block->id);
        node(tree, tree->root_block, tree->depth, 0, ~0ull, true, w);
        if (::testing::Test::HasFailure()) {
            return 0;
        }
        EXPECT_EQ(lrbtree_rr_get(tree, LRBTREE_RR_OFF_LEAF_NODES), w.leaves);
        EXPECT_EQ(lrbtree_rr_get(tree, LRBTREE_RR_OFF_INDEX_NODES), w.indexes);
        EXPECT_EQ(lrbtree_rr_get(tree, LRBTREE_RR_OFF_LEAF_ENTRIES), w.leaf_entries);
        EXPECT_EQ(lrbtree_rr_get(tree, LRBTREE_RR_OFF_INDEX_ENTRIES), w.index_entries);
        EXPECT_EQ(lrbtree_rr_get(tree, LRBTREE_RR_OFF_MAPPED), w.mapped);
        if (w.leaves > 1) {
            EXPECT_EQ(w.empty_leaves, 0u) << "an empty leaf beside others";
        }
        return w.leaves + w.indexes;
    }

    // Writes every block's page out, drops all blocks of the log, and loads them back under the same
    // ids: what a checkpoint and the next attach's scan do.
    void reload_blocks() {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> saved;
        for (mblk* b = log_.mblk_first; b != nullptr; b = b->list_next) {
            const uint8_t* p = (const uint8_t*)b->page;
            saved.push_back({b->id, std::vector<uint8_t>(p, p + LRBTREE_PAGE_BYTES)});
        }
        mblk_drop_all(&log_);
        for (auto& s : saved) {
            mblk* b = nullptr;
            ASSERT_EQ(mblk_get(&b, &log_, s.first, MBLK_GET_NEW), 0);
            memcpy(b->page, s.second.data(), LRBTREE_PAGE_BYTES);
            mblk_unref(b);
        }
    }

    std::vector<Invalidation> calls_;
    int invalidate_result_ = 0;
    int fail_call_ = -1;  // when set, only this call (0-based) fails, with -5

private:
    struct Walk {
        uint64_t leaves = 0, indexes = 0, leaf_entries = 0, index_entries = 0, mapped = 0, empty_leaves = 0;
        bool have_end = false;
        uint64_t last_end = 0;
    };

    void collect(lrbtree* tree, mblk* b, int level, std::vector<lrbtree_run>& out) {
        uint8_t* page = lrbtree_block_page(b);
        uint32_t count = lrbtree_node_count(page);
        for (uint32_t i = 0; i < count; i++) {
            if (level == 0) {
                lrbtree_run r;
                lrbtree_run_decode(tree, lrbtree_entry(&tree->leaf_format, page, i), &r);
                out.push_back(r);
            } else {
                collect(tree, lrbtree_index_child(tree, page, i), level - 1, out);
            }
        }
    }

    // Keys of the subtree lie in [low, high) (high ~0 = none); the leftmost subtree has no real low.
    void node(lrbtree* tree, mblk* b, int level, uint64_t low, uint64_t high, bool leftmost, Walk& w) {
        ASSERT_NE(b, nullptr);
        ASSERT_GE(b->refs, 1);
        uint8_t* page = lrbtree_block_page(b);
        ASSERT_EQ((int)lrbtree_node_level(page), level);
        ASSERT_EQ(lrbtree_node_id(page), b->id);
        ASSERT_GT(b->id, tree->first_id);
        ASSERT_LT(b->id, tree->last_id);
        const lrbtree_node_format* f = level == 0 ? &tree->leaf_format : &tree->index_format;
        ASSERT_EQ(page[LRBTREE_NODE_OFF_KIND], level == 0 ? tree->leaf_kind : tree->index_kind);
        uint32_t count = lrbtree_node_count(page);
        ASSERT_LE(count, f->fanout);
        ASSERT_LT(lrbtree_node_first(page), f->fanout);
        if (level == 0) {
            w.leaves++;
            w.leaf_entries += count;
            if (count == 0) w.empty_leaves++;
            for (uint32_t i = 0; i < count; i++) {
                lrbtree_run r;
                lrbtree_run_decode(tree, lrbtree_entry(f, page, i), &r);
                ASSERT_GE(r.length, 1);
                ASSERT_LE(r.length, LRBTREE_RUN_MAX);
                ASSERT_LT(r.gpkt, LRBTREE_GPKT_LIMIT);
                if (w.have_end) {
                    ASSERT_GE(r.start, w.last_end) << "runs overlap or are out of order";
                }
                if (!leftmost) {
                    ASSERT_GE(r.start, low) << "run below its separator";
                }
                if (high != ~0ull) {
                    ASSERT_LT(r.start, high) << "run at or past the next separator";
                }
                w.have_end = true;
                w.last_end = r.start + r.length;
                w.mapped += r.length;
            }
            return;
        }
        w.indexes++;
        w.index_entries += count;
        ASSERT_GT(count, 0u) << "empty index node";
        for (uint32_t i = 0; i < count; i++) {
            uint64_t key = lrbtree_index_key(tree, page, i);
            uint64_t next = i + 1 < count ? lrbtree_index_key(tree, page, i + 1) : high;
            if (i > 0) {
                ASSERT_GT(key, lrbtree_index_key(tree, page, i - 1));
            }
            mblk* child = lrbtree_index_child(tree, page, i);
            node(tree, child, level - 1, i == 0 ? low : key, next, leftmost && i == 0, w);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
};

}  // namespace rig
