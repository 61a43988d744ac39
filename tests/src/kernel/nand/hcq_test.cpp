// The command ring and its doorbell, bank command words and their report spacing, address cycles in
// each dialect, the open-page rules of page reads, erase, flush program, bank reset and charging, decoded
// from the ring as the card reads it.
#include <algorithm>
#include <span>
#include <string>

#include "hcq_rig.h"

namespace {

using rig::Decoded;
using rig::NandOp;

// Raises to DISPATCH so the waits stall (and move the manual clock) instead of sleeping.
struct AtDispatch {
    KIRQL old;
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
    ~AtDispatch() { KeLowerIrql(old); }
};

// Expected row of (LEB, page, plane) on the rig: block base 2, 64 pages per block, 4 banks.
uint32_t row(uint32_t leb, uint32_t page, uint32_t planes = 1, uint32_t plane = 0) {
    // The low two page bits choose the bank and drop out of the row. LEB 3, page 9 gives (3 + 2)
    // << 6 | 2 = 322; with two planes, LEB 4, page 6, plane 1 gives 13 << 6 | 1 = 833.
    return ((leb + 2) * planes + plane) << 6 | page >> 2;
}

// Cycles as tokens: "C<column>" for two column cycles, "R<row>" for three row cycles.
std::vector<std::string> tokens(const std::vector<int>& c, const std::string& shape) {
    // Walks the cycles by the given shape, low byte first: bytes 0x40, 0x01 under C become C320.
    // Too few cycles yield a question mark and leftover ones a plus sign with their number, so a
    // wrong length shows up as a token mismatch instead of an out-of-range read.
    std::vector<std::string> out;
    size_t i = 0;
    for (char k : shape) {
        if (k == 'C' && i + 2 <= c.size()) {
            out.push_back("C" + std::to_string(c[i] | c[i + 1] << 8));
            i += 2;
        } else if (k == 'R' && i + 3 <= c.size()) {
            out.push_back("R" + std::to_string(rig::row_of(c, i)));
            i += 3;
        } else {
            out.push_back("?");
        }
    }
    if (i != c.size()) out.push_back("+" + std::to_string(c.size() - i));
    return out;
}
std::string C(uint32_t column) { return "C" + std::to_string(column); }
std::string R(uint32_t r) { return "R" + std::to_string(r); }

class Hcq : public HcqTest {};

TEST_F(Hcq, RingWrapAnnouncesTheEntriesUpToTheEndFirstAndAKickWithNothingNewWritesNothing) {
    const uint32_t doorbell = 0x118;
    // Nothing has been queued yet, so this kick must leave the doorbell alone.
    tessela_hcq_kick(ch);
    EXPECT_TRUE(written(doorbell).empty());

    // Leaves two free entries before the end: values 0 and 1 go there, and 2, 3 and 4 go to the
    // start of the ring.
    skip_to(TESSELA_HCQ_ENTRIES - 2);
    for (uint32_t i = 0; i < 5; ++i) tessela_hcq_reg(ch, 0x1700, i);
    tessela_hcq_kick(ch);
    // The doorbell counts bytes at 8 per entry and is written once per contiguous run, so five
    // entries across the wrap give 16 and then 24.
    EXPECT_EQ(written(doorbell), (std::vector<uint32_t>{2 * 8, 3 * 8}));
    EXPECT_EQ(ch->hcq->published, 3u);
    const std::vector<rig::Entry> entries = take_entries();
    ASSERT_EQ(entries.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(entries[i].value, i);
        // A queued entry carries the register offset raised by 0x8000, so 0x1700 appears as
        // 0x9700.
        EXPECT_EQ(entries[i].offset, 0x8000u + 0x1700u);
    }
    EXPECT_EQ(ch->hcq->ring[0].value, 2u) << "the third entry lands at the ring start";

    // The published position already equals the write position, so no third doorbell write may
    // appear. The single entry queued next then announces just 8 bytes.
    tessela_hcq_kick(ch);
    EXPECT_EQ(written(doorbell).size(), 2u);
    tessela_hcq_reg(ch, 0x1700, 9);
    tessela_hcq_kick(ch);
    EXPECT_EQ(written(doorbell).back(), 8u);
}

TEST_F(Hcq, EveryFiftyFirstCommandReportsAndAForcedOneRestartsTheSpacing) {
    // Only command 80 asks for a report itself. The others report when 51 commands have passed
    // since the last report, and the last argument picks no rebuild pad, which decodes as 0x1F
    // below.
    for (uint32_t i = 1; i <= 140; ++i) tessela_hcq_bank_cmd(ch, 1, HCQ_OP_READ, i == 80, 0xFFFFFFFFu);
    const Decoded d = take();
    ASSERT_EQ(d.ops.size(), 140u);
    std::vector<uint32_t> reported;
    for (size_t i = 0; i < d.ops.size(); ++i) {
        const rig::Cmd& c = d.ops[i].cmd;
        EXPECT_TRUE(c.well_formed) << i;
        EXPECT_EQ(c.bank, 1u);
        EXPECT_EQ(c.rebuild, 0x1Fu);
        if (c.report) reported.push_back((uint32_t)i + 1);
    }
    // The forced report restarts the count, so the next one is due at 80 + 51 = 131 rather than at
    // 102. The last nine commands stay unreported.
    EXPECT_EQ(reported, (std::vector<uint32_t>{51, 80, 131}));
    EXPECT_EQ(ch->bank_submitted[1], 140u);
    EXPECT_EQ(ch->bank_reported[1], 131u);
}

TEST_F(Hcq, RowCyclesCarryBlockBasePageInBlockUpperChipAndThePageMap) {
    // Banks 0 and 1 sit on the first chip select, so rows for banks 2 and 3 must carry the upper
    // chip bit as well.
    ch->first_cs_banks = 2;
    ch->upper_chip_bit = 1u << 20;
    struct Case {
        uint32_t leb, page;
        bool slc;
        uint32_t want;
    } cases[] = {
        {3, 1, false, row(3, 1)},                 // bank 1, first page of the block
        {3, 9, false, row(3, 9)},                 // third stripe: page in block 2
        {3, 10, false, row(3, 10) | 1u << 20},    // bank 2 is on the second chip select
        {0, 255, false, row(0, 255) | 1u << 20},
        {3, 9, true, row(3, 0) | 5},              // the page map turns page 2 into 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        // The map is handed the page within the block, after the bank has been divided out: page 9
        // arrives as 2 and becomes 5, so the row is 320 | 5 = 325. The lambda captures nothing,
        // which lets it convert to the plain function pointer of the hook.
        uint32_t (*map)(uint32_t, uint32_t, uint32_t) = [](uint32_t page, uint32_t ppb, uint32_t) {
            EXPECT_EQ(ppb, 64u);
            return page * 2 + 1;
        };
        ch->cmd_hooks.slc_page_map = c.slc ? map : nullptr;
        tessela_hcq_row_cycles(ch, c.leb, c.page % 4, c.page, 0, 0xFFFFFFFFu, 0);
        // Row cycles only queue parameters; the command after them closes the operation, so that
        // the decoder returns one op holding those cycles.
        tessela_hcq_bank_cmd(ch, c.page % 4, HCQ_OP_ERASE, true, 0xFFFFFFFFu);
        const Decoded d = take();
        ASSERT_EQ(d.ops.size(), 1u);
        EXPECT_EQ(tokens(d.ops[0].cycles, "R"), std::vector<std::string>{R(c.want)});
    }
}

TEST_F(Hcq, TwoPlaneReadsAddressBothPlanesInEachDialect) {
    set_geometry(2);
    const uint32_t leb = 4, page = 6, bank = 2;
    // 2 chunks at offset 1024: raw offset 1152 per plane half is 576, column 576 / 7.
    const uint32_t col = 576 / 7;
    const uint32_t p = 1u << 15, f = 1u << 6;
    // Plane 0 gets row 769 and plane 1 row 833. They differ only in bit 6, the plane bit f, and
    // both lie below bit 15, the bit p that dialect 2 clears in some cycles.
    const uint32_t r0 = row(leb, page, 2, 0), r1 = row(leb, page, 2, 1);
    struct Case {
        uint32_t dialect;
        const char* shape;
        std::vector<std::string> want;
    } cases[] = {
        {1, "CRCRCRCR", {C(col), R(r0), C(col), R(r1), C(col), R(r0), C(col), R(r1)}},
        {2, "RRCRCCRC", {R(r0 & ~p), R(r1 | f), C(0), R(r0 & ~p), C(col), C(0), R((r1 & ~p) | f), C(col)}},
        {3, "RRCRCCRC", {R(r0), R(r1), C(col), R(r0), C(col), C(col), R(r1), C(col)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialect);
        ch->two_plane_mode = c.dialect;
        auto rq = request();
        const tessela_leb_addr a = tessela_leb_addr_make(leb, tessela_leb_page_offset(ch, leb, page) + 1024);
        ASSERT_EQ(rig::read_page(ch, rq.get(), a, 1024), 0);
        const Decoded d = take();
        ASSERT_EQ(d.ops.size(), 1u);
        EXPECT_EQ(d.ops[0].cmd.op, HCQ_OP_READ_2P);
        EXPECT_EQ(d.ops[0].cmd.bank, bank);
        EXPECT_EQ(tokens(d.ops[0].cycles, c.shape), c.want);
        EXPECT_EQ(d.ops[0].mask0, 0xFFu);
        EXPECT_EQ(d.ops[0].mask1, 0xFFu);
        EXPECT_EQ(rq->resource_used[TESSELA_RES_BANK_PARAM + bank], d.ops[0].cycles.size());
        // The next dialect reads the same page. Without forgetting the open page, that read could
        // go out as an open-page read instead of the full sequence under test.
        ch->open_page[bank].valid = TESSELA_OPEN_PAGE_RESET;
    }
}

TEST_F(Hcq, TwoPlaneErasesAndProgramsUseTheDialectRows) {
    set_geometry(2);
    const uint32_t p = 1u << 15, f = 1u << 6;
    for (uint32_t dialect : {1u, 2u}) {
        SCOPED_TRACE(dialect);
        ch->two_plane_mode = dialect;
        // The erase contributes one op for each of the four banks and the program a fifth, and a
        // single take below decodes them in that order.
        emit_erase_op(ch, request().get(), 5);
        tessela_flush_program record{};
        record.leb = 5;
        record.page = 4;   // bank 0, page 1 of the block
        for (uint32_t& n : record.resource_needs) n = 1000;
        emit_flush_program_op(ch, &record);
        const Decoded d = take();
        ASSERT_EQ(d.ops.size(), 5u);
        const uint32_t e0 = row(5, 0, 2, 0), e1 = row(5, 0, 2, 1);
        const uint32_t w0 = row(5, 4, 2, 0), w1 = row(5, 4, 2, 1);
        // Dialect 1 sends both rows as they are; dialect 2 clears bit 15 in plane 0's row and sets
        // bit 6 in plane 1's. For LEB 5 the erase rows are 896 and 960, and the program rows 897
        // and 961.
        const bool d2 = dialect == 2;
        for (uint32_t b = 0; b < 4; ++b) {
            EXPECT_EQ(d.ops[b].cmd.op, HCQ_OP_ERASE_2P);
            EXPECT_TRUE(d.ops[b].cmd.report);
            EXPECT_EQ(tokens(d.ops[b].cycles, "RR"),
                      (std::vector<std::string>{R(d2 ? e0 & ~p : e0), R(d2 ? e1 | f : e1)}));
        }
        const NandOp& prog = d.ops[4];
        EXPECT_EQ(prog.reg, 0xD00u);
        EXPECT_EQ(prog.cmd.op, HCQ_OP_PROGRAM_2P);
        EXPECT_EQ(tokens(prog.cycles, "RR"), (std::vector<std::string>{R(d2 ? w0 & ~p : w0), R(d2 ? w1 | f : w1)}));
        // Each plane carries half the bank page: ceil(6912 / 7) columns of 8 padded pads, in units of them.
        EXPECT_EQ(prog.len0, (6912u + 6) / 7);
        EXPECT_EQ(prog.len1, (6912u + 6) / 7);
    }
}

// The open-page rules, one scenario per row: a sequence of steps, each a read (with its flags) or an
// erase or a program of the bank, and the op and cycle count the last read must use.
TEST_F(Hcq, OpenPageRulesDecideBetweenColumnOnlyOpenPageAndFullReads) {
    enum Step { READ, READ_OTHER_PAGE, ERASE, PROGRAM, RESET };
    struct Case {
        const char* name;
        bool read_continue;
        std::vector<Step> before;
        uint64_t flags;
        uint32_t op;
        // Five cycles mean a full address, two for the column and three for the row; two cycles
        // mean the column alone.
        size_t cycles;
    } cases[] = {
        {"first read", true, {}, 0, HCQ_OP_READ, 5},
        {"same page, read-continue", true, {READ}, 0, HCQ_OP_READ_OPEN, 2},
        {"same page, no read-continue", false, {READ}, 0, HCQ_OP_READ_OPEN, 5},
        {"another page of the bank", true, {READ, READ_OTHER_PAGE}, 0, HCQ_OP_READ, 5},
        {"after an erase", true, {READ, ERASE}, 0, HCQ_OP_READ, 5},
        {"after a program of the bank", true, {READ, PROGRAM}, 0, HCQ_OP_READ, 5},
        {"after a bank reset", true, {READ, RESET}, 0, HCQ_OP_READ, 5},
        {"rebuild pad", true, {READ}, TESSELA_REQ_PADS_PICKED, HCQ_OP_READ, 5},
        {"ECC check", true, {READ}, TESSELA_REQ_ECC_CHECK, HCQ_OP_READ, 5},
        {"flush note, page open", true, {READ}, TESSELA_REQ_FLUSH_NOTE, HCQ_OP_READ_OPEN, 2},
        {"flush note, no page open", true, {}, TESSELA_REQ_FLUSH_NOTE, HCQ_OP_READ_OPEN, 5},
        {"flush note after a program", true, {READ, PROGRAM}, TESSELA_REQ_FLUSH_NOTE, HCQ_OP_READ_OPEN, 5},
    };
    const uint32_t leb = 3, page = 5, bank = 1;
    const uint32_t page_offset = tessela_leb_page_offset(ch, leb, page);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one channel, so each starts with no page open on any bank.
        for (tessela_open_page& o : ch->open_page) o.valid = TESSELA_OPEN_PAGE_RESET;
        ch->open_page_cache = 1;
        ch->read_continue = c.read_continue;
        for (Step s : c.before) {
            if (s == READ || s == READ_OTHER_PAGE) {
                // Page 9 is the next page on the same bank as page 5, so this read replaces the
                // open page instead of opening one elsewhere.
                const uint32_t pg = s == READ ? page : page + 4;
                ASSERT_EQ(rig::read_page(ch, request().get(),
                                       tessela_leb_addr_make(leb, tessela_leb_page_offset(ch, leb, pg)), 512),
                          0);
            } else if (s == ERASE) {
                emit_erase_op(ch, request().get(), 7);
            } else if (s == PROGRAM) {
                tessela_flush_program record{};
                record.leb = 4;
                // Pages 0 to 3 lie on banks 0 to 3, so using the bank number as the page puts the
                // program on the bank under test, in a different LEB.
                record.page = bank;
                for (uint32_t& n : record.resource_needs) n = 1000;
                emit_flush_program_op(ch, &record);
            } else {
                AtDispatch dispatch;
                tessela_hcq_bank_reset(ch, bank);
            }
        }
        // Discards what the preparing steps queued, so the op decoded below belongs to the last
        // read alone.
        take();
        auto rq = request(c.flags);
        rq->rr_pads[bank] = 3;
        ASSERT_EQ(rig::read_page(ch, rq.get(), tessela_leb_addr_make(leb, page_offset + 1024), 1024), 0);
        const Decoded d = take();
        ASSERT_EQ(d.ops.size(), 1u);
        const NandOp& op = d.ops[0];
        EXPECT_EQ(op.cmd.op, c.op);
        EXPECT_EQ(op.cmd.bank, bank);
        EXPECT_TRUE(op.cmd.well_formed);
        ASSERT_EQ(op.cycles.size(), c.cycles);
        // Offset 1024 is two chunks, or 1152 raw bytes, and 1152 / 7 rounds down to column 164.
        // The length checked below rounds up instead, to 165.
        EXPECT_EQ(op.cycles[0] | op.cycles[1] << 8, (int)(1024 / 512 * 576 / 7));
        if (c.cycles == 5) {
            EXPECT_EQ(rig::row_of(op.cycles, 2), row(leb, page));
        }
        // The picked pad is filled in for every case, but only the flag brings it into the
        // command; otherwise the field reads 0x1F.
        EXPECT_EQ(op.cmd.rebuild, c.flags & TESSELA_REQ_PADS_PICKED ? 3u : 0x1Fu);
        EXPECT_EQ(op.mask1, 0xFFu);
        EXPECT_EQ(op.len0, (2 * 576u + 6) / 7);
    }
}

TEST_F(Hcq, ReadsTagTheRequestAndChargeItsCommandAndCycles) {
    auto rq = request();
    const uint32_t leb = 2, page = 6;   // bank 2
    // A nonzero starting count separates the two tags: the first keeps the count before the read,
    // 40, and the second the count once the read is included, 41.
    ch->bank_submitted[2] = 40;
    ASSERT_EQ(rig::read_page(ch, rq.get(), tessela_leb_addr_make(leb, tessela_leb_page_offset(ch, leb, page)), 512), 0);
    EXPECT_EQ(rq->bank_mask, 1u << 2);
    EXPECT_EQ(rq->bank_cmd_tags[0][2], 40u);
    EXPECT_EQ(rq->bank_cmd_tags[1][2], 41u) << "the completion count that retires it";
    EXPECT_EQ(rq->resource_used[TESSELA_RES_BANK_CMD + 2], 1u);
    EXPECT_EQ(rq->resource_used[TESSELA_RES_BANK_PARAM + 2], 5u);
    // The five cycles have been charged to the request along with the command, so none may be left
    // over for the next one.
    EXPECT_EQ(ch->pending_params, 0u);

    // An unmapped LEB or a read without a layout emits nothing.
    EXPECT_EQ(rig::read_page(ch, rq.get(), tessela_leb_addr_make(TESSELA_LEB_NONE, 0), 512), -22);
    ch->cmd_hooks.read_layout = nullptr;
    EXPECT_EQ(rig::read_page(ch, rq.get(), tessela_leb_addr_make(leb, 0), 512), -25);
}

TEST_F(Hcq, OveruseFailsTheChannelButTheWordsAreStillQueued) {
    // The channel must be running first, or the change to failed could not be attributed to the
    // overuse.
    knrv_state_init(&ch->state, TESSELA_CHANNEL_RUNNING);
    auto rq = request();
    rq->resource_needs[TESSELA_RES_BANK_PARAM + 0] = 4;   // a full read needs 5 cycles
    // The read still returns 0. Overuse shows only in the channel state, so a caller cannot rely
    // on the return value to notice it.
    ASSERT_EQ(rig::read_page(ch, rq.get(), tessela_leb_addr_make(1, 0), 512), 0);
    EXPECT_EQ(ch->state.value, TESSELA_CHANNEL_FAILED);
    EXPECT_EQ(rq->resource_used[TESSELA_RES_BANK_PARAM + 0], 5u);
    EXPECT_EQ(take().ops.size(), 1u);

    // A flush record over its reservation likewise.
    knrv_state_init(&ch->state, TESSELA_CHANNEL_RUNNING);
    // The record is zeroed, so its reservation is nothing and even the first command exceeds it.
    // The other tests set 1000 for each need to stay clear of this.
    tessela_flush_program record{};
    record.leb = 1;
    emit_flush_program_op(ch, &record);
    EXPECT_EQ(ch->state.value, TESSELA_CHANNEL_FAILED);
    EXPECT_EQ(record.resource_used[TESSELA_RES_BANK_CMD], 1u);
    EXPECT_EQ(take().ops.size(), 1u);
}

TEST_F(Hcq, EraseCommandsEveryBankWithAReportAndAllPadsForAHeaderPage) {
    for (lebmap_row& r : std::span(ch->lebmap->rows, rig::kEbs)) {
        // The value 0x7D has bits 1 and 7 clear, which makes the row's mask distinguishable from
        // the full mask 0xFF expected for a header page.
        for (uint32_t b = 0; b < 4; ++b) r.plane_mask[b][0] = 0x7D;   // pad 1 retired
    }
    for (uint64_t flags : {0ull, (unsigned long long)TESSELA_REQ_HEADER_PAGE}) {
        auto rq = request(flags);
        emit_erase_op(ch, rq.get(), 9);
        const Decoded d = take();
        ASSERT_EQ(d.ops.size(), 4u);
        for (uint32_t b = 0; b < 4; ++b) {
            EXPECT_EQ(d.ops[b].cmd.bank, b);
            EXPECT_EQ(d.ops[b].cmd.op, HCQ_OP_ERASE);
            EXPECT_TRUE(d.ops[b].cmd.report);
            // An erase addresses the block through its first page, so each bank gets the same row:
            // (9 + 2) << 6 = 704.
            EXPECT_EQ(tokens(d.ops[b].cycles, "R"), std::vector<std::string>{R(row(9, 0))});
            EXPECT_EQ(d.ops[b].mask1, flags ? 0xFFu : 0x7Du);
            EXPECT_EQ(rq->bank_cmd_tags[1][b], ch->bank_submitted[b]);
            // Each erase carries a report whatever the spacing says, so the reported count catches
            // up with the submitted one on every bank.
            EXPECT_EQ(ch->bank_reported[b], ch->bank_submitted[b]);
            EXPECT_EQ(ch->open_page[b].valid, TESSELA_OPEN_PAGE_ERASED);
        }
    }
}

TEST_F(Hcq, FlushProgramQueuesSeedsLayoutRowAndMaskButDoesNotCountOnTheBank) {
    for (bool note : {false, true}) {
        SCOPED_TRACE(note);
        tessela_flush_program record{};
        record.leb = 6;
        record.page = 9;   // bank 1, page 2 of the block
        record.flush_note = note;
        for (uint32_t& n : record.resource_needs) n = 1000;
        emit_flush_program_op(ch, &record);
        const Decoded d = take();
        ASSERT_EQ(d.ops.size(), 1u);
        const NandOp& op = d.ops[0];
        EXPECT_EQ(op.reg, 0xD00u);
        EXPECT_EQ(op.cmd.op, note ? HCQ_OP_PROGRAM_NOTE : HCQ_OP_PROGRAM);
        EXPECT_TRUE(op.cmd.report);
        EXPECT_EQ(op.cmd.bank, 1u);
        EXPECT_EQ(tokens(op.cycles, "R"), std::vector<std::string>{R(row(6, 9))});
        // For 13824 raw bytes the columns round up to 1975, and 8 pads make t 15800. The layout
        // register then holds 1728 in its low half and 1975 in its high half.
        const uint32_t u = 24 * 576, t = (u + 6) / 7 * 8;
        EXPECT_EQ(op.len0, t / 8);
        EXPECT_EQ(op.mask1, 0xFFu);
        EXPECT_FALSE(d.seeds_program.empty());
        // Seeds, then the packetizer layout, data-pad mask and parity pad, before the command.
        std::vector<uint32_t> offs;
        for (auto [off, v] : d.regs) offs.push_back(off);
        ASSERT_GE(offs.size(), 4u);
        EXPECT_EQ(offs[0], 0x428u);
        const auto layout = std::find(offs.begin(), offs.end(), 0x1548u);
        ASSERT_NE(layout, offs.end());
        EXPECT_EQ(d.regs[layout - offs.begin()].second, u / 8 | (t / 8) << 16);
        EXPECT_EQ(*(layout + 1), 0x1580u);
        EXPECT_EQ(*(layout + 2), 0x1584u);
        // The count stays at zero because the program is only armed here; whoever asks for it
        // later has to raise the count. The resource charge is taken now all the same, three row
        // cycles without a column.
        EXPECT_EQ(ch->bank_submitted[1], 0u);
        EXPECT_EQ(record.resource_used[TESSELA_RES_BANK_PARAM + 1], 3u);
    }
}

TEST_F(Hcq, PadLayoutsGiveThePaddedCountAndTheLayoutDivisor) {
    struct Case {
        // The padded count need not be at or above the total: 12 pads become 24, while 25 also
        // become 24. Only the 30-pad layout uses a divisor of 10.
        uint32_t total, padded, divisor;
    } cases[] = {{8, 8, 8}, {12, 24, 8}, {16, 16, 8}, {24, 24, 8}, {25, 24, 8}, {30, 30, 10}};
    const uint32_t saved = ch->geometry.total_pads;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        ch->geometry.total_pads = c.total;
        EXPECT_EQ(tessela_padded_pads(ch), c.padded);
        EXPECT_EQ(tessela_layout_divisor(ch), c.divisor);
        // The program layout's transfer field is in units of the divisor.
        uint32_t lengths[2];
        tessela_program_layout(ch, 6, 1, lengths);
        // The returned length is in full units and the register field is scaled down. With 30
        // pads, 1975 * 30 = 59250 goes into the field as 5925.
        const uint32_t u = ch->lebmap->rows[6].plane_raw_bytes[1][0], t = (u + 6) / 7 * c.padded;
        EXPECT_EQ(lengths[0], t);
        const Decoded d = take();
        ASSERT_FALSE(d.regs.empty());
        EXPECT_EQ(d.regs[0], (std::pair<uint32_t, uint32_t>{0x1548u, u / 8 | (t / c.divisor) << 16}));
    }
    // Puts the pad count back before the fixture's teardown runs on this channel.
    ch->geometry.total_pads = saved;
}

TEST_F(Hcq, BarrierAndResetWordsAndTheWaitForTheirCompletion) {
    auto rq = request();
    tessela_hcq_barrier(ch, rq.get(), 3);
    Decoded d = take();
    ASSERT_EQ(d.ops.size(), 1u);
    EXPECT_EQ(d.regs.front(), (std::pair<uint32_t, uint32_t>{0x194, 0xFFFFFFFF}));
    // The bank number sits in the top four bits of the word, so bank 3 gives 0x37EFFFFB; the reset
    // of bank 2 below gives 0x27CFFFF2.
    EXPECT_EQ(d.regs.back().second, 3u << 28 | 0x07EFFFFB);
    EXPECT_EQ(rq->bank_cmd_tags[1][3], 1u);

    // The hook is a plain function pointer, so its lambda cannot capture; a static counter can be
    // used without capturing. It is cleared explicitly because it keeps its value between runs in
    // one process.
    static int polls;
    polls = 0;
    ch->cmd_hooks.process_completions = [](tessela_channel* c) {
        // The first two polls bring no progress and the third completes the bank, so the wait has
        // to return after exactly three.
        if (++polls == 3) c->bank_completed[2] = c->bank_submitted[2];
        return 0;
    };
    AtDispatch dispatch;
    tessela_hcq_bank_reset(ch, 2);
    d = take();
    ASSERT_EQ(d.ops.size(), 1u);
    EXPECT_EQ(d.regs.back().second, 2u << 28 | 0x07CFFFF2);
    EXPECT_TRUE(d.ops[0].cmd.well_formed);
    EXPECT_EQ(written(0x118).size(), 1u) << "the reset kicks the queue itself";
    EXPECT_EQ(ch->open_page[2].valid, TESSELA_OPEN_PAGE_RESET);
    EXPECT_EQ(tessela_wait_bank_completions(ch, ch->bank_submitted[2], 2), 0);
    EXPECT_EQ(polls, 3);

    // A bank that never completes: -1 after 1100 polls.
    polls = 100;
    const uint64_t before = nrvplat::clock_elapsed();
    EXPECT_EQ(tessela_wait_bank_completions(ch, ch->bank_submitted[2] + 1, 2), -1);
    EXPECT_EQ(polls, 1200);
    // The lower bound is (1000 + 11000) * 10 = 120000 units of the manual clock.
    EXPECT_GE(nrvplat::clock_elapsed() - before, (1000 + 1100 * 10) * 10ull);
}

TEST_F(Hcq, ThresholdsAreUploadedOnlyWhenTheBankHoldsOthers) {
    ch->eq_threshold_count = 2;
    // The lookup sets bit 7 in each byte and this mask removes it, so the uploaded words prove
    // that the mask was applied.
    ch->eq_threshold_and = 0x7F;
    ch->eq_lanes = 8;
    ch->cmd_hooks.eq_lookup = [](tessela_channel*, uint32_t leb, uint32_t, tessela_eq_cache* t) {
        for (uint32_t k = 0; k < 2; ++k) {
            // Each byte depends on the LEB, the threshold and the pad. For LEB 1 the first
            // threshold gives 0x90 to 0x97, or 0x10 to 0x17 after the mask.
            for (uint32_t pad = 0; pad < 8; ++pad) t->bytes[k][pad] = (uint8_t)(0x80 | (leb * 16 + k * 8 + pad));
        }
        return 0;
    };
    auto read = [&](uint32_t leb, uint64_t flags) {
        auto rq = request(flags);
        rq->eq_mask = 1u;
        // These offsets are set on every request but must stay unused until a read carries the
        // retry flag; they start at 0x40, apart from the bytes the lookup gives for LEBs 1 and 2.
        for (uint32_t pad = 0; pad < 8; ++pad) rq->threshold_offsets[pad] = (uint8_t)(0x40 + pad);
        EXPECT_EQ(rig::read_page(ch, rq.get(), tessela_leb_addr_make(leb, 0), 512), 0);
        return take();
    };
    Decoded d = read(1, 0);
    ASSERT_EQ(d.ops.size(), 2u);
    EXPECT_EQ(d.ops[0].cmd.op, HCQ_OP_APPLY_THRESHOLDS);
    EXPECT_EQ(d.ops[1].cmd.op, HCQ_OP_READ);
    // Two thresholds of two words each, bytes ANDed with the profile's mask, pad 4k + j in byte j.
    EXPECT_EQ(d.eq_data, (std::vector<uint32_t>{0x13121110, 0x17161514, 0x1B1A1918, 0x1F1E1D1C}));
    EXPECT_EQ(read(1, 0).ops.size(), 1u) << "the bank holds these thresholds";
    EXPECT_EQ(read(2, 0).ops.size(), 2u) << "another EB's thresholds";
    // The bank already holds the lookup's thresholds for this LEB, yet the retry must upload again
    // because its offsets differ from them.
    d = read(2, TESSELA_REQ_EQ_RETRY);
    ASSERT_EQ(d.ops.size(), 2u);
    EXPECT_EQ(d.eq_data.front(), 0x43424140u) << "a retry's own offsets";
}

TEST_F(Hcq, FullReadsCountTowardTheReadDisturbThreshold) {
    ch->read_disturb_threshold = 3;
    ch->open_page_cache = 1;
    for (int i = 0; i < 3; ++i) {
        // Forgetting the open page makes the first read of each round a full one, which is the
        // kind that counts.
        ch->open_page[0].valid = TESSELA_OPEN_PAGE_RESET;
        // Checked before each round, at counts 0, 1 and 2, so the flag may not appear before the
        // third full read.
        EXPECT_EQ(ch->eb_info_table[5].flags & EB_INFO_URGENT_GROOM, 0u);
        ASSERT_EQ(rig::read_page(ch, request().get(), tessela_leb_addr_make(5, 0), 512), 0);
        // The same page again is an open-page read, which does not count.
        ASSERT_EQ(rig::read_page(ch, request().get(), tessela_leb_addr_make(5, 0), 512), 0);
    }
    // Six reads were made and three counted, all on bank 0, where page 0 lies.
    EXPECT_EQ(ch->eb_info_table[5].reads[0], 3u);
    EXPECT_NE(ch->eb_info_table[5].flags & EB_INFO_URGENT_GROOM, 0u);
}

}  // namespace
