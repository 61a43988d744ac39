// Tests of the atomic-write recovery note: the entries it builds for one or two EBs, the refusal of a
// range of more EBs than it holds, holes applied only where the EB is still the one the note saw, the
// append of the kept note and its copy.
#include <gtest/gtest.h>

#include <cstring>

#include "bdev_rig.h"
#include "store/atomic_note.h"

namespace {

class AtomicNoteTest : public BdevRigTest {
protected:
    void SetUp() override {
        BdevRigTest::SetUp();
        if (HasFatalFailure()) return;
        eb = log->append_eb;
        H = log->geometry.header_area;
        P = log->geometry.packet_bytes;
    }
    nv_addr at(uint16_t e, uint32_t packet) const { return nv_addr_make(e, H + packet * P); }
    // The chain after the append EB as a replay would have it: eb -> eb + 1 -> eb + 2.
    void chain_after() {
        for (uint16_t e = eb; e < eb + 2; ++e) {
            table_[e].next_eb = (uint16_t)(e + 1);
            table_[e + 1].prev_eb = e;
            table_[e + 1].sequence = table_[e].sequence + NRV_LEB_SEQUENCE_STEP;
        }
    }
    struct Entry {
        uint64_t sequence;
        uint32_t first, last;
        uint16_t eb;
    };
    Entry entry(uint32_t i) const {
        const uint8_t* e = log->atomic_note + 16 + i * 24;
        Entry r{};
        std::memcpy(&r.sequence, e, 8);
        std::memcpy(&r.first, e + 8, 4);
        std::memcpy(&r.last, e + 12, 4);
        std::memcpy(&r.eb, e + 20, 2);
        return r;
    }
    uint16_t count() const {
        uint16_t c;
        std::memcpy(&c, log->atomic_note + 10, 2);
        return c;
    }
    uint16_t eb = 0;
    uint32_t H = 0, P = 0;
};

TEST_F(AtomicNoteTest, OneOrTwoEbsGiveOneEntryEachAndMoreAreRefused) {
    ASSERT_EQ(nrv_atomic_note_build(log, at(eb, 3), at(eb, 9)), 0);
    ASSERT_NE(log->atomic_note, nullptr);
    EXPECT_EQ(log->atomic_note[0], 0xA0);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(entry(0).eb, eb);
    EXPECT_EQ(entry(0).first, 3u);
    EXPECT_EQ(entry(0).last, 9u);
    EXPECT_EQ(entry(0).sequence, table_[eb].sequence);

    chain_after();
    const uint32_t area = nrv_log_eb_area_packets(log, eb);
    ASSERT_EQ(nrv_atomic_note_build(log, at(eb, area - 2), at(eb + 1, 4)), 0);
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(entry(0).first, area - 2);
    EXPECT_EQ(entry(0).last, area - 1);
    EXPECT_EQ(entry(1).eb, eb + 1);
    EXPECT_EQ(entry(1).first, 0u);
    EXPECT_EQ(entry(1).last, 4u);
    EXPECT_EQ(entry(1).sequence, table_[eb + 1].sequence);

    // Three EBs do not fit the note: refused, and nothing is kept for attach to write.
    nrvplat::clear_debug_capture();
    EXPECT_EQ(nrv_atomic_note_build(log, at(eb, area - 2), at(eb + 2, 4)), -22);
    EXPECT_EQ(log->atomic_note, nullptr);
    EXPECT_EQ(logged("spans more than 2 EBs"), 1u);
    // An end EB the chain never reaches is refused the same way.
    EXPECT_EQ(nrv_atomic_note_build(log, at(eb + 2, 1), at(eb, 4)), -22);
    EXPECT_EQ(log->atomic_note, nullptr);
}

TEST_F(AtomicNoteTest, HolesAreSetOnlyWhereTheEbIsStillTheOneTheNoteSaw) {
    chain_after();
    const uint32_t area = nrv_log_eb_area_packets(log, eb);
    ASSERT_EQ(nrv_atomic_note_build(log, at(eb, area - 2), at(eb + 1, 4)), 0);
    nrv_leb_set_func_state(eb + 1, log, NRV_LEB_FUNC_CLOSED);
    table_[eb + 1].sequence += NRV_LEB_SEQUENCE_STEP;   // erased and written again since
    ASSERT_EQ(nrv_atomic_note_apply(log, log->atomic_note), 0);
    EXPECT_EQ(table_[eb].atomic_hole.first_packet, area - 2);
    EXPECT_EQ(table_[eb].atomic_hole.end_packet, area);
    EXPECT_EQ(table_[eb].atomic_hole.start_offset, H + (area - 2) * P);
    EXPECT_EQ(table_[eb].atomic_hole.end_offset, H + area * P);
    EXPECT_EQ(table_[eb + 1].atomic_hole.end_packet, 0u);
    // The same EB but no longer written: untouched too.
    table_[eb + 1].sequence -= NRV_LEB_SEQUENCE_STEP;
    nrv_leb_set_func_state(eb + 1, log, NRV_LEB_FUNC_ERASED);
    ASSERT_EQ(nrv_atomic_note_apply(log, log->atomic_note), 0);
    EXPECT_EQ(table_[eb + 1].atomic_hole.end_packet, 0u);
}

// A note read back from the media names its packets itself: a range that is inverted or leaves the
// EB's data area (also one whose end would wrap) sets no hole, so the replay skips nothing for it.
TEST_F(AtomicNoteTest, ANoteWhoseRangeLeavesTheEbSetsNoHole) {
    const uint32_t area = nrv_log_eb_area_packets(log, eb);
    struct Range { uint32_t first, last; };
    const Range bad[] = {{0, 0xFFFFFFFFu}, {9, 3}, {area - 1, area}, {area, area + 2}};
    for (const Range& r : bad) {
        SCOPED_TRACE(r.last);
        ASSERT_EQ(nrv_atomic_note_build(log, at(eb, 3), at(eb, 9)), 0);
        std::memcpy(log->atomic_note + 16 + 8, &r.first, 4);
        std::memcpy(log->atomic_note + 16 + 12, &r.last, 4);
        table_[eb].atomic_hole = {};
        ASSERT_EQ(nrv_atomic_note_apply(log, log->atomic_note), 0);
        EXPECT_EQ(table_[eb].atomic_hole.first_packet, 0u);
        EXPECT_EQ(table_[eb].atomic_hole.end_packet, 0u);
        EXPECT_EQ(table_[eb].atomic_hole.start_offset, 0u);
        EXPECT_EQ(table_[eb].atomic_hole.end_offset, 0u);
    }
    // The last packet of the area is still a hole's end.
    ASSERT_EQ(nrv_atomic_note_build(log, at(eb, 3), at(eb, area - 1)), 0);
    ASSERT_EQ(nrv_atomic_note_apply(log, log->atomic_note), 0);
    EXPECT_EQ(table_[eb].atomic_hole.end_packet, area);
}

TEST_F(AtomicNoteTest, AWrittenNoteCountsValidAndIsLetGo) {
    EXPECT_EQ(nrv_atomic_note_write(log), 0);   // nothing kept: nothing written
    EXPECT_EQ(table_[eb].valid_count, 0);
    ASSERT_EQ(nrv_atomic_note_build(log, at(eb, 3), at(eb, 9)), 0);
    EXPECT_EQ(nrv_atomic_note_write(log), 0);
    EXPECT_EQ(log->atomic_note, nullptr);
    EXPECT_EQ(table_[eb].valid_count, 1);
    EXPECT_EQ(valid_bits(eb), 1);
}

TEST_F(AtomicNoteTest, TheCopyKeepsEveryFieldAndRefusesMoreThanTwoEntries) {
    chain_after();
    ASSERT_EQ(nrv_atomic_note_build(log, at(eb, 5), at(eb + 1, 4)), 0);
    uint8_t copy[NRV_ATOMIC_NOTE_BYTES];
    ASSERT_EQ(nrv_atomic_note_copy(copy, log->atomic_note), 0);
    EXPECT_EQ(0, std::memcmp(copy, log->atomic_note, NRV_ATOMIC_NOTE_BYTES));
    ASSERT_EQ(nrv_atomic_note_copy(copy, copy), 0);   // in place
    EXPECT_EQ(0, std::memcmp(copy, log->atomic_note, NRV_ATOMIC_NOTE_BYTES));
    copy[10] = 3;
    EXPECT_EQ(nrv_atomic_note_copy(copy, copy), -22);
}

}  // namespace
