// LEB-map rows: bank sizes from the pad masks (parity pad, data mask, raw and data bytes, plane split),
// row reset, and the sums the address arithmetic reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel_fixture.h"
#include "nand/lebmap_row.h"
#include "nrv-port/knrv_globals.h"

namespace {

// Checks how a LEB-map row turns its pad masks into parity pads and page sizes. The fixture sets
// up a channel with 4 EBs of 2 banks and 8 pads, attaches the info table and the map, and fills
// the rows by a reset. Tests then change the geometry, a mask or a header id, recompute one bank,
// one row or all rows, and read the row. Rows hold computed results, so a changed geometry shows
// only after such a recomputation.
class LebmapTest : public KernelTest {
protected:
    std::unique_ptr<tessela_channel> ch{new tessela_channel{}};
    std::vector<eb_info> info = std::vector<eb_info>(4);
    void* storage = nullptr;

    // The card's default part: 2048 + 64 bytes per pad page, 512-byte chunks of 576 raw bytes.
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        tessela_geometry& g = ch->geometry;
        g.num_erase_blocks = 4;
        g.banks = 2;
        g.planes = 1;
        g.total_pads = 8;
        g.parity_pads = 1;
        g.data_pads = 7;
        g.block_num_pages = 128;
        g.ecc_chunk_size = 512;
        g.ecc_chunk_size_raw = 576;
        g.pad_raw_bytes = 2112;
        // 4608 bytes, so a bank page's chunk count comes down to a multiple of 8.
        g.transfer_unit = 576 * 8;  // whole chunks per padded pad count
        // The channel only borrows the vector's memory, whose 4 entries must match the EB count.
        ch->eb_info_table = info.data();
        // The rows follow the header in the same block, hence one allocation for both. It is
        // zeroed, so masks and ids start at 0.
        storage = calloc(1, sizeof(nrv_lebmap) + 4 * sizeof(lebmap_row));
        ch->lebmap = static_cast<nrv_lebmap*>(storage);
        ch->lebmap->eb_count = 4;
        // Comes last, because it reads the geometry and writes to both tables set above.
        lebmap_reset_rows(ch.get());
    }
    void TearDown() override {
        free(storage);
        KernelTest::TearDown();
    }
    lebmap_row* row(uint32_t eb) { return &ch->lebmap->rows[eb]; }
};

TEST_F(LebmapTest, DefaultPartGivesTwentyFourChunksPerBankPage) {
    // 7 data pads x 2112 are 14784 raw bytes, or 25 whole chunks, of which 24 are kept.
    EXPECT_EQ(row(0)->raw_page_bytes[0], 24u * 576);
    EXPECT_EQ(row(0)->data_page_bytes[0], 12288u);
    EXPECT_EQ(row(0)->plane_raw_bytes[0][0], 24u * 576);
    EXPECT_EQ(row(0)->plane_raw_bytes[0][1], 0u);
    EXPECT_EQ(eb_row_data_bytes(ch.get(), 0), 2u * 12288);
    EXPECT_EQ(eb_row_raw_bytes(ch.get(), 0), 2u * 24 * 576);
    // Parity pads count too: 2 banks of 8.
    EXPECT_EQ(eb_good_pad_count(ch.get(), 0), 16u);
    EXPECT_EQ(eb_row_data_bytes(ch.get(), 4), 0u);  // no row
    EXPECT_EQ(eb_row_parity_pad(ch.get(), 4, 0), LEBMAP_NO_PARITY_PAD);
}

// With all 4 pads good, the parity pad counts down from the top as the id goes up and starts again
// after 4: pad = 3 - id % 4, so id 1 gives 2 and id 4 gives 3 again.
TEST_F(LebmapTest, ParityPadRotatesWithTheHeaderId) {
    ch->geometry.total_pads = 4;
    ch->geometry.data_pads = 3;
    struct Case {
        int16_t id;
        uint32_t pad;
    } cases[] = {{0, 3}, {1, 2}, {4, 3}, {2, 1}, {3, 0}};
    for (const Case& c : cases) {
        row(0)->header_id = c.id;
        row(0)->plane_mask[0][0] = 0x0F;
        eb_compute_bank_sizes(ch.get(), 0, 0, nullptr);
        EXPECT_EQ(row(0)->parity_pad[0], c.pad) << "id " << c.id;
        EXPECT_EQ(row(0)->data_mask[0], 0x0Fu & ~(1u << c.pad));
    }
    // Without parity the data mask is still limited to the data pads: of the four good pads in
    // 0x0F only three are used.
    ch->geometry.parity_pads = 0;
    eb_compute_bank_sizes(ch.get(), 0, 0, nullptr);
    EXPECT_EQ(row(0)->parity_pad[0], LEBMAP_NO_PARITY_PAD);
    EXPECT_EQ(row(0)->data_mask[0], 0x07u);  // the low data-pad bits
}

TEST_F(LebmapTest, TwentyFivePadsKeepParityOnPad24WhileItIsGood) {
    ch->geometry.total_pads = 25;
    ch->geometry.data_pads = 24;
    row(0)->plane_mask[0][0] = 0x1FFFFFF;
    // The ids would rotate to different pads, but a good pad 24 takes the parity regardless.
    for (int16_t id : {0, 1, 7, 1000}) {
        row(0)->header_id = id;
        eb_compute_bank_sizes(ch.get(), 0, 0, nullptr);
        EXPECT_EQ(row(0)->parity_pad[0], 24u);
    }
    row(0)->plane_mask[0][0] = 0x0FFFFFF;  // pad 24 retired: the rotation takes over
    row(0)->header_id = 0;
    eb_compute_bank_sizes(ch.get(), 0, 0, nullptr);
    // Id 0 picks the highest of the 24 pads that remain.
    EXPECT_EQ(row(0)->parity_pad[0], 23u);
}

TEST_F(LebmapTest, BankNeedsMoreThanOneRawChunk) {
    tessela_geometry& g = ch->geometry;
    // 576 is a multiple of 8, so the unit takes nothing away and the minimum is tested by itself.
    g.transfer_unit = 8;
    g.pad_raw_bytes = 576;  // one data pad gives exactly one raw chunk
    row(0)->plane_mask[0][0] = 0x3;  // parity + one data pad
    eb_compute_bank_sizes(ch.get(), 0, 0, nullptr);
    EXPECT_EQ(row(0)->raw_page_bytes[0], 0u);
    EXPECT_EQ(row(0)->data_page_bytes[0], 0u);
    // One more data pad gives two raw chunks, which is enough: 2 x 512 data bytes.
    row(0)->plane_mask[0][0] = 0x7;
    eb_compute_bank_sizes(ch.get(), 0, 0, nullptr);
    EXPECT_EQ(row(0)->raw_page_bytes[0], 2u * 576);
    EXPECT_EQ(row(0)->data_page_bytes[0], 1024u);
    // Without a good pad there is neither a size nor a parity pad, and the values of the step
    // before must not remain.
    row(0)->plane_mask[0][0] = 0;
    eb_compute_bank_sizes(ch.get(), 0, 0, nullptr);
    EXPECT_EQ(row(0)->raw_page_bytes[0], 0u);
    EXPECT_EQ(row(0)->parity_pad[0], LEBMAP_NO_PARITY_PAD);
}

TEST_F(LebmapTest, TwoPlanesSplitEvenlyOrOnTransferUnits) {
    tessela_geometry& g = ch->geometry;
    g.planes = 2;
    g.transfer_unit = 64;
    g.pad_raw_bytes = 600;
    // 7 data pads x 600 x 2 = 8400 raw -> 14 chunks = 8064.
    lebmap_reset_rows(ch.get());
    EXPECT_EQ(row(0)->raw_page_bytes[0], 8064u);  // a multiple of 2 x 64
    EXPECT_EQ(row(0)->plane_raw_bytes[0][0], 4032u);
    EXPECT_EQ(row(0)->plane_raw_bytes[0][1], 4032u);

    g.transfer_unit = 128;  // 8064 is not a multiple of 256: chunks come off until it is
    lebmap_reset_rows(ch.get());
    // 14 chunks are 31.5 units of 256 and 13 are 29.25; 12 chunks are the first to fit.
    EXPECT_EQ(row(0)->raw_page_bytes[0], 4u * 576 * 3);  // 6912 = 27 x 256
    // With the split flag the page as a whole only has to be a multiple of 128, and 8064 is 63 x
    // 128. The planes may then differ: the first is rounded down to 31 x 128 and the second takes
    // the remaining 4096.
    info[0].flags |= EB_INFO_PLANE_SPLIT;
    eb_reset_row(ch.get(), 0);
    EXPECT_EQ(row(0)->raw_page_bytes[0], 8064u);  // a multiple of 128
    EXPECT_EQ(row(0)->plane_raw_bytes[0][0], 3968u);  // 4032 down to 128
    EXPECT_EQ(row(0)->plane_raw_bytes[0][1], 8064u - 3968);
    EXPECT_EQ(row(0)->data_page_bytes[0], 14u * 512);
}

TEST_F(LebmapTest, RecomputingClearsCachedSizesAndResetRestoresGoodPads) {
    // Everything is seeded with non-zero values, so the zeros expected below can come only from
    // the reset.
    info[1].leb_size = 1234;
    info[1].leb_size_alt = 99;
    info[1].pad_status[7] = EB_PAD_FAILED;
    info[1].failed_pads[0] = 0x80;
    info[1].bank_word[1] = 5;
    // Pad 0 is missing from the good mask while pad 7, marked failed above, is in it. The reset
    // takes the good mask as it stands, so pad 7 returns and pad 0 stays out.
    row(1)->good_mask[1] = 0xFE;
    row(1)->plane_mask[1][0] = 0x0F;
    eb_reset_row(ch.get(), 1);
    EXPECT_EQ(info[1].leb_size, 0u);
    EXPECT_EQ(info[1].leb_size_alt, 0u);
    EXPECT_EQ(info[1].pad_status[7], 0u);
    EXPECT_EQ(info[1].failed_pads[0], 0u);
    EXPECT_EQ(info[1].bank_word[1], 0u);
    EXPECT_EQ(info[1].bank_cached[1], 0xFFFFFFFFu);
    EXPECT_EQ(row(1)->plane_mask[1][0], 0xFEu);
    EXPECT_EQ(row(1)->plane_mask[1][1], 0xFEu);
    // 8 pads in bank 0 and 7 in bank 1.
    EXPECT_EQ(eb_good_pad_count(ch.get(), 1), 15u);
    EXPECT_EQ(row(1)->raw_page_bytes[1], 16u * 576);  // 6 data pads: 22 chunks, down to 16 by the unit
}

}  // namespace
