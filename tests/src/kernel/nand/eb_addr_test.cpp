// Erase-block address arithmetic, swept over small geometries against a reference page layout: offset
// and position round trips, raw and data offsets, advances, the pad of every raw byte, append addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nand/eb_addr.h"
#include "nand/lebmap_row.h"
#include "nrv-port/knrv_globals.h"

namespace {

// Compares the address functions of a LEB, from data offset to page position to pad and back, with
// a slow byte-by-byte model. TestChannel builds a channel in memory, shape() gives the EBs of the
// sweep their deviations, and sweep() checks the results against Layout and ref_pad(), which work
// from the same map rows as the functions themselves. The later tests set up rows by hand to fix
// columns, error codes, failure counts and the step to the next LEB. Results such as -22 are
// negated errno values.
struct Geo {
    uint32_t banks, planes, total, parity;
};

// A channel with its EB info table and a LEB map of `ebs` rows, all pads good.
struct TestChannel {
    std::unique_ptr<tessela_channel> ch{new tessela_channel{}};
    std::vector<eb_info> info;
    void* map_storage = nullptr;

    // The rows are derived last because they depend on the geometry and the EB count. With 2 banks
    // and 3 stripes a block has 6 pages, and last_wl_pages is one stripe of 2.
    TestChannel(const Geo& g, uint32_t ebs, uint32_t stripes = 3) : info(ebs) {
        tessela_geometry& geo = ch->geometry;
        geo.num_erase_blocks = ebs;
        geo.banks = g.banks;
        geo.planes = g.planes;
        geo.total_pads = g.total;
        geo.parity_pads = g.parity;
        geo.data_pads = g.total - g.parity;
        geo.block_num_pages = g.banks * stripes;
        geo.last_wl_pages = g.banks;
        // Small chunks keep the sweeps byte by byte.
        geo.ecc_chunk_size = 16;
        geo.ecc_chunk_size_raw = 20;
        geo.pad_raw_bytes = 36;
        geo.transfer_unit = 4;  // with two planes, chunks straddle the plane boundary of a split EB
        for (auto& e : info)
            for (auto& s : e.substituted_pad) s = EB_NO_SUBSTITUTED_PAD;
        ch->eb_info_table = info.data();
        // One zeroed block holds the map header with its rows directly behind it, so the size is
        // added up by hand and free() releases both.
        map_storage = calloc(1, sizeof(nrv_lebmap) + ebs * sizeof(lebmap_row));
        ch->lebmap = static_cast<nrv_lebmap*>(map_storage);
        ch->lebmap->eb_count = ebs;
        // Zero is a valid EB number, so the none value must be written; otherwise EB 0 could pass
        // for a copy and keep pages it should lose.
        ch->lebmap->copy[0].eb = LEBMAP_NO_COPY_EB;
        ch->lebmap->copy[1].eb = LEBMAP_NO_COPY_EB;
        lebmap_reset_rows(ch.get());
    }
    ~TestChannel() { free(map_storage); }
    tessela_channel* c() { return ch.get(); }
    lebmap_row* row(uint32_t eb) { return &ch->lebmap->rows[eb]; }
    // The mask changes first, then eb_reset_row() derives the data pads and byte counts from it.
    // Retired pads add up over several calls.
    void retire(uint32_t eb, uint32_t bank, uint32_t pads) {
        row(eb)->good_mask[bank] &= ~pads;
        eb_reset_row(c(), eb);
    }
};

// n counts down only on set bits, because && skips the decrement for clear ones: mask 0b1011 with
// n = 2 passes bits 0 and 1 and returns 3. The 99 is no bit number, so it matches no pad.
uint32_t nth_bit(uint32_t mask, uint32_t n) {
    for (uint32_t b = 0; b < 32; b++)
        if ((mask >> b & 1) && n-- == 0) return b;
    return 99;
}

// The page layout as the card stores it: pages in bank-interleaved order, each bank page with the
// row's sizes; raw bytes of a plane spread byte by byte over the bank's data pads.
struct Layout {
    std::vector<uint32_t> start, bytes, raw_start, raw;
    uint32_t pages = 0, size = 0, raw_size = 0;

    // Page sizes repeat by bank, so with 4 banks page 6 has the size of bank 2. A page without
    // data adds 0 and shares its start with the page after it.
    Layout(TestChannel& t, uint32_t eb, uint32_t pages_) : pages(pages_) {
        const lebmap_row* r = t.row(eb);
        uint32_t banks = t.ch->geometry.banks;
        for (uint32_t p = 0; p < pages; p++) {
            start.push_back(size);
            raw_start.push_back(raw_size);
            bytes.push_back(r->data_page_bytes[p % banks]);
            raw.push_back(r->raw_page_bytes[p % banks]);
            size += bytes.back();
            raw_size += raw.back();
        }
    }
    // First page holding data offset off.
    uint32_t page_of(uint32_t off) const {
        // An empty page cannot match, as its start is also its end; the offset goes to the next
        // page that has bytes.
        for (uint32_t p = 0; p < pages; p++)
            if (off >= start[p] && off < start[p] + bytes[p]) return p;
        return pages;
    }
};

// Positions count pads, then planes, then banks: with 8 pads and 2 planes, pad 5 of plane 1 in
// bank 1 is 5 + 8 + 16 = 29. A negative sub means no substitution. The bank needs at least one
// data pad, since the index is taken modulo their number.
int ref_pad(TestChannel& t, uint32_t eb, uint32_t page, uint32_t index, int sub) {
    const tessela_geometry& g = t.ch->geometry;
    const lebmap_row* r = t.row(eb);
    uint32_t bank = page % g.banks;
    uint32_t n = __builtin_popcount(r->data_mask[bank]);
    uint32_t first = r->plane_raw_bytes[bank][0];
    bool second = g.planes == 2 && index >= first;
    uint32_t pad = nth_bit(r->data_mask[bank], (second ? index - first : index) % n);
    if (sub >= 0 && pad == (uint32_t)sub && r->parity_pad[bank] != LEBMAP_NO_PARITY_PAD) pad = r->parity_pad[bank];
    return (int)(pad + (second ? g.total_pads : 0) + g.total_pads * g.planes * bank);
}

class EbAddrTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
    }
};

// EBs of the sweep: each one a case of the page layout.
enum : uint32_t {
    // The values index both the info table and the map rows; EB_COUNT sizes both and has to stay
    // last.
    EB_PLAIN,
    EB_REDUCED,
    EB_REDUCED_FULL_SIZE,
    EB_REDUCED_COPY,
    EB_RETIRED_PADS,
    EB_EMPTY_BANK,
    EB_PLANE_SPLIT,
    EB_OTHER_ID,
    EB_COUNT
};

void shape(TestChannel& t) {
    const tessela_geometry& g = t.ch->geometry;
    t.info[EB_REDUCED].flags |= EB_INFO_REDUCED;
    t.info[EB_REDUCED_FULL_SIZE].flags |= EB_INFO_REDUCED;
    t.row(EB_REDUCED_FULL_SIZE)->full_size = 1;
    t.info[EB_REDUCED_COPY].flags |= EB_INFO_REDUCED;
    t.row(EB_REDUCED_COPY)->status = LEBMAP_ROW_COPY;
    // Makes page sizes differ between banks: bank 0 loses pad 0, bank 1 pads 1, 4 and 5, bank 2
    // pad 2, bank 3 pads 0, 4 and 5.
    for (uint32_t b = 0; b < g.banks; b++) t.retire(EB_RETIRED_PADS, b, (1u << (b % 3)) | (b & 1 ? 0x30u : 0u));
    // With one bank this empties the whole EB, the size 0 case of sweep(); with two banks it makes
    // the last page an empty one.
    t.retire(EB_EMPTY_BANK, g.banks > 1 ? 1 : 0, 0xFFFFFFFFu);
    t.info[EB_PLANE_SPLIT].flags |= EB_INFO_PLANE_SPLIT;
    t.row(EB_PLANE_SPLIT)->header_id = 5;
    eb_reset_row(t.c(), EB_PLANE_SPLIT);
    t.row(EB_OTHER_ID)->header_id = 3;
    t.retire(EB_OTHER_ID, 0, 0x4);
}

// Of the three EBs flagged reduced, just this one loses pages: with 8 banks and 3 stripes it keeps
// 24 - 8 = 16.
uint32_t expected_pages(TestChannel& t, uint32_t eb) {
    const tessela_geometry& g = t.ch->geometry;
    return eb == EB_REDUCED ? g.block_num_pages - g.last_wl_pages : g.block_num_pages;
}

void sweep(TestChannel& t, uint32_t eb) {
    tessela_channel* ch = t.c();
    const tessela_geometry& g = ch->geometry;
    SCOPED_TRACE("eb " + std::to_string(eb));
    uint32_t pages = tessela_leb_pages(ch, eb);
    ASSERT_EQ(pages, expected_pages(t, eb));
    Layout ref(t, eb, pages);
    ASSERT_EQ(tessela_leb_size(ch, eb), ref.size);
    EXPECT_EQ(t.info[eb].leb_size, ref.size);  // cached

    for (uint32_t p = 0; p < pages; p++) {
        ASSERT_EQ(tessela_leb_page_offset(ch, eb, p), ref.start[p]) << "page " << p;
        ASSERT_EQ(tessela_leb_bank_page_bytes(ch, eb, p), ref.bytes[p]);
    }
    // Happens with one bank when that bank has lost its pads. No byte exists, so even offset 0 is
    // refused, and the checks below would have no data pad to work with.
    if (ref.size == 0) {
        tessela_leb_pos pos{};
        EXPECT_EQ(tessela_leb_offset_split(ch, tessela_leb_addr_make(eb, 0), &pos), -22);
        return;
    }

    // Data offsets: split, back, and advance from the start of the LEB.
    for (uint32_t off = 0; off < ref.size; off++) {
        tessela_leb_pos pos{};
        ASSERT_EQ(tessela_leb_offset_split(ch, tessela_leb_addr_make(eb, off), &pos), 0);
        uint32_t p = ref.page_of(off);
        ASSERT_EQ(pos.page, p) << "offset " << off;
        ASSERT_EQ(pos.offset, off - ref.start[p]);
        uint32_t page_bytes = 0;
        ASSERT_EQ(tessela_leb_pos_to_offset(ch, pos, &page_bytes), tessela_leb_addr_make(eb, off));
        ASSERT_EQ(page_bytes, ref.bytes[p]);

        tessela_leb_pos walked{(uint16_t)eb, 0, 0};
        ASSERT_EQ(tessela_leb_pos_advance(ch, &walked, off), 0);
        ASSERT_EQ(tessela_leb_pos_to_offset(ch, walked, nullptr), tessela_leb_addr_make(eb, off));
        // A walk does not rest on a page's end, where one byte would have two positions. Offset 0
        // is allowed separately for empty pages, whose size is also 0.
        ASSERT_TRUE(walked.offset == 0 || walked.offset < ref.bytes[walked.page]);
    }
    // To the end: -22 at the last boundary reached, unless an empty bank page still follows the last
    // data byte (the advance stops at an exact page end).
    tessela_leb_pos end{(uint16_t)eb, 0, 0};
    // With 2 banks and bank 1 empty, the data ends with page 4 of 6. Walking all bytes then
    // succeeds and stops on empty page 5, and one byte more fails.
    if (ref.bytes[pages - 1] > 0) {
        EXPECT_EQ(tessela_leb_pos_advance(ch, &end, ref.size), -22);
        EXPECT_EQ(end.page, pages);
    } else {
        EXPECT_EQ(tessela_leb_pos_advance(ch, &end, ref.size), 0);
        EXPECT_EQ(ref.bytes[end.page], 0u);
        EXPECT_EQ(tessela_leb_pos_advance(ch, &end, 1), -22);
    }
    EXPECT_EQ(end.offset, 0u);

    // Raw offsets of every page: to data offsets and by raw advances; the pad of every raw byte.
    uint32_t sub = nth_bit(t.row(eb)->data_mask[0], 0);
    for (uint32_t p = 0; p < pages; p++) {
        for (uint32_t r = 0; r < ref.raw[p]; r++) {
            tessela_leb_pos pos{(uint16_t)eb, (uint16_t)p, r};
            // Raw bytes 16 to 19 of each 20-byte chunk have no data offset. For the others, whole
            // chunks count 16: raw byte 45 is byte 5 of chunk 2, so data offset 2 * 16 + 5 = 37.
            if (r % g.ecc_chunk_size_raw < g.ecc_chunk_size) {
                tessela_leb_addr a = 0;
                ASSERT_EQ(tessela_leb_raw_pos_to_offset(ch, pos, &a), 0);
                uint32_t data = r / g.ecc_chunk_size_raw * g.ecc_chunk_size + r % g.ecc_chunk_size_raw;
                ASSERT_EQ(a, tessela_leb_addr_make(eb, ref.start[p] + data)) << "page " << p << " raw " << r;
            }
            uint32_t column = 0;
            ASSERT_EQ(tessela_leb_offset_to_pad(ch, pos, 0, -1, &column), ref_pad(t, eb, p, r, -1))
                << "page " << p << " raw " << r;
            ASSERT_EQ(tessela_leb_offset_to_pad(ch, pos, 0, (int)sub, nullptr), ref_pad(t, eb, p, r, (int)sub));
            // Reaches the same byte from page 0, so the walk has to cross the ends of all pages
            // before p, empty ones included.
            if (r % 7 == 0) {
                tessela_leb_pos from_start{(uint16_t)eb, 0, 0};
                ASSERT_EQ(tessela_leb_offset_to_pad(ch, from_start, ref.raw_start[p] + r, -1, nullptr),
                          ref_pad(t, eb, p, r, -1));
                ASSERT_EQ(tessela_leb_pos_advance_raw(ch, &from_start, ref.raw_start[p] + r), 0);
                ASSERT_EQ(from_start.page, p);
                ASSERT_EQ(from_start.offset, r);
            }
        }
        // Plane shares of the bank page's data bytes.
        uint32_t bank = p % g.banks;
        uint32_t first_raw = t.row(eb)->plane_raw_bytes[bank][0];
        uint32_t first_data = 0;
        // Counted singly because the plane boundary can cut a chunk: 252 raw bytes would be 12
        // chunks with 192 data bytes and 12 data bytes more, 204 in all.
        for (uint32_t i = 0; i < first_raw; i++) first_data += i % g.ecc_chunk_size_raw < g.ecc_chunk_size;
        ASSERT_EQ(tessela_leb_plane_data_bytes(ch, eb, bank, false), first_data);
        ASSERT_EQ(tessela_leb_plane_data_bytes(ch, eb, bank, true), (int64_t)ref.bytes[p] - first_data);
    }
    EXPECT_EQ(tessela_leb_offset_to_pad(ch, tessela_leb_pos{(uint16_t)eb, 0, 0}, ref.raw_size, -1, nullptr), -22);
}

TEST_F(EbAddrTest, RoundTripsOverSmallGeometries) {
    const Geo pads[] = {{0, 0, 8, 1}, {0, 0, 25, 1}, {0, 0, 30, 0}};
    for (uint32_t banks : {1u, 2u, 4u, 8u}) {
        for (uint32_t planes : {1u, 2u}) {
            for (Geo g : pads) {
                g.banks = banks;
                g.planes = planes;
                SCOPED_TRACE(std::to_string(banks) + " banks, " + std::to_string(planes) + " planes, " +
                             std::to_string(g.total) + " pads");
                TestChannel t(g, EB_COUNT);
                shape(t);
                for (uint32_t eb = 0; eb < EB_COUNT; eb++) {
                    sweep(t, eb);
                    // An ASSERT inside sweep() returns from sweep() only, so the loops must be
                    // ended here.
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST_F(EbAddrTest, ReducedEbsLosePagesUnlessFullSizeOrCopy) {
    // Two banks with 4 stripes make 8 pages; a reduced EB gives up one stripe and keeps 6.
    TestChannel t({2, 1, 8, 1}, 4, 4);
    for (uint32_t eb = 0; eb < 4; eb++) t.info[eb].flags |= EB_INFO_REDUCED;
    t.row(1)->full_size = 1;
    t.row(2)->status = LEBMAP_ROW_COPY;
    // EB 3 is a copy by the map's own list, EB 2 by its row status; either one is enough to keep
    // the pages.
    t.ch->lebmap->copy[1].eb = 3;
    EXPECT_EQ(tessela_leb_pages(t.c(), 0), 6u);
    EXPECT_EQ(tessela_leb_pages(t.c(), 1), 8u);
    EXPECT_EQ(tessela_leb_pages(t.c(), 2), 8u);
    EXPECT_EQ(tessela_leb_pages(t.c(), 3), 8u);
    EXPECT_EQ(tessela_leb_pages(t.c(), TESSELA_LEB_NONE), 8u);
    EXPECT_EQ(tessela_leb_pages(t.c(), 4), 8u);  // beyond the EB count
    // Size is whole stripes of the reduced page count.
    EXPECT_EQ(tessela_leb_size(t.c(), 0), eb_row_data_bytes(t.c(), 0) * 3);
}

TEST_F(EbAddrTest, AdvanceEndingAtAPageEndStopsAtTheNextPage) {
    TestChannel t({2, 1, 8, 1}, 1);
    uint32_t bytes0 = tessela_leb_bank_page_bytes(t.c(), 0, 0);
    // From byte 10, bytes0 - 10 bytes lead exactly to the end of page 0, which is reported as page
    // 1, offset 0. Advancing by 0 must not move it again.
    tessela_leb_pos pos{0, 0, 10};
    ASSERT_EQ(tessela_leb_pos_advance(t.c(), &pos, bytes0 - 10), 0);
    EXPECT_EQ(pos.page, 1u);
    EXPECT_EQ(pos.offset, 0u);
    ASSERT_EQ(tessela_leb_pos_advance(t.c(), &pos, 0), 0);
    EXPECT_EQ(pos.page, 1u);
}

TEST_F(EbAddrTest, PadOfByteFollowsTheDataPadMask) {
    TestChannel t({1, 1, 4, 0}, 1);
    lebmap_row* r = t.row(0);
    // Overwrites the derived row to leave out pad 2. Pads 0, 1 and 3 take bytes in turn: byte 4
    // has ordinal 4 % 3 = 1 and column 4 / 3 = 1; byte 2 has ordinal 2, which is pad 3, in column
    // 0.
    r->data_mask[0] = 0b1011;
    r->raw_page_bytes[0] = 40;
    r->plane_raw_bytes[0][0] = 40;
    uint32_t column = 0;
    EXPECT_EQ(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{0, 0, 0}, 4, -1, &column), 1);
    EXPECT_EQ(column, 1u);
    EXPECT_EQ(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{0, 0, 2}, 0, -1, &column), 3);
    EXPECT_EQ(column, 0u);
}

TEST_F(EbAddrTest, SecondPlaneContinuesTheColumnsOnTheSecondPlanesPads) {
    TestChannel t({1, 2, 4, 0}, 1);
    lebmap_row* r = t.row(0);
    r->data_mask[0] = 0b0111;
    r->raw_page_bytes[0] = 20;
    r->plane_raw_bytes[0][0] = 10;  // not a multiple of the 3 pads
    uint32_t column = 0;
    // Byte 10 is the second plane's first: ordinal 0 there, column floor(10 / 3) + 1.
    EXPECT_EQ(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{0, 0, 0}, 10, -1, &column), 0 + 4);
    EXPECT_EQ(column, 4u);
    // Byte 9 is the first plane's last: 9 % 3 = 0, column 3. If the ordinals ran on, byte 10 would
    // land on pad 1.
    EXPECT_EQ(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{0, 0, 0}, 9, -1, &column), 0);
    EXPECT_EQ(column, 3u);
}

// Rows that describe no data must answer an error, never divide by zero.
TEST_F(EbAddrTest, NoDataPadsOrNoStripeAnswerAnError) {
    TestChannel t({2, 1, 8, 1}, 2);
    t.row(0)->data_mask[1] = 0;  // bank 1 keeps raw bytes but has no data pad
    uint32_t raw0 = t.row(0)->raw_page_bytes[0];
    EXPECT_EQ(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{0, 1, 0}, 0, -1, nullptr), -22);
    // Byte raw0 counted from page 0 is the first of page 1, so the error shows only after the walk
    // has entered bank 1.
    EXPECT_EQ(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{0, 0, 0}, raw0, -1, nullptr), -22);
    EXPECT_GE(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{0, 0, 0}, 0, -1, nullptr), 0);

    t.retire(1, 0, 0xFFFFFFFFu);
    t.retire(1, 1, 0xFFFFFFFFu);
    ASSERT_EQ(eb_row_data_bytes(t.c(), 1), 0u);
    // An EB without data, the none value and a number past the two EBs must all give the same
    // answers.
    for (uint32_t leb : {1u, (uint32_t)TESSELA_LEB_NONE, 7u}) {
        SCOPED_TRACE(leb);
        tessela_leb_pos pos{};
        tessela_leb_addr a = 0;
        EXPECT_EQ(tessela_leb_offset_split(t.c(), tessela_leb_addr_make((uint16_t)leb, 100), &pos), -22);
        EXPECT_EQ(tessela_leb_raw_pos_to_offset(t.c(), tessela_leb_pos{(uint16_t)leb, 0, 0}, &a), -22);
        EXPECT_EQ(tessela_leb_offset_to_pad(t.c(), tessela_leb_pos{(uint16_t)leb, 0, 0}, 0, -1, nullptr), -22);
        EXPECT_EQ(tessela_leb_size(t.c(), leb), 0u);
        tessela_leb_pos walk{(uint16_t)leb, 0, 0};
        EXPECT_EQ(tessela_leb_pos_advance(t.c(), &walk, 1), -22);
    }
    EXPECT_EQ(tessela_leb_plane_data_bytes(t.c(), TESSELA_LEB_NONE, 0, false), -22);
    EXPECT_EQ(tessela_leb_page_offset(t.c(), TESSELA_LEB_NONE, 3), 0u);
}

TEST_F(EbAddrTest, MarkPadFailedSetsTheBitOnceAndCountsEveryTime) {
    TestChannel t({2, 2, 8, 1}, 2);
    // This is position 29, bit 29 of mask word 0. Failures are counted by bank and pad without the
    // plane, hence [1][5].
    uint32_t p = (1 * 2 + 1) * 8 + 5;  // bank 1, plane 1, pad 5
    tessela_mark_pad_failed(t.c(), 1, p);
    tessela_mark_pad_failed(t.c(), 1, p);
    EXPECT_EQ(t.info[1].pad_status[p], EB_PAD_FAILED);
    EXPECT_EQ(t.info[1].failed_pads[p / 32], 1u << (p % 32));
    EXPECT_EQ(t.ch->pad_failure_count[1][5], 2u);
    EXPECT_EQ(t.info[0].pad_status[p], 0u);

    t.info[1].pad_status[3] = 200;  // worse than a failure already: kept, bit not set
    tessela_mark_pad_failed(t.c(), 1, 3);
    EXPECT_EQ(t.info[1].pad_status[3], 200u);
    EXPECT_EQ(t.info[1].failed_pads[0] & 0x8u, 0u);
    EXPECT_EQ(t.ch->pad_failure_count[0][3], 1u);

    // The counter stops at 255; an 8-bit count that wrapped would show 300 - 256 = 44.
    for (int i = 0; i < 300; i++) tessela_mark_pad_failed(t.c(), 0, 0);
    EXPECT_EQ(t.ch->pad_failure_count[0][0], 255u);
    tessela_mark_pad_failed(t.c(), 5, 0);  // outside the table: nothing
    tessela_mark_pad_failed(t.c(), 0, TESSELA_PAD_POSITIONS);
}

// The client's next-LEB operation of the append tests: LEBs in order, each starting at offset 0.
int next_leb_calls = 0;
// The callback's signature has no place for test state, so it is global and SetUp() resets it
// before each test.
int next_leb_error = 0;
int next_leb(tessela_channel*, uint16_t* leb, tessela_leb_addr* address) {
    next_leb_calls++;
    if (next_leb_error != 0) return next_leb_error;
    *leb = (uint16_t)(*leb + 1);
    *address = tessela_leb_addr_make(*leb, 0);
    return 0;
}

class AppendAddressTest : public EbAddrTest {
protected:
    TestChannel t{{1, 1, 8, 1}, 4};
    tessela_client_ops ops{};
    tessela_packet_format format{0, 0, 40, 48};
    uint32_t size = 0, room = 0;
    void SetUp() override {
        EbAddrTest::SetUp();
        ops.next_leb = next_leb;
        next_leb_calls = 0;
        next_leb_error = 0;
        tessela_geometry& g = t.ch->geometry;
        g.append_start_reserve = 32;
        g.append_end_reserve = 16;
        g.append_unit = 64;
        size = tessela_leb_size(t.c(), 0);
        // The reserves take 32 + 16 = 48 bytes and the rest counts in whole units of 64. A size of
        // 600 would give 552 / 64 = 8 units, ending at 32 + 512 = 544.
        room = 32 + (size - 48) / 64 * 64;  // end of the usable space
    }
};

TEST_F(AppendAddressTest, StaysInTheLebWhilePacketsFit) {
    t.ch->client_ops = &ops;
    tessela_leb_addr a = tessela_leb_addr_make(0, 32);
    // If room were 544, 10 packets of 48 bytes would fit; 9 of them end at 464, and one more still
    // ends at 512.
    uint32_t n = (room - 32) / 48 - 1;  // leaves room for one more packet
    ASSERT_EQ(tessela_advance_append_address(t.c(), &format, &a, n), 0);
    EXPECT_EQ(a, tessela_leb_addr_make(0, 32 + n * 48));
    EXPECT_EQ(next_leb_calls, 0);
}

TEST_F(AppendAddressTest, MovesToTheNextLebWithTheRestOfThePackets) {
    t.ch->client_ops = &ops;
    tessela_leb_addr a = tessela_leb_addr_make(0, 32);
    uint32_t fit = (room - 32) / 48;
    // The 2 packets left over start at the offset the callback returned, 0 here; the start reserve
    // of 32 is not added to it.
    ASSERT_EQ(tessela_advance_append_address(t.c(), &format, &a, fit + 2), 0);
    EXPECT_EQ(a, tessela_leb_addr_make(1, 2 * 48));
    EXPECT_EQ(next_leb_calls, 1);
    // Exactly filling the LEB also moves on.
    a = tessela_leb_addr_make(2, 32);
    ASSERT_EQ(tessela_advance_append_address(t.c(), &format, &a, fit), 0);
    EXPECT_EQ(a, tessela_leb_addr_make(3, 0));
}

TEST_F(AppendAddressTest, Errors) {
    // No packet fits at room, so the next LEB is needed at once. Failed calls must leave the
    // address usable, because the following cases start from it again.
    tessela_leb_addr a = tessela_leb_addr_make(0, room);
    EXPECT_EQ(tessela_advance_append_address(t.c(), &format, &a, 1), -25);  // no client
    tessela_client_ops empty{};
    t.ch->client_ops = &empty;
    EXPECT_EQ(tessela_advance_append_address(t.c(), &format, &a, 1), -25);
    t.ch->client_ops = &ops;
    next_leb_error = -5;
    EXPECT_EQ(tessela_advance_append_address(t.c(), &format, &a, 1), -5);
    next_leb_error = 0;
    tessela_packet_format none{0, 0, 0, 0};
    EXPECT_EQ(tessela_advance_append_address(t.c(), &none, &a, 1), -22);
    // A next LEB without room for a packet (here: one without a row) ends the walk.
    a = tessela_leb_addr_make(3, room);
    EXPECT_EQ(tessela_advance_append_address(t.c(), &format, &a, 1), -28);
    // One call failed with -5 and one led to -28; the packet size of 0 was refused before the
    // client was asked.
    EXPECT_EQ(next_leb_calls, 2);
}

}  // namespace
