// Per-EB scrambler modes with their fallbacks and the channel-wide bypass, and the seed words of page
// operations with and without a media header id.
#include <vector>

#include "hcq_rig.h"
#include "nrv-port/knrv_params.h"
#include "nrvplat/services.h"

namespace {

// The tests set a row of the LEB map and the channel's scrambling abilities, make one call, and
// compare what was queued or written to registers. The row's header id and mode bits decide how a
// seed word is built: a unit count in the low bits, a 15-bit seed from bit 16 up, and bit 31 set
// on the words seeded from an id. Setting an EB's mode updates that same row, and choosing no
// scrambling also touches the two control registers named here, which act on the whole channel.
constexpr uint32_t kCtlPktz = 0x8000 + 0x424, kCtlDpkt = 0x8000 + 0x434;

class Scrambler : public HcqTest {
protected:
    // Emits the words for one operation and drains the queue, so a second call in the same test
    // sees only its own words. The returned count must match both the decoded seed words and the
    // total of register writes, which catches stray methods as well as missing words.
    std::vector<uint32_t> seeds(uint32_t leb, uint32_t offset, uint32_t length, uint32_t page, bool read) {
        const uint32_t n = tessela_emit_scramble_seeds(ch, leb, offset, length, page, read);
        const rig::Decoded d = take();
        const std::vector<uint32_t>& words = read ? d.seeds_read : d.seeds_program;
        EXPECT_EQ(words.size(), n);
        EXPECT_EQ(d.regs.size(), n) << "nothing but seed words";
        return words;
    }
    // Replaces the whole flags byte, so any other flag the row had is dropped too.
    void set_row(uint32_t leb, int16_t id, uint8_t mode_bits) {
        ch->lebmap->rows[leb].header_id = id;
        ch->lebmap->rows[leb].flags = mode_bits;
    }
};

TEST_F(Scrambler, SeedWordsByModeAndHeaderId) {
    ch->scramble_fixed = ch->scramble_seeded = 1;
    const uint32_t g4 = stripe_seed_offset(1);   // page 4: stripe 1 of four banks
    // On a scrambling card the count and the offset run in 512-byte units. For id 5 at offset
    // 13312 the unit index is 26, so the seed is 5 + g4 + 26 and a length of 1024 gives count 2.
    // The unscrambled row instead puts the offset in 8-byte units in the upper field, 1024 / 8 =
    // 128, and leaves the id out.
    struct Case {
        const char* name;
        int16_t id;
        uint8_t mode;
        uint32_t offset, length, page;
        bool read;
        std::vector<uint32_t> want;
    } cases[] = {
        {"no id: bit 31 clear, no short first word", 0, LEBMAP_ROW_SCRAMBLE_SEEDED, 0, 4 * 512, 0, true,
         {4u | ((stripe_seed_offset(0) << 16) & 0x7FFF0000)}},
        {"id at offset 0: the header chunk unseeded", 5, LEBMAP_ROW_SCRAMBLE_SEEDED, 0, 4 * 512, 0, false,
         {1u, 0x80000000u | 3 | (((5 + stripe_seed_offset(0) + 1) << 16) & 0x7FFF0000)}},
        {"id past the header chunk", 5, LEBMAP_ROW_SCRAMBLE_SEEDED, 12288 + 1024, 1024, 4, true,
         {0x80000000u | 2 | (((5 + g4 + (12288 + 1024) / 512) << 16) & 0x7FFF0000)}},
        {"fixed on a seeded card carries F", 7, LEBMAP_ROW_SCRAMBLE_FIXED, 512, 512, 0, true,
         {0x80000000u | 0x8000 | 1 | ((7 + 1) << 16)}},
        {"not scrambled on a scrambling card", 0, 0, 1024, 1024, 0, true, {0x8000u | 2 | (1024 / 8) << 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_row(3, c.id, c.mode);
        EXPECT_EQ(seeds(3, c.offset, c.length, c.page, c.read), c.want);
    }
}

TEST_F(Scrambler, WithoutAScramblerWordsCountEightByteUnitsUpToTheFieldLimit) {
    set_row(2, 9, 0);
    // Chosen to need three words: 64 units for the header chunk, one full span of 0x7FFF units,
    // and 16 bytes left over as 2 units.
    const uint32_t length = 512 + 0x7FFF * 8 + 16;
    const std::vector<uint32_t> w = seeds(2, 0, length, 0, false);
    // The header chunk first (64 units of 8), then the rest in spans of at most 0x7FFF units.
    auto seeded = [](uint32_t offset, uint32_t units) {
        // The mask keeps the sum to 15 bits so that it cannot spill into bit 31. The second word's
        // seed is 9 + 64 = 73; the third's is 9 + 64 + 32767 = 32840, which wraps to 72.
        return 0x80000000u | units | (((9 + offset / 8) << 16) & 0x7FFF0000);
    };
    EXPECT_EQ(w, (std::vector<uint32_t>{64, seeded(512, 0x7FFF), seeded(512 + 0x7FFF * 8, 2)}));
}

TEST_F(Scrambler, TheFirstReadOverrideShortensTheUnseededSpan) {
    ch->scramble_seeded = 1;
    ch->first_read_override = 240;
    set_row(4, 3, LEBMAP_ROW_SCRAMBLE_SEEDED);
    // 1024 bytes from offset 0 cover two 512-byte units, one in the unseeded word and one in the
    // seeded word.
    const std::vector<uint32_t> w = seeds(4, 0, 1024, 0, true);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], 1u) << "one unit h = chunk size: L = h";
    // On the program side L is the chunk size whatever the override.
    EXPECT_EQ(seeds(4, 0, 1024, 0, false).size(), 2u);
}

TEST_F(Scrambler, BypassEccEmitsNothing) {
    // The parameter is global to the process, so it is restored at the end; otherwise later tests
    // would emit no words either.
    const int32_t saved = nrv_param_bypass_ecc;
    nrv_param_bypass_ecc = 1;
    set_row(1, 4, 0);
    EXPECT_EQ(tessela_emit_scramble_seeds(ch, 1, 0, 4096, 0, true), 0u);
    EXPECT_TRUE(take_entries().empty());
    nrv_param_bypass_ecc = saved;
}

TEST_F(Scrambler, ModesFallBackToWhatTheChannelSupports) {
    // A mode the channel lacks only ever falls to a lower one: seeded drops to fixed, and fixed
    // drops to none even where seeded is available.
    struct Case {
        bool fixed, seeded;
        uint32_t wanted;
        int mode;
        uint8_t bits;
    } cases[] = {
        {true, true, 2, 2, LEBMAP_ROW_SCRAMBLE_SEEDED},
        {true, false, 2, 1, LEBMAP_ROW_SCRAMBLE_FIXED},
        {true, true, 1, 1, LEBMAP_ROW_SCRAMBLE_FIXED},
        {false, true, 1, 0, 0},
        {false, false, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        // Every row is cleared before each case, since a scrambled EB elsewhere would turn a
        // result of mode 0 into a refusal.
        for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->lebmap->rows[eb].flags = 0;
        ch->scramble_fixed = c.fixed;
        ch->scramble_seeded = c.seeded;
        EXPECT_EQ(tessela_eb_set_scramble(ch, 5, 0x1234, c.wanted), c.mode);
        EXPECT_EQ(ch->lebmap->rows[5].flags & 6, c.bits);
        EXPECT_EQ(ch->lebmap->rows[5].header_id, 0x1234);
    }
    // A wanted mode above 2 stores the id only.
    ch->lebmap->rows[5].flags = LEBMAP_ROW_SCRAMBLE_FIXED | LEBMAP_ROW_HEADER_BAD;
    // The 0 returned here does not mean the EB is unscrambled: its row still says fixed.
    EXPECT_EQ(tessela_eb_set_scramble(ch, 5, 0x55, 3), 0);
    EXPECT_EQ(ch->lebmap->rows[5].flags, LEBMAP_ROW_SCRAMBLE_FIXED | LEBMAP_ROW_HEADER_BAD);
    EXPECT_EQ(ch->lebmap->rows[5].header_id, 0x55);
    // Reset at erase: id 0 and the best mode.
    ch->scramble_fixed = ch->scramble_seeded = 1;
    tessela_eb_reset_scramble(ch, 5);
    EXPECT_EQ(ch->lebmap->rows[5].header_id, 0);
    EXPECT_EQ(tessela_eb_scramble_mode(ch, 5), SCRAMBLE_MODE_SEEDED);
}

TEST_F(Scrambler, NoScramblingSetsTheBypassOnceAndIsRefusedWhileOtherEbsAreScrambled) {
    ch->scramble_fixed = ch->scramble_seeded = 1;
    // The two registers start with different bits set, to show that the bypass adds bit 2 and
    // keeps the rest: 0x11 becomes 0x15 and 0x20 becomes 0x24.
    regs[kCtlPktz] = 0x11;
    regs[kCtlDpkt] = 0x20;
    for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->lebmap->rows[eb].flags = 0;
    ch->lebmap->rows[7].flags = LEBMAP_ROW_SCRAMBLE_SEEDED;
    // A different old id, so that the check after the refusal proves the new one was stored.
    ch->lebmap->rows[6].header_id = 0x99;

    nrvplat::clear_debug_capture();
    EXPECT_EQ(tessela_eb_set_scramble(ch, 6, 0x42, 0), -16);
    EXPECT_TRUE(writes.empty()) << "the bypass would unscramble EB 7 too";
    EXPECT_EQ(ch->lebmap->rows[6].flags & 6, 0) << "the row keeps its mode";
    // Its pages are seeded with the id the media header records, so the id is stored all the same.
    EXPECT_EQ(ch->lebmap->rows[6].header_id, 0x42);
    bool logged = false;
    for (const auto& line : nrvplat::debug_capture()) {
        logged |= line.text.find("LEB 6: no scrambling refused") != std::string::npos;
    }
    EXPECT_TRUE(logged);

    ch->lebmap->rows[7].flags = 0;
    ch->lebmap->rows[6].flags = LEBMAP_ROW_SCRAMBLE_FIXED;
    EXPECT_EQ(tessela_eb_set_scramble(ch, 6, 0x42, 0), 0) << "the EB's own mode does not count";
    EXPECT_EQ(written(kCtlPktz), std::vector<uint32_t>{0x15});
    EXPECT_EQ(written(kCtlDpkt), std::vector<uint32_t>{0x24});
    EXPECT_EQ(ch->lebmap->rows[6].flags & 6, 0);
    // A second EB going to mode 0 finds the bypass already set; the total of two writes is one for
    // each register.
    EXPECT_EQ(tessela_eb_set_scramble(ch, 8, 0x43, 0), 0);
    EXPECT_EQ(writes.size(), 2u) << "written once per channel";
}

}  // namespace
