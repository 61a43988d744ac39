// The media event log on the copy EBs of the simulated card: write groups and the pages they end, the
// end search, the replay's limits and what it applies, pad retirement down to the floor, and the
// wear and error-counter producers.
#include <gtest/gtest.h>

#include "lebmap_rig.h"

namespace {

using engine_rig::Buffer;

// Fixture for the log tests. Setup writes the empty log to the card once and notes copy 0's first
// log page, the base against which tests check how far next_page moved. Tests then append entities
// or lay down raw copies, and reload to see what a replay rebuilds from the card alone.
class Mel : public LebmapRigTest {
protected:
    void SetUp() override {
        LebmapRigTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(sync(), 0);
        first = lebmap_mel_first_page(ch, 0);
    }
    // An entity of an unlisted type (kept unchanged) of length bytes.
    uint8_t* filler(uint32_t length) { return mel_append(map, 0x0777, length, false); }
    // Returns the number of entities found in the copy, end entities not counted, and sets next to
    // the page where the next group would start. The scan goes through a card buffer of its own,
    // so the map's buffers stay untouched.
    int find_end(uint32_t copy, uint32_t* next) {
        Buffer buffer(map->buffer_bytes);
        return mel_find_end(ch, map->copy[copy].eb, buffer.data(), next);
    }
    // Both copies laid down with the same log.
    void write_both(const std::vector<uint8_t>& header0, const std::vector<uint8_t>& stream) {
        // Only the log is shared: copy 1 gets a header made for its own index, while the caller
        // chooses copy 0's.
        const auto header1 = header_image(1);
        write_raw_copy(0, header0, stream);
        write_raw_copy(1, header1, stream);
    }
    uint32_t first = 0;
};

TEST_F(Mel, AnEmptyLogEndsAtTheFirstPageAfterTheHeader) {
    uint32_t next = 0;
    EXPECT_EQ(find_end(0, &next), 0);
    EXPECT_EQ(next, first);
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(map->entity_count, 0u);
    EXPECT_EQ(mel_bytes().size(), 0u);
}

// Three groups are written one after another to the same log, so the entity count runs on across
// the cases while the page count is taken afresh for each.
TEST_F(Mel, WriteGroupsEndTheirPageAndTheEndEntityNeverStraddles) {
    const uint32_t page = engine_rig::kBankPage;
    const struct {
        const char* name;
        uint32_t entity_bytes;   // one group of this many bytes of entities
        uint32_t pages;          // pages the group takes
    } cases[] = {
        {"fills exactly one page with its end entity", page - MEL_END_BYTES, 1},
        {"leaves too little room for the end entity", page - 4, 2},
        {"continues on the next page", page + 100, 2},
    };
    uint32_t entities = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = map->copy[0].next_page;
        // The lock is held over the appends and the sync together, so the entities go out as a
        // single group.
        knrv_mutex_lock(&map->mutex);
        for (uint32_t left = c.entity_bytes; left > 0;) {
            // Cuts the group into entities of at most 3000 bytes without leaving a tail shorter
            // than the 4-byte entity header. With 3002 bytes left, taking 3000 would strand 2, so
            // it takes 2000 and then 1002.
            const uint32_t n = left > 3000 ? (left - 3000 < 4 ? 2000 : 3000) : left;
            ASSERT_NE(filler(n), nullptr);
            left -= n;
            ++entities;
        }
        ASSERT_EQ(lebmap_sync(ch, 0), 0);
        knrv_mutex_unlock(&map->mutex);
        EXPECT_EQ(map->copy[0].next_page, before + c.pages);
        uint32_t next = 0;
        EXPECT_EQ(find_end(0, &next), (int)entities);
        EXPECT_EQ(next, before + c.pages) << "the next group starts on a fresh page";
    }
    const auto log = mel_bytes();
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(mel_bytes(), log);
    EXPECT_EQ(map->entity_count, entities) << "end entities are never kept";
}

TEST_F(Mel, ReplayLimitsAndWhatIsApplied) {
    using namespace mel;
    // 0x0001 whose n claims more elements than it has; 0x0006 cut short; a bitmap bit of bank 59.
    std::vector<uint8_t> bad_count;
    // The length field covers one element but the count says 5. Such an entity does not fail the
    // load; it is kept in the log and counted.
    put16(bad_count, MEL_PAD_FAILURES);
    put16(bad_count, MEL_PAD_FAILURES_BYTES(1));
    put16(bad_count, 5);
    put32(bad_count, 400);
    put32(bad_count, 0);
    put32(bad_count, 0x90);
    std::vector<uint8_t> short_counters;
    put16(short_counters, MEL_ERROR_COUNTERS);
    put16(short_counters, 16);
    // Filled with 0x11 so that applying this truncated entity would show in the totals, which must
    // come from the complete one below.
    short_counters.resize(16, 0x11);
    std::vector<uint8_t> counters;
    put16(counters, MEL_ERROR_COUNTERS);
    put16(counters, MEL_ERROR_COUNTERS_BYTES);
    counters.resize(12, 0);
    put32(counters, 3);
    put32(counters, 2);
    put32(counters, 1);
    std::vector<uint8_t> largest;
    put16(largest, 0x0777);
    put16(largest, MEL_MAX_ENTITY_BYTES);
    largest.resize(MEL_MAX_ENTITY_BYTES, 0x5A);
    // Eight entities and an end. EB 7 is retired twice, and both entities stay in the log although
    // the second changes nothing.
    const auto stream = join({retire_pads(3, {2, 59 * 8 + 1}), retire_eb(40), retire_eb(7), retire_eb(7), bad_count,
                              short_counters, counters, largest, end(8)});
    write_both(header_image(0), stream);
    ASSERT_EQ(reload(), 0);
    // Pad 2 clears bit 2 of bank 0, 0xFF to 0xFB. The other bit, 59 * 8 + 1 = 473, names a bank
    // the card lacks and is passed over.
    EXPECT_EQ(map->rows[3].good_mask[0], 0xFBu);
    EXPECT_EQ(map->rows[7].status, LEBMAP_ROW_RETIRED);
    EXPECT_EQ(ch->ecc_sbeu, 3u);
    EXPECT_EQ(ch->ecc_sbeu_f, 2u);
    EXPECT_EQ(ch->ecc_mbeu, 1u);
    EXPECT_EQ(map->error_counter_entities, 1u);
    EXPECT_EQ(map->entity_count, 8u);
    EXPECT_EQ(mel_bytes(), std::vector<uint8_t>(stream.begin(), stream.end() - MEL_END_BYTES)) << "kept as stored";

    const struct {
        const char* name;
        uint32_t length;
        const char* message;
    } refused[] = {
        {"one byte above the largest", MEL_MAX_ENTITY_BYTES + 1, "impossibly large entity"},
        {"shorter than its header", 2, "impossibly small entity"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> entity;
        put16(entity, 0x0777);
        put16(entity, c.length);
        // At least 4 bytes are kept, so the entity claiming length 2 still has its whole header in
        // the stream.
        entity.resize(std::max<uint32_t>(c.length, 4), 0);
        write_both(header_image(0), join({retire_eb(7), entity, end(2)}));
        // The messages are counted below, so those of the previous load must go first.
        nrvplat::clear_debug_capture();
        EXPECT_EQ(reload(), -22);
        // A bad length makes the whole copy unusable, even though a good entity precedes it. The
        // load then tries the other copy, and fails with one final message once both are refused.
        EXPECT_EQ(logged(c.message), 2u) << "each copy in turn";
        EXPECT_EQ(logged("error loading mel from any valid lebmap"), 1u);
    }
}

TEST_F(Mel, PadsRetireDownToTheFloorThenTheEb) {
    EXPECT_EQ(ch->geometry.pad_floor, 5u);
    for (uint32_t pad = 0; pad < 3; ++pad) EXPECT_EQ(retire(9, 8 + pad), 1) << pad;  // bank 1
    // Pads 0 to 2 of bank 1 are gone: 0xFF becomes 0xF8, five good pads, which is exactly the
    // floor.
    EXPECT_EQ(map->rows[9].good_mask[1], 0xF8u);
    EXPECT_EQ(map->rows[9].status, LEBMAP_ROW_NORMAL);
    EXPECT_EQ(retire(9, 8 + 1), 1) << "a pad already out of service";
    // Retiring the same pad again succeeds but appends nothing.
    EXPECT_EQ(map->entity_count, 3u);
    // A return of 1 means the EB stays in service, 0 that it was retired whole, here because a
    // fourth pad would leave only four.
    EXPECT_EQ(retire(9, 8 + 3), 0) << "five good pads are the floor: the EB goes";
    EXPECT_EQ(map->rows[9].status, LEBMAP_ROW_RETIRED);
    EXPECT_EQ(retire(16, 0), -22);
    EXPECT_EQ(retire(9, 8 * 4), -22) << "bank 4 of four";
    ASSERT_EQ(sync(), 0);
    const auto before = rows();
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(rows(), before);
}

TEST_F(Mel, ErrorCountersStopAtAThousandEntitiesButTheTotalsGoOn) {
    // All-zero counts append no entity.
    EXPECT_EQ(lebmap_add_error_counters(ch, 100, 0, 0, 0), 0);
    EXPECT_EQ(map->entity_count, 0u);
    map->defer = 1;  // appended, not written
    for (uint32_t i = 0; i < MEL_MAX_ERROR_COUNTER_ENTITIES; ++i) ASSERT_EQ(lebmap_add_error_counters(ch, 100 + i, 1, 2, 0), 0);
    EXPECT_EQ(map->copy[0].next_page, first) << "deferred";
    // The entity is refused at the limit, yet its counts still reach the channel totals, hence the
    // one extra in ecc_sbeu and the 7 in ecc_mbeu.
    EXPECT_EQ(lebmap_add_error_counters(ch, 5000, 1, 0, 7), -7);
    EXPECT_EQ(map->entity_count, MEL_MAX_ERROR_COUNTER_ENTITIES);
    EXPECT_EQ(ch->ecc_sbeu, MEL_MAX_ERROR_COUNTER_ENTITIES + 1u);
    EXPECT_EQ(ch->ecc_sbeu_f, 2u * MEL_MAX_ERROR_COUNTER_ENTITIES);
    EXPECT_EQ(ch->ecc_mbeu, 7u);
    map->defer = 0;
    ASSERT_EQ(sync(), 0);
    // Cleared so that the totals checked after the reload can come only from the log. They lack
    // the refused entity, which was never stored.
    ch->ecc_sbeu = 0;
    ch->ecc_sbeu_f = 0;
    ch->ecc_mbeu = 0;
    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(ch->ecc_sbeu, (uint64_t)MEL_MAX_ERROR_COUNTER_ENTITIES) << "replayed totals";
    EXPECT_EQ(map->error_counter_entities, MEL_MAX_ERROR_COUNTER_ENTITIES);
}

TEST_F(Mel, WearEntitiesTakeTheRecordOrTheChannelsOwnValues) {
    ch->eb_info_table[4].erase_count = 17;
    ch->bytes_written = 5ull << 30;
    knrv_mutex_lock(&map->mutex);
    // Without a record the values come from the channel: erase count 17, and 5 << 30 bytes logged
    // as 5, in units of 2^30.
    EXPECT_EQ(mel_append_wear(ch, 4, nullptr), 1);
    const mel_wear_record record{~0ull, 9, 1234};
    EXPECT_EQ(mel_append_wear(ch, TESSELA_LEB_NONE, &record), 1) << "no EB: no erase count";
    knrv_mutex_unlock(&map->mutex);
    const auto log = mel_bytes();
    // Three entities from the first call and two from the second, which has no EB and so no erase
    // count.
    ASSERT_EQ(log.size(), 5u * MEL_U64_ENTITY_BYTES);
    auto value = [&](size_t i) {
        uint64_t v = 0;
        // Copied bytewise because the value follows a 4-byte header and is not aligned for a
        // 64-bit read.
        std::memcpy(&v, log.data() + i * MEL_U64_ENTITY_BYTES + 4, 8);
        return v;
    };
    auto type = [&](size_t i) { return (uint32_t)(log[i * MEL_U64_ENTITY_BYTES] | log[i * MEL_U64_ENTITY_BYTES + 1] << 8); };
    EXPECT_EQ(type(0), MEL_ERASE_COUNT);
    EXPECT_EQ(value(0), 17u);
    EXPECT_EQ(value(1), 5u);
    EXPECT_GT(value(2), 1600000000u);
    EXPECT_EQ(type(3), MEL_DATA_WRITTEN);
    EXPECT_EQ(value(3), 9u);
    EXPECT_EQ(value(4), 1234u);
}

TEST_F(Mel, ACopyFlaggedWhileItsPageIsWrittenIsRewritten) {
    EXPECT_EQ(retire(5, 1), 1);
    const int16_t id = map->rows[0].header_id;
    // Set by hand before the sync, which must then lay copy 0 down under a new header id and clear
    // the flag. The pending entity takes one page, so next_page ends at first + 1.
    map->needs_rewrite[0] = 1;
    ASSERT_EQ(sync(), 0);
    EXPECT_NE(map->rows[0].header_id, id) << "copy 0 was laid down again";
    EXPECT_EQ(map->needs_rewrite[0], 0);
    EXPECT_EQ(map->valid[0], 1);
    EXPECT_EQ(map->copy[0].next_page, first + 1);
    uint8_t* buffer = (uint8_t*)map->verify_buffer;
    map->verify_buffer = nullptr;  // a nested user finds no buffer
    knrv_mutex_lock(&map->mutex);
    // Gives the write something new to store, so that it gets as far as needing the buffer.
    ASSERT_NE(filler(10), nullptr);
    EXPECT_EQ(mel_write_new(map, ch, 0, nullptr), -12);
    knrv_mutex_unlock(&map->mutex);
    // Put back so that later users of the map, teardown included, find the buffer again.
    map->verify_buffer = buffer;
}

}  // namespace
