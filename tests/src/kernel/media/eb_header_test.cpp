// The media header at the start of every EB: header ids (drawn under the channel's lock), a header
// built into a page and read back, the headers a read refuses, the check of a completed read, and the
// virtual-controller layout check.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lebmap_rig.h"


namespace {

using engine_rig::Buffer;

// Writes media headers to the simulated card and reads them back, checking both the result code
// and what the read leaves in the EB's lebmap row. Tests that need headers the driver itself would
// not write encode a record by hand through program_header; the others go through
// eb_mask_header_build. The map and channel come from the rig and are shared by all steps of a
// test, so some tests reset the row or restore a channel field between steps.
class EbHeader : public LebmapRigTest {
protected:
    // Page 0 of the EB with a header of the test's fields, coded as the driver codes them.
    void program_header(uint32_t eb, eb_mask_header record, bool scramble = true) {
        Buffer page(engine_rig::kBankPage);
        std::memset(page.data(), 0, page.size());
        // A fixed filler state makes the programmed bytes the same in every run.
        mac_filler_state filler{1, 2};
        ASSERT_EQ(mac_encode(map->mac_engine, &record, page.data(), 7, ch->geometry.ecc_chunk_size, &filler, scramble), 0);
        ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make((uint16_t)eb, 0), page.data(), (uint32_t)page.size()), 0);
    }
    int read_header(uint32_t eb) {
        // The buffer holds one ECC chunk, the size program_header encodes the header with.
        Buffer buffer(ch->geometry.ecc_chunk_size);
        return eb_mask_header_read(ch, buffer.data(), eb);
    }
};

TEST_F(EbHeader, IdsAreNeverZeroNorErasedAndAreZeroInRawRecovery) {
    // This seed's raw draws hit both refused values within the sweep; the ids skip them.
    ch->header_id_state[0] = 7;
    ch->header_id_state[1] = 11;
    // Starts from the channel's own seed but filters nothing. The ids step past refused values, so
    // the channel draws at least as far as this copy; once the copy has met 0 and 0xFFFF, the
    // channel has had to skip them too.
    mac_filler_state raw{7, 11};
    bool raw_zero = false, raw_erased = false;
    for (int i = 0; i < 300000; ++i) {
        const uint16_t id = eb_header_id_next(ch);
        ASSERT_NE(id, 0u);
        ASSERT_NE(id, 0xFFFFu);
        const uint16_t r = (uint16_t)mac_filler_step(&raw);
        raw_zero |= r == 0;
        raw_erased |= r == 0xFFFF;
    }
    EXPECT_TRUE(raw_zero && raw_erased);
    ch->raw_recovery = 1;
    EXPECT_EQ(eb_header_id_next(ch), 0u);
}

TEST_F(EbHeader, IdsDrawnFromTwoThreadsAreTheDrawsOfOneSequence) {
    constexpr int kEach = 4000;
    std::vector<uint16_t> expected;
    {
        // The expected ids are drawn on one thread first, then the state is put back so that the
        // two threads start from the same point.
        const uint32_t saved[2] = {ch->header_id_state[0], ch->header_id_state[1]};
        for (int i = 0; i < 2 * kEach; ++i) expected.push_back(eb_header_id_next(ch));
        ch->header_id_state[0] = saved[0];
        ch->header_id_state[1] = saved[1];
    }
    std::vector<uint16_t> drawn[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // Each thread appends to its own vector, which leaves the channel's id state as the only
        // thing they contend for.
        threads[t] = kernel_thread([&, t] {
            for (int i = 0; i < kEach; ++i) drawn[t].push_back(eb_header_id_next(ch));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint16_t> all = drawn[0];
    all.insert(all.end(), drawn[1].begin(), drawn[1].end());
    // How the threads interleave is arbitrary, so both sides are sorted. Ids have 16 bits and may
    // repeat within 8000 draws, which is why the whole collections are compared instead of testing
    // for duplicates.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected) << "no draw lost or repeated";
}

TEST_F(EbHeader, ABuiltHeaderReadsBackIntoAFreshRow) {
    lebmap_row* row = &map->rows[3];
    row->good_mask[0] = 0xFD;  // pad 1 of bank 0 retired
    Buffer page(engine_rig::kBankPage);
    std::memset(page.data(), 0, page.size());
    ASSERT_EQ(eb_mask_header_build(ch, page.data(), 3), 0);
    // The row keeps the id as a signed 16-bit value; an id such as 0x8001 is negative here, hence
    // the cast to uint16_t before the parity pad is chosen below.
    const int16_t id = row->header_id;
    EXPECT_NE(id, 0);
    EXPECT_EQ(row->plane_mask[0][0], 0xFDu);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(3, 0), page.data(), tessela_leb_bank_page_bytes(ch, 3, 0)),
              0);

    // The build already filled the row. Without this reset the checks after the read would pass on
    // those leftovers.
    lebmap_reset(ch);
    ASSERT_EQ(row->header_id, 0);
    EXPECT_EQ(read_header(3), 0);
    EXPECT_EQ(row->header_id, id);
    EXPECT_EQ(row->plane_mask[0][0], 0xFDu);
    EXPECT_EQ(row->flags & LEBMAP_ROW_HEADER_BAD, 0u);
    // The id's parity pad, in every bank.
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(row->parity_pad[b], (uint32_t)choose_parity_pad(1, 8, row->plane_mask[b][0], (uint16_t)id)) << b;
}

TEST_F(EbHeader, ReadsRefuseWhatNoBuildWrites) {
    // An erased page is a normal finding, so it gives -2 and leaves the row unmarked; a header
    // that is present but unacceptable gives -22 and sets LEBMAP_ROW_HEADER_BAD.
    const struct {
        const char* name;
        eb_mask_header record;
        int result;
        bool marked;
        bool seeded_channel = true;
    } cases[] = {
        {"erased", {0xFFFF, 1, 0xFF}, -2, false},
        {"id 0 outside raw recovery", {0, 1, 0xFF}, -22, true},
        {"seeded scrambling on a channel without it", {0x4321, 3, 0xFF}, -22, true, false},
        {"unknown mode", {0x4321, 7, 0xFF}, -22, true},
    };
    // Every case takes a fresh EB, 4 to 7, so no page is programmed twice and no flag carries over
    // from the case before.
    uint32_t eb = 4;
    const uint8_t seeded = ch->scramble_seeded;   // as the card reports it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program_header(eb, c.record);
        // Changed only around the read: the header is programmed, and the next case starts, with
        // the card's own value.
        ch->scramble_seeded = c.seeded_channel ? seeded : 0;
        EXPECT_EQ(read_header(eb), c.result);
        ch->scramble_seeded = seeded;
        EXPECT_EQ((map->rows[eb].flags & LEBMAP_ROW_HEADER_BAD) != 0, c.marked);
        ++eb;
    }
    EXPECT_EQ(read_header(12), -2) << "a page never written reads as erased";
    EXPECT_EQ(map->rows[12].flags & LEBMAP_ROW_HEADER_BAD, 0u);
}

TEST_F(EbHeader, TheCompletionCheckKnowsAHeaderFromOtherData) {
    Buffer data(ch->geometry.ecc_chunk_size);
    ASSERT_EQ(eb_mask_header_build(ch, data.data(), 2), 0);
    // Filled in by hand and never submitted; the check gets just the EB, the data and the size.
    tessela_request request{};
    request.leb = 2;
    request.data = data.data();
    request.size = (uint32_t)data.size();
    EXPECT_TRUE(eb_mask_header_check(ch, &request));
    // Same request and same EB, so only the buffer's contents can turn the answer to false.
    data.fill(3);
    EXPECT_FALSE(eb_mask_header_check(ch, &request));
}

TEST_F(EbHeader, AnUnfinishedMergeOrSplitAsksForAFormat) {
    // The mask decides each case. Merged, 0xF0 has bits 4 to 7 set and passes, while 0x0F has none
    // of them and gives -1026. Split, 0xFF stays within bits 0 to 7, while 0x1FF adds bit 8 and
    // gives -1026.
    const struct {
        const char* name;
        uint8_t mode;
        uint32_t mask;
        int result;
        const char* message;
    } cases[] = {
        {"merged, upper half present", 1, 0xF0, 0, nullptr},
        {"merged, no pad in the upper half", 1, 0x0F, -1026, "virtual controller merge in progress"},
        {"split, within the pads", 2, 0xFF, 0, nullptr},
        {"split, a pad beyond them", 2, 0x1FF, -1026, "virtual controller split in progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Page 0 of EB 0 is programmed again in each case, which NAND allows only after an erase.
        // EB 1 is erased as well, so the case's header is the only one in these two EBs.
        for (uint16_t eb = 0; eb < 2; ++eb) ASSERT_EQ(tessela_sync_erase(ch, eb, nullptr, 0), 0);
        program_header(0, {0x1111, 1, c.mask});
        ch->vc_mode = c.mode;
        // Drops messages of earlier cases, so that the count of 1 below belongs to this check
        // alone.
        nrvplat::clear_debug_capture();
        EXPECT_EQ(lebmap_check_vc_layout(ch), c.result);
        if (c.message) {
            EXPECT_EQ(logged(c.message), 1u);
        }
    }
}

}  // namespace
