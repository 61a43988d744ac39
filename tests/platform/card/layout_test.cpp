// Page layout with ECC chunks: raw chunks interleaved over the data pads, parity as their XOR, a dead
// pad rebuilt from parity, flips of the other pads propagating into the rebuilt pad, thresholds that
// make flips vanish inside their window.
#include "media_rig.h"

using namespace mediatest;
using nrvcard::Fault;
using nrvcard::FaultKind;

namespace {

constexpr uint32_t kRaw = 576, kChunk = 512;

class LayoutTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        w(0x41C, 4);
        w(0x420, 0);   // every corrected chunk posts its record
        erase(2, 4);
        run();
    }
    std::vector<uint8_t> put(unsigned chunks, uint8_t seed) {
        auto d = pattern(chunks * kChunk, seed);
        arm(2, row(4, 0), chunks * kRaw);
        media->program_input(d.data(), d.size());
        run();
        return d;
    }
    nrvcard::ReadSlot get(unsigned chunks, uint32_t pad_mask = kAllPads, uint32_t rebuild = kNone) {
        rig.posted.clear();
        read(2, row(4, 0), 0, chunks * kRaw, pad_mask, rebuild);
        return take_slot();
    }
    size_t records() const {
        size_t n = 0;
        for (const auto& r : rig.posted) n += !r.empty() && r[0] == 0x0F;
        return n;
    }
};

}  // namespace

TEST_F(LayoutTest, ParityPadIsTheXorOfTheDataPads) {
    put(4, 1);
    const auto* pg = page(2, row(4, 0));
    ASSERT_NE(pg, nullptr);
    for (uint32_t c = 0; c < 4 * kRaw / 7; c += 37) {
        uint8_t x = 0;
        for (unsigned p = 0; p < 7; ++p) x ^= pg->pads[p][c];
        EXPECT_EQ(pg->pads[7][c], x) << c;
    }
}

TEST_F(LayoutTest, DeadPadIsRebuiltFromParity) {
    // The pad dies after the program: its bytes are gone from every read until parity rebuilds them.
    const auto d = put(4, 2);
    rig.inject(FaultKind::dead_pad, 2, 3);
    auto s = get(4);
    EXPECT_NE(s.data, d);
    EXPECT_EQ(records(), 4u) << "every chunk lost pad 3's bytes: uncorrectable";
    s = get(4, kAllPads & ~0x8u, 3);
    EXPECT_EQ(s.data, d);
    EXPECT_EQ(records(), 0u);
    rig.faults.clear();

    // A flip on pad 5 reaches the rebuilt pad 3 too: each flip is two errors, still corrected.
    const auto clean_raw = s.raw;
    Fault f;
    f.kind = FaultKind::bit_flips;
    f.where.bank = 2;
    f.where.pad = 5;
    f.chunk = 0;
    f.count = 3;
    rig.faults.push_back(f);
    s = get(4, kAllPads & ~0x8u, 3);
    EXPECT_EQ(s.data, d);
    EXPECT_EQ(records(), 1u);
    unsigned bits[7] = {};
    for (size_t i = 0; i < clean_raw.size(); ++i) bits[i % 7] += __builtin_popcount(clean_raw[i] ^ s.raw[i]);
    EXPECT_EQ(bits[5], 3u);
    EXPECT_EQ(bits[3], 3u);
    EXPECT_EQ(bits[0] + bits[1] + bits[2] + bits[4] + bits[6], 0u);
}

TEST_F(LayoutTest, PadDeadAtProgramTimeTakesNothingAndParityStillCoversIt) {
    rig.inject(FaultKind::dead_pad, 2, 3);
    const auto d = put(4, 7);
    rig.faults.clear();
    const auto* pg = page(2, row(4, 0));
    ASSERT_NE(pg, nullptr);
    EXPECT_FALSE(pg->pads_programmed & 0x8);
    EXPECT_EQ(get(4, kAllPads & ~0x8u, 3).data, d);
    EXPECT_EQ(records(), 0u);
}

TEST_F(LayoutTest, ChunksStraddleThePlaneBoundaryOfATwoPlanePage) {
    rig.cfg.part.planes = 2;
    rig.cfg.part.dialect = 1;
    build();
    w(0x41C, 4);
    w(0x420, 0);
    const uint32_t half = 3 * kRaw / 2;   // 1.5 raw chunks per plane
    row_cycles(0, row(8, 0));
    row_cycles(0, row(9, 0));
    w(0x18C, kAllPads);
    w(kPadMask1, kAllPads);
    w(kBankCmd, word(0, 7));
    for (int p = 0; p < 2; ++p) {
        w(0x1548, half / 8 | ((half + 6) / 7 * kPads / 8) << 16);
        w(0x1580, kDataPads);
        w(0x1584, kParityPad);
    }
    w(kFlushLen0, (half + 6) / 7);
    w(0xD08, (half + 6) / 7);
    for (unsigned p = 0; p < 2; ++p) {
        for (unsigned i = 0; i < 3; ++i) w(0xDC0 + 12 * p + 4 * i, cycle(static_cast<uint8_t>(row(8 + p, 0) >> (8 * i))));
    }
    w(0xDBC, kAllPads);
    w(kFlushMask1, kAllPads);
    w(kFlushCmd, 0x07EFFFF0 | 6);
    w(kFlushReq, 55);
    const auto d = pattern(3 * kChunk, 9);
    media->program_input(d.data(), d.size());
    run();
    ASSERT_EQ(media->completed(0), 2u);
    for (int p = 0; p < 2; ++p) {
        w(0x1558, half / 8 | ((half + 6) / 7) << 16);
        w(0x1588, kDataPads);
        w(0x158C, 0);
    }
    w(kReadLen0, (half + 6) / 7);
    w(0x184, (half + 6) / 7);
    for (int i = 0; i < 2; ++i) {
        for (uint32_t rw : {row(8, 0), row(9, 0)}) {
            w(bank_addr(0), cycle(0)), w(bank_addr(0), cycle(0));
            row_cycles(0, rw);
        }
    }
    rig.posted.clear();
    w(kBankCmd, word(0, 5, false));
    const auto s = take_slot();
    EXPECT_EQ(s.data, d);
    EXPECT_EQ(records(), 0u);

    // Op 8 with column cycles only reads the plane read last (plane 1) with that plane's pad mask.
    w(0x1558, half / 8 | ((half + 6) / 7) << 16);
    w(0x1588, kDataPads);
    w(0x158C, 0);
    w(bank_addr(0), cycle(0)), w(bank_addr(0), cycle(0));
    w(0x18C, kAllPads);
    w(kPadMask1, kAllPads & ~0x1u);
    w(kBankCmd, word(0, 8, false));
    const auto open = take_slot();
    ASSERT_EQ(open.raw.size(), half);
    size_t wrong = 0;
    for (uint32_t i = 0; i < half; ++i) wrong += open.raw[i] != (i % 7 == 0 ? 0xFF : s.raw[half + i]);
    EXPECT_EQ(wrong, 0u) << "plane 1's bytes, its pad 0 masked out by cmd_pad_mask1";
    expect_clean();

    // The same page read plane by plane (op 9, a command per plane): the layouts, seeds and chunk tags
    // before the first command describe the whole read, and the chunk across the plane boundary is
    // checked once both halves are in: its two flips are corrected and reported under its tag.
    auto plane_read = [&](uint32_t rw, bool layouts) {
        for (int p = 0; layouts && p < 2; ++p) {
            w(0x1558, half / 8 | ((half + 6) / 7) << 16);
            w(0x1588, kDataPads);
            w(0x158C, 0);
        }
        w(kReadLen0, (half + 6) / 7);
        w(bank_addr(0), cycle(0)), w(bank_addr(0), cycle(0));
        row_cycles(0, rw);
        w(0x18C, kAllPads);
        w(kPadMask1, kAllPads);
        w(kBankCmd, word(0, 9, false));
    };
    Fault flips;
    flips.kind = FaultKind::bit_flips;
    flips.where.bank = 0;
    flips.count = 2;
    flips.chunk = 1;
    rig.faults.push_back(flips);
    rig.posted.clear();
    plane_read(row(8, 0), true);
    run();
    ASSERT_NE(media->head_read_slot(), nullptr);
    EXPECT_FALSE(media->head_read_slot()->filled) << "half a stream";
    plane_read(row(9, 0), false);
    const auto stream = take_slot();
    EXPECT_EQ(stream.data, d);
    EXPECT_EQ(stream.first_chunk_tag, 5u) << "after the 3 chunks of op 5 and the 1 of op 8";
    ASSERT_EQ(records(), 1u);
    EXPECT_EQ(rig.posted[0][1], stream.first_chunk_tag + 1) << "the straddling chunk";
    expect_clean();

    // A command between the two halves ends the stream: the checker names the missing half, and the read
    // is plane 0's bytes alone (its whole chunk, then what it has of the straddling one).
    plane_read(row(8, 0), true);
    w(kPadMask1, 0xFFFFFFFF);
    w(kBankCmd, barrier_word(0));
    const auto alone = take_slot();
    EXPECT_TRUE(rig.has("read.plane_missing"));
    EXPECT_EQ(alone.data, std::vector<uint8_t>(d.begin(), d.begin() + kChunk + (half - kRaw)));
}

TEST_F(LayoutTest, FlipsVanishInsideTheThresholdWindow) {
    const auto d = put(2, 3);
    Fault f;
    f.kind = FaultKind::threshold_window;
    f.where.bank = 2;
    f.where.pad = 1;
    f.count = 50;   // beyond t: uncorrectable outside the window
    f.window_lo = 0x10;
    f.window_hi = 0x20;
    f.sticky = true;
    rig.faults.push_back(f);
    auto apply = [&](uint8_t th) {
        w(0x1824, uint32_t(th) << 8);   // pads 0-3: pad 1 in byte 1
        w(0x1828, 0);
        w(0x1820, 2);
        w(kBankCmd, word(2, 13, false));
        run();
    };
    for (auto [th, clean] : {std::pair<uint8_t, bool>{0x00, false}, {0x10, true}, {0x18, true}, {0x21, false}}) {
        SCOPED_TRACE(int(th));
        apply(th);
        const auto s = get(2);
        EXPECT_EQ(s.data == d, clean);
        EXPECT_EQ(records(), clean ? 0u : 2u);
    }
}

TEST_F(LayoutTest, SeededErrorsGrowWithWearReadsAndAge) {
    auto chunks_with_flips = [&] {
        get(2);
        return records();
    };
    auto rber = [&](uint32_t per_erase, uint32_t per_kread, uint32_t per_day) {
        rig.faults.clear();
        Fault f;
        f.kind = FaultKind::seeded_rber;
        f.where.bank = 2;
        f.per_erase_milli = per_erase;
        f.per_kread_milli = per_kread;
        f.per_day_milli = per_day;
        f.sticky = true;
        rig.faults.push_back(f);
    };
    put(2, 4);
    rber(0, 2000, 0);   // two more flips per chunk every 1000 reads
    EXPECT_EQ(chunks_with_flips(), 0u) << "a fresh page reads clean";
    for (int i = 0; i < 1000; ++i) {
        read(2, row(4, 0), 0, 2 * kRaw);
        take_slot();
    }
    EXPECT_EQ(chunks_with_flips(), 2u);

    rber(0, 0, 3000);   // three flips per chunk and day since the program
    EXPECT_EQ(chunks_with_flips(), 0u);
    rig.clock += 864000000000ull;
    EXPECT_EQ(chunks_with_flips(), 2u);

    rber(1000, 0, 0);   // one flip per chunk and erase of the block (erased once so far)
    EXPECT_EQ(chunks_with_flips(), 2u);
    rig.faults.clear();
    rig.posted.clear();
    EXPECT_EQ(chunks_with_flips(), 0u) << "the flips live in the overlays, never in the array";
}
