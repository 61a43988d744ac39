// The EB index writer: its entries pushed into a chunk buffer, and, through the engine and the card, an
// EB filled to its end whose footer and chunks are read back and decoded from their on-flash format.
#include <gtest/gtest.h>

#include <map>

#include "chan_rig.h"

namespace {

using engine_rig::Buffer;

// Tests the index that lists which packet lies where in an EB, by decoding its bytes independently
// of the writer. Entries pushes runs into a bare chunk buffer and decodes them. Index writes real
// packets through the engine, notes their offsets in written_, closes the EB and follows the
// footer to the chunks on the card. Both use decode_entries(), which turns a chunk into a Listing.
// Numbers on flash are little-endian, so the bytes are put together from the highest down.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[off + (size_t)i];
    return v;
}
// Reads eight bytes and keeps the lower four, so off + 8 has to lie inside the buffer.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) { return (uint32_t)u64_at(b, off) & 0xFFFFFFFFu; }
uint32_t u16_at(const std::vector<uint8_t>& b, size_t off) { return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8; }

// What a reader makes of a chunk's entries: EB offset -> (opcode, LBA) of every packet listed.
using Listing = std::map<uint32_t, std::pair<uint8_t, uint64_t>>;
// Entries of 8 bytes follow a 40-byte header. A top byte of 0x8C marks a new position:
// 0x8C000003000003E8 says 3 packets at offset 1000, and the next entry gives opcode and LBA. A top
// byte below 0x80 is a run of top + 1 user packets, so 0x7F means 128. The position restarts at 0
// in each chunk, so a chunk starting elsewhere needs a marker first.
void decode_entries(const std::vector<uint8_t>& chunk, uint32_t packet_bytes, Listing& out) {
    const uint32_t count = u32_at(chunk, 12);
    uint32_t expected = 0, marked = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = u64_at(chunk, 40 + 8 * i);
        const uint8_t top = (uint8_t)(e >> 56);
        const uint64_t lba = e & 0x00FFFFFFFFFFFFFFull;
        if (top == 0x8C) {
            marked = (uint32_t)(e >> 32) & 0xFFFF;
            expected = (uint32_t)e;
            continue;
        }
        const uint32_t n = top < 0x80 ? top + 1u : (marked ? marked : 1u);
        const uint8_t opcode = top < 0x80 ? 0x90 : top;
        for (uint32_t k = 0; k < n; ++k) out[expected + k * packet_bytes] = {opcode, lba + k};
        expected += n * packet_bytes;
        marked = 0;
    }
}

// ---- Entries ----

class Entries : public ::testing::Test {
protected:
    void SetUp() override {
        ch_.log_packet_bytes = chan_rig::kPacket;
        ch_.log_payload = chan_rig::kPayload;
        chunk_.assign(4096, 0);
        // With the 40-byte header, 59 entries of 8 bytes fill 512 bytes. The entry count at byte
        // 12 starts as 0.
        chunk_[8] = 59;   // capacity
    }
    Listing listing() {
        Listing l;
        decode_entries(chunk_, chan_rig::kPacket, l);
        return l;
    }
    uint32_t count() const { return u32_at(chunk_, 12); }
    tessela_channel ch_{};
    std::vector<uint8_t> chunk_;
};

// A run holds at most 128 packets, as its length less one has to stay below 0x80; 129 need a
// marker with a 16-bit count. Each push starts where the one before ended, for example 1000 + (3 +
// 1 + 128) * p, so only the first one is out of place.
TEST_F(Entries, EachShapeOfRunTakesItsEntries) {
    const uint32_t p = chan_rig::kPacket;
    const struct {
        const char* name;
        uint32_t offset;
        uint8_t opcode;
        uint32_t packets;
        uint32_t entries;     // added
    } pushes[] = {
        {"away from the expected offset: marker and packet", 1000, 0x90, 3, 2},
        {"a single packet at the expected offset", 1000 + 3 * p, 0x91, 1, 1},
        {"a run of user packets", 1000 + 4 * p, 0x90, 128, 1},
        {"129 user packets: marker and packet, not a run", 1000 + 132 * p, 0x90, 129, 2},
        {"several system packets: marker and packet", 1000 + 261 * p, 0xA0, 2, 2},
        {"no packets: nothing", 1000 + 263 * p, 0x90, 0, 0},
        {"the next packet is still where it was expected", 1000 + 263 * p, 0x91, 1, 1},
    };
    uint64_t lba = 500;
    for (const auto& push : pushes) {
        SCOPED_TRACE(push.name);
        const uint32_t before = count();
        EXPECT_EQ(tessela_index_push(&ch_, chunk_.data(), push.offset, push.opcode, lba, push.packets), push.packets * p);
        EXPECT_EQ(count() - before, push.entries);
        lba += push.packets;
    }
    const Listing l = listing();
    EXPECT_EQ(l.size(), 3u + 1 + 128 + 129 + 2 + 1);
    // The map is ordered by offset, so LBAs rising by one from 500 prove that no packet is lost,
    // doubled or misplaced.
    uint64_t want = 500;
    uint32_t at = 1000;
    for (const auto& [offset, entry] : l) {
        EXPECT_EQ(offset, at);
        EXPECT_EQ(entry.second, want++) << offset;
        at += p;
    }
}

// The cases probe range edges: 0xFFFFFFFFFDFFFF is still listed and the next LBA is not. A user
// opcode is left out even inside a range, whereas the mode for all takes any packet.
TEST_F(Entries, SystemPacketsOfIndexModeTwoAreTheirRanges) {
    ch_.index_mode = EB_INDEX_MODE_SYSTEM;
    const struct {
        uint8_t opcode;
        uint64_t lba;
        bool listed;
    } cases[] = {
        {0xA0, 0xFFFFFFFFFC0000ull, true},  {0xA3, 0xFFFFFFFFFDFFFFull, true},   {0xA0, 0xFFFFFFFFFE0000ull, false},
        {0xA0, 0xFFFFFFFFFF79D0ull, true},  {0xA0, 0xFFFFFFFFFF7A00ull, false},  {0xA0, 0xFFFFFFFAF5C000ull, true},
        {0xA0, 0xFFFFFFFAF60000ull, false}, {0x90, 0xFFFFFFFFFC0000ull, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tessela_index_system_packet(&ch_, c.opcode, c.lba), c.listed) << std::hex << c.lba;
    }
    ch_.index_mode = EB_INDEX_MODE_ALL;
    EXPECT_TRUE(tessela_index_system_packet(&ch_, 0x90, 7));
}

// ---- Through the engine and the card ----

class Index : public ChanTest {
protected:
    void TearDown() override {
        // The buffers go before the base class takes down the rig they were made in.
        buffers_.clear();
        ChanTest::TearDown();
    }
    // n packets from lba, their offsets noted; the requests are submitted in batches.
    void append(uint32_t n, uint32_t times) {
        std::vector<tessela_request*> batch;
        for (uint32_t i = 0; i < times; ++i) {
            buffers_.push_back(std::make_unique<Buffer>(n * chan_rig::kPayload));
            batch.push_back(packets(*buffers_.back(), lba_));
            lba_ += n;
        }
        for (tessela_request* rq : batch) tessela_submit_request(rq);
        for (tessela_request* rq : batch) {
            // The offset is read only after completion and before forget() gives up the request.
            // The whole batch is submitted before the first wait, so requests can overlap.
            ASSERT_EQ(wait(rq), 0);
            for (uint32_t k = 0; k < rq->size / chan_rig::kPayload; ++k) {
                // Packets that went to another EB are not noted, since only the index of EB 2 is
                // decoded.
                if (rq->leb == 2) written_[rq->offset + k * chan_rig::kPacket] = rq->log_header + k;
            }
            forget(rq);
        }
    }
    std::vector<uint8_t> read_chunk(uint32_t offset, uint32_t packets) {
        Buffer into(packets * chan_rig::kPayload);
        // The card checks every packet's header against the chunk's opcode and LBAs.
        tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_PACKETS, into);
        rq->leb = 2;
        rq->offset = offset;
        rq->header_opcode = EB_CHUNK_OPCODE;
        rq->log_header = EB_CHUNK_LBA;
        EXPECT_EQ(run(rq), 0) << offset;
        std::vector<uint8_t> bytes = into.bytes();
        forget(rq);
        return bytes;
    }

    uint64_t lba_ = 0x10000;
    std::map<uint32_t, uint64_t> written_;
    std::vector<std::unique_ptr<Buffer>> buffers_;
};

TEST_F(Index, AFullEbsFooterAndChunksListEveryPacketItHolds) {
    open_log(2, {3});
    // Single packets fill chunks fastest: more than 32 of them, so the footer's slots wrap.
    for (int i = 0; i < 40; ++i) append(1, 50);
    while (room() >= 1001 * chan_rig::kPacket + index_room()) append(1000, 1);
    while (room() >= chan_rig::kPacket + index_room()) append(1, 1);
    // Closing the EB writes the open chunk and the footer at the index offset.
    uint16_t eb = 0;
    ASSERT_EQ(tessela_sync_advance_append_point(ch, &chan_rig::kFormat, 2, &eb), 0);
    ASSERT_EQ(eb, 3u);

    const uint32_t index_offset = nrv_eb_index_offset(ch, 2);
    Buffer block(chan_rig::kIndexArea);
    ASSERT_EQ(read_raw(2, index_offset, block), 0);
    const std::vector<uint8_t> footer = block.bytes();
    EXPECT_EQ(footer[0], 0x85);
    EXPECT_EQ(footer[1], 0xFF);
    EXPECT_EQ(u16_at(footer, 2), 0xFFFFu);
    EXPECT_EQ(u32_at(footer, 4), 0xFAF60000u + 2);
    EXPECT_EQ(u32_at(footer, 12), 0u) << "complete";
    const uint32_t chunks = u16_at(footer, 18), per_chunk = u16_at(footer, 20);
    // More chunks than the 32 slots, so that some slots have been overwritten and the older chunks
    // must be found through newer ones.
    EXPECT_GT(chunks, 33u);
    EXPECT_EQ(per_chunk, tessela_index_chunk_packets(ch));
    EXPECT_EQ(u16_at(footer, 22), 32u);
    EXPECT_EQ(ch->eb_info_table[2].indexed_packets, chunks * per_chunk);

    // The newest 32 chunks by their slots, the older ones through the slot each of those overwrote.
    Listing listed;
    std::vector<std::pair<uint32_t, uint32_t>> todo;   // (offset, packets) of chunks to read
    std::vector<bool> seen(chunks, false);
    // A slot holds the sequence number in 2 bytes, the packet count in 2 and the chunk's offset in
    // 4.
    for (uint32_t s = 0; s < 32; ++s) {
        const size_t at = 24 + 8 * s;
        todo.push_back({u32_at(footer, at + 4), u16_at(footer, at + 2)});
    }
    // Each chunk with a sequence of 32 or more adds the chunk it displaced: 35 took slot 3 and
    // leads to 3. The list runs empty once the chains reach sequences below 32.
    while (!todo.empty()) {
        const auto [offset, packets] = todo.back();
        todo.pop_back();
        const std::vector<uint8_t> chunk = read_chunk(offset, packets);
        ASSERT_EQ(chunk[0], 1);
        ASSERT_EQ(chunk[1], 1);
        EXPECT_EQ(u16_at(chunk, 2), 2u);
        EXPECT_EQ(u32_at(chunk, 16), chan_rig::kPacket);
        EXPECT_EQ(u16_at(chunk, 34), 8u);
        const uint32_t sequence = u16_at(chunk, 32);
        ASSERT_LT(sequence, chunks);
        EXPECT_FALSE(seen[sequence]) << sequence;
        seen[sequence] = true;
        // A chunk is still in its slot unless one 32 later exists. With 40 chunks, 5 was replaced
        // by 37, but 8 must be found in slot 8.
        EXPECT_EQ(u16_at(footer, 24 + 8 * (sequence % 32)) == sequence || sequence + 32 < chunks, true);
        decode_entries(chunk, chan_rig::kPacket, listed);
        // The slot this chunk took over, as it was when the chunk began.
        if (sequence >= 32) {
            EXPECT_EQ(u16_at(chunk, 24), sequence - 32);
            todo.push_back({u32_at(chunk, 28), u16_at(chunk, 26)});
        }
    }
    for (uint32_t s = 0; s < chunks; ++s) EXPECT_TRUE(seen[s]) << s;
    ASSERT_FALSE(written_.empty());
    for (const auto& [offset, lba] : written_) {
        auto it = listed.find(offset);
        ASSERT_NE(it, listed.end()) << offset;
        EXPECT_EQ(it->second.first, chan_rig::kUserOpcode);
        EXPECT_EQ(it->second.second, lba) << offset;
    }
    // The loop shows that each written packet is listed; equal sizes show that nothing else is,
    // such as the index chunks themselves.
    EXPECT_EQ(listed.size(), written_.size());
}

TEST_F(Index, ModeTwoListsValidityPagesButNotUserPacketsAndAnEarlyCloseWritesNoFooter) {
    // Set before the log opens, so the mode holds from the first packet on.
    ch->index_mode = EB_INDEX_MODE_SYSTEM;
    open_log(2, {3});
    Buffer user(4 * 512), vbm(2 * 512);
    ASSERT_EQ(run(packets(user, 100)), 0);
    tessela_request* v = packets(vbm, EB_INDEX_VBM_LBA + 5);
    v->header_opcode = 0xA1;
    ASSERT_EQ(run(v), 0);
    ASSERT_GE(ch->index_chunk_slot, 0);
    // The chunk is still open and not yet on the card, so its entries are read from the pool
    // buffer; a negative slot would mean that none is held.
    const uint8_t* open = (const uint8_t*)ch->ioc_pools[IOC_POOL_CHUNKS]->buffers[ch->index_chunk_slot].buffer;
    Listing l;
    decode_entries(std::vector<uint8_t>(open, open + 4096), chan_rig::kPacket, l);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l.begin()->first, v->offset);
    EXPECT_EQ(l.begin()->second.first, 0xA1);
    EXPECT_EQ(l.begin()->second.second, EB_INDEX_VBM_LBA + 5);

    uint16_t eb = 0;
    ASSERT_EQ(tessela_sync_advance_append_point(ch, &chan_rig::kFormat, 2, &eb), 0);
    Buffer block(chan_rig::kIndexArea);
    ASSERT_EQ(read_raw(2, nrv_eb_index_offset(ch, 2), block), 0);
    EXPECT_EQ(block.bytes(), std::vector<uint8_t>(chan_rig::kIndexArea, 0xFF)) << "still erased";
    // Buffer 0 belongs to EB 3, now open; the footer buffer of EB 2 must be back in the pool
    // although it was not written.
    for (uint32_t i = 0; i < ch->ioc_pools[IOC_POOL_FOOTERS]->buffer_count; ++i) {
        EXPECT_EQ(ch->ioc_pools[IOC_POOL_FOOTERS]->buffers[i].in_use & IOC_BUFFER_TAKEN, i == 0 ? 1u : 0u)
            << "only the new EB's footer is held";
    }
}

}  // namespace
