// The EB index reader against what the channel's index writer left in EBs filled through the data
// path: the index-driven scan lists exactly what the packet scan finds, over more than 32 chunks; a
// damaged footer or chunk (a table) leaves the EB to the packet scan with the same result; and the
// entries' bounds, cuts and atomic-write holes on a hand-made index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "nrvplat/services.h"
#include "recovery_rig.h"
#include "store/rebuild_map.h"

namespace {

size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture()) n += l.text.find(text) != std::string::npos;
    return n;
}

class IndexReaderTest : public RecoveryRigTest {
protected:
    // A log formatted with fast rescan: its EBs carry an index of every packet.
    IndexReaderTest() { fast_rescan_ = 1; }
    // The index-driven scan of one EB alone.
    int index_scan_eb(uint16_t eb, PacketMap* out, nrv_eb_index_state** keep = nullptr) {
        knrv_state_init(&log.state, NRV_LOG_SCANNING);
        Scan s(&log);
        nrv_eb_index_state* state = nullptr;
        const int rc = nrv_index_scan_eb(&s.scan, eb, &state, false);
        if (out) *out = s.seen.packets;
        if (keep) *keep = state;
        else nrv_index_state_free(state);
        return rc;
    }
    // The index-driven scan along the chain from eb to its end.
    PacketMap index_scan(uint16_t eb, int expect = 0) {
        knrv_state_init(&log.state, NRV_LOG_SCANNING);
        Scan s(&log);
        EXPECT_EQ(nrv_index_scan(&s.scan, eb, nv_addr_make(NRV_EB_NONE, 0), false), expect);
        return s.seen.packets;
    }
    // The data bytes of a whole EB, read page by page from each page's start, and the EB programmed
    // again from them after an erase.
    std::vector<uint8_t> raw(uint16_t eb) {
        std::vector<uint8_t> v(tessela_leb_size(ch, eb));
        const uint32_t span = 64 * page;
        engine_rig::Buffer b(span);
        for (uint32_t at = 0; at < v.size(); at += span) {
            const uint32_t n = (uint32_t)std::min<size_t>(span, v.size() - at);
            EXPECT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(eb, at), b.data(), n, 0), 0);
            std::memcpy(v.data() + at, b.data(), n);
        }
        return v;
    }
    void rewrite(uint16_t eb, const std::vector<uint8_t>& image) {
        uint8_t mask[60];
        ASSERT_EQ(tessela_sync_erase(ch, eb, mask, 0), 0);
        const uint32_t span = 64 * page;
        engine_rig::Buffer b(span);
        for (uint32_t at = 0; at < image.size(); at += span) {
            const uint32_t n = (uint32_t)std::min<size_t>(span, image.size() - at);
            std::memcpy(b.data(), image.data() + at, n);
            ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(eb, at), b.data(), n), 0);
        }
    }
    uint32_t footer_at(uint16_t eb) { return nrv_eb_index_offset(ch, eb); }
};

TEST_F(IndexReaderTest, TheIndexListsWhatThePacketScanFindsOverMoreThan32Chunks) {
    open();
    // Single packets fill chunks fastest (more than 32 in the first EB); runs and long appends after.
    const uint16_t first = fill(1, 50);
    append(300, 4);
    append(7, 20);
    const uint16_t second = fill(129, 4);
    append(2048 / 8, 3);
    ASSERT_NE(first, second);
    ASSERT_EQ(chain_list().size(), 3u);

    for (uint16_t eb : {first, second}) {
        SCOPED_TRACE(eb);
        PacketMap by_index, by_packets = packet_scan(eb);
        nrv_eb_index_state* state = nullptr;
        EXPECT_EQ(index_scan_eb(eb, &by_index, &state), 0);
        ASSERT_NE(state, nullptr);
        if (eb == first) {
            EXPECT_GT(state->index.chunk_count, 33u);
        }
        for (uint32_t i = 0; i < state->index.chunk_count; ++i) EXPECT_EQ(state->buffers[i].header.sequence, i);
        EXPECT_LE(state->links_followed, state->index.chunk_count);
        EXPECT_EQ(tessela_eb_info(ch, eb)->indexed_packets,
                  (uint32_t)state->index.chunk_count * state->index.packets_per_chunk);
        nrv_index_state_free(state);
        EXPECT_FALSE(by_packets.empty());
        EXPECT_EQ(by_index, by_packets);
    }
    // With a rebuild map in use, a closed EB's user runs go to it, not to the replay.
    ASSERT_EQ(nrv_rmap_create(&log, lba_ + 1, &log.rmap), 0);
    PacketMap none;
    EXPECT_EQ(index_scan_eb(first, &none), 0);
    EXPECT_TRUE(none.empty());
    for (const auto& [at, e] : packet_scan(first)) {
        EXPECT_EQ(*(uint32_t*)nrv_radix_elem(&log.rmap->radix, e.second),
                  nrv_gpkt_make(&log, first, (nv_addr_offset(at) - H) / P));
    }
    nrv_rmap_destroy(log.rmap);
    log.rmap = nullptr;
    ASSERT_EQ(nrv_rsort_create(&log, nullptr, 100000, &log.rsort), 0);
    EXPECT_EQ(index_scan_eb(second, &none), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_GT(log.rsort->count, 0u);
    EXPECT_GE(log.rsort->grown, log.rsort->count + 2);
    nrv_rsort_destroy(log.rsort);
    log.rsort = nullptr;
    // The append EB has no footer: the chain's scan reads it packet by packet.
    PacketMap all = index_scan(first);
    PacketMap expect = packet_scan(first);
    for (uint16_t eb : {second, log.append_eb}) {
        PacketMap m = packet_scan(eb);
        expect.insert(m.begin(), m.end());
    }
    EXPECT_EQ(all, expect);
    EXPECT_EQ(all.size(), lba_ - 0x1000);
}

// Each damage leaves the EB to the packet scan (the index is refused before anything it says sizes a
// read, follows a link or reaches the map), and the chain's scan goes on past it.
TEST_F(IndexReaderTest, ADamagedFooterOrChunkLeavesTheEbToThePacketScan) {
    open();
    const uint16_t victim = fill(1, 50);
    const uint16_t next = fill(200, 2);
    append(5);
    const std::vector<uint8_t> image = raw(victim);
    const uint32_t fo = footer_at(victim);
    nrv_index_block block{};
    nrv_index_block_copy(&block, image.data() + fo);
    ASSERT_GT(block.chunk_count, 40u);
    const nrv_index_slot newest = block.slots[0];   // sequence 32 x k, k >= 1: its link leads further back
    ASSERT_GE(newest.sequence, 32u);
    ASSERT_EQ(newest.sequence % 32, 0u);
    // Chunk byte b of the chunk whose first packet is at o (one packet per chunk in this rig).
    auto chunk_byte = [&](std::vector<uint8_t>& v, uint32_t o, uint32_t b) -> uint8_t* { return &v[o + 8 + b]; };
    const PacketMap whole = packet_scan(next);

    using Edit = std::function<void(std::vector<uint8_t>&)>;
    const struct {
        const char* name;
        Edit edit;
        int expect;
    } cases[] = {
        {"footer opcode", [&](auto& v) { v[fo] = 0xFF; }, -2},
        {"footer LBA names another EB", [&](auto& v) { nrv_put32(&v[fo + 4], 0xFAF60000u + victim + 1); }, -2},
        {"footer LBA wrong above bit 48", [&](auto& v) { v[fo + 1] = 0xFE; }, -2},
        {"byte 8 set", [&](auto& v) { v[fo + 8] = 1; }, -2},
        {"u16 at 16 set", [&](auto& v) { v[fo + 16] = 1; }, -2},
        {"index incomplete", [&](auto& v) { v[fo + 12] |= 1; }, -2},
        {"slot count 33", [&](auto& v) { nrv_put16(&v[fo + 22], 33); }, -2},
        {"chunk count past the data area", [&](auto& v) { nrv_put16(&v[fo + 18], (uint16_t)((fo - H) / P + 1)); }, -2},
        {"packets per chunk past the chunk LBAs", [&](auto& v) { nrv_put16(&v[fo + 20], 0x401); }, -2},
        {"no packets per chunk", [&](auto& v) { nrv_put16(&v[fo + 20], 0); }, -2},
        {"no chunks",
         [&](auto& v) {
             nrv_put16(&v[fo + 18], 0);
             std::memset(&v[fo + 24], 0, 32 * 8);
         },
         -2},
        {"a slot beyond the chunk count", [&](auto& v) { nrv_put16(&v[fo + 24], block.chunk_count); }, -2},
        {"a slot with more packets than a chunk", [&](auto& v) { nrv_put16(&v[fo + 26], 2); }, -2},
        {"a slot at the index offset", [&](auto& v) { nrv_put32(&v[fo + 28], fo); }, -2},
        {"a slot naming one chunk twice", [&](auto& v) { std::memcpy(&v[fo + 32], &v[fo + 24], 8); }, -2},
        {"a link back to the chunk itself",
         [&](auto& v) {
             uint8_t* saved = chunk_byte(v, newest.offset, 24);
             nrv_put16(saved, newest.sequence);
             nrv_put16(saved + 2, newest.packets);
             nrv_put32(saved + 4, newest.offset);
         },
         -22},
        {"a chunk's entry count past its packets", [&](auto& v) { nrv_put32(chunk_byte(v, newest.offset, 12), 0xFFFF); }, -22},
        {"a chunk of another EB", [&](auto& v) { nrv_put16(chunk_byte(v, newest.offset, 2), (uint16_t)(victim + 1)); }, -22},
        {"a chunk's packet unreadable as a chunk", [&](auto& v) { v[newest.offset] = 0x90; }, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged = image;
        c.edit(damaged);
        rewrite(victim, damaged);
        if (HasFatalFailure()) return;
        EXPECT_EQ(index_scan_eb(victim, nullptr), c.expect);
        PacketMap by_packets = packet_scan(victim);
        EXPECT_FALSE(by_packets.empty());
        PacketMap all = index_scan(victim);
        PacketMap expect = by_packets;
        for (uint16_t eb : {next, log.append_eb}) {
            PacketMap m = packet_scan(eb);
            expect.insert(m.begin(), m.end());
        }
        EXPECT_EQ(all, expect);
    }
    rewrite(victim, image);
    PacketMap good;
    EXPECT_EQ(index_scan_eb(victim, &good), 0);
    EXPECT_EQ(good, packet_scan(victim));
    EXPECT_EQ(whole, packet_scan(next));
}

// A hand-made index: the shapes of entries, cuts at the index offset, entries before the data area,
// an atomic-write hole, and opcodes that do not belong in an index.
class IndexApplyTest : public RecoveryRigTest {
protected:
    void SetUp() override {
        RecoveryRigTest::SetUp();
        if (HasFatalFailure()) return;
        knrv_state_init(&log.state, NRV_LOG_SCANNING);
        state_.log = &log;
        state_.channel = ch;
        state_.eb = 5;
        state_.index_offset = H + 100 * P;
        state_.index.chunk_count = 1;
        ASSERT_EQ(nrv_index_state_reserve(&state_ptr_, 1, 4096), 0);
        state_.buffers = state_ptr_->buffers;
        state_.buffer_count = 1;
    }
    void TearDown() override {
        nrv_index_state_free(state_ptr_);
        RecoveryRigTest::TearDown();
    }
    void entries(std::initializer_list<uint64_t> list) {
        nrv_index_chunk_buffer* b = &state_.buffers[0];
        b->header.packet_bytes = P;
        b->header.count = (uint32_t)list.size();
        uint32_t i = 0;
        for (uint64_t e : list) nrv_put64(b->data + EB_CHUNK_HEADER_BYTES + 8 * i++, e);
    }
    static uint64_t marker(uint32_t count, uint32_t offset) { return 0x8Cull << 56 | (uint64_t)count << 32 | offset; }
    static uint64_t packet(uint8_t opcode, uint64_t lba) { return (uint64_t)opcode << 56 | lba; }
    static uint64_t run(uint32_t n, uint64_t lba) { return (uint64_t)(n - 1) << 56 | lba; }
    uint32_t at(uint32_t k) const { return H + k * P; }
    nv_addr addr(uint32_t k) const { return nv_addr_make(5, at(k)); }

    nrv_eb_index_state state_{};
    nrv_eb_index_state* state_ptr_ = nullptr;
};

TEST_F(IndexApplyTest, EntriesBecomeRunsCutAtTheIndexOffsetAndAroundAHole) {
    entries({marker(3, at(2)), packet(0x90, 1000),  // three packets from 1000 at packet 2
             packet(0x91, 2000),                    // one packet at 5
             run(4, 3000),                          // a run of four at 6
             marker(1, at(0) - P), packet(0x90, 4000),   // before the data area: not the EB's
             marker(8, at(96)), packet(0x90, 5000), // cut to the four before the index offset
             marker(2, at(100)), packet(0x90, 6000)});   // at the index offset: ignored
    {
        Scan s(&log);
        ASSERT_EQ(nrv_index_apply(&s.scan, ch, &state_), 0);
        using Run = std::tuple<nv_addr, uint8_t, uint64_t, uint32_t>;
        EXPECT_EQ(s.seen.runs, (std::vector<Run>{{addr(2), 0x90, 1000, 3},
                                                 {addr(5), 0x91, 2000, 1},
                                                 {addr(6), 0x90, 3000, 4},
                                                 {addr(96), 0x90, 5000, 4}}));
    }
    // Packets 3..7 are a hole: the run of three keeps packet 2, the run of four keeps packets 8 and 9.
    table_[5].atomic_hole = nrv_atomic_hole{at(3), at(8), 3, 8};
    entries({marker(3, at(2)), packet(0x90, 1000), marker(4, at(6)), packet(0x90, 3000), marker(2, at(4)),
             packet(0x90, 7000)});
    {
        Scan s(&log);
        ASSERT_EQ(nrv_index_apply(&s.scan, ch, &state_), 0);
        using Run = std::tuple<nv_addr, uint8_t, uint64_t, uint32_t>;
        EXPECT_EQ(s.seen.runs, (std::vector<Run>{{addr(2), 0x90, 1000, 1}, {addr(8), 0x90, 3002, 2}}));
    }
    table_[5].atomic_hole = {};
    // An opcode that has no place in an index fails the scan.
    nrvplat::clear_debug_capture();
    entries({marker(1, at(0)), packet(0xC5, 1)});
    Scan s(&log);
    EXPECT_EQ(nrv_index_apply(&s.scan, ch, &state_), -22);
    EXPECT_EQ(lines_with("vrc0: Found inappropriate opcode (c5) in index: 5+" + std::to_string(at(0))), 1u);
}

}  // namespace
