// Tests of scatter-gather lists: page splitting against the frame registry, a full list, failed
// translations, memory descriptor lists, range maps and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sgl.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// A list with room for max entries.
struct SglBuffer {
    // Dividing by eight rounds down, so one more element covers a byte count that is not a
    // multiple of eight. Using uint64_t elements also gives the list eight-byte alignment.
    explicit SglBuffer(ULONG max) : storage(KNRV_SGL_BYTES(max) / sizeof(uint64_t) + 1) {
        knrv_sgl_init(get(), max);
    }
    knrv_sgl* get() { return reinterpret_cast<knrv_sgl*>(storage.data()); }
    knrv_sgl* operator->() { return get(); }
    std::vector<uint64_t> storage;
};

std::vector<ULONG> lengths(knrv_sgl* sgl) {
    std::vector<ULONG> out;
    for (ULONG i = 0; i < sgl->num_entries; i++) {
        out.push_back(sgl->entries[i].length);
    }
    return out;
}

class SglTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_read_system_version();
        // Four whole pages on a page boundary. The entry lengths expected below depend on that
        // alignment, hence the check on it.
        buffer = static_cast<char*>(knrv_malloc(4 * 4096, KNRV_TAG_LARGE));
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
        // Offset 3996 in the buffer. A 10000-byte mapping from here ends at 13996, inside the
        // 16384 bytes allocated, and touches all four pages.
        start = buffer + 4096 - 100;  // 100 bytes before a page end
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        // The injected failures and the assert flag are global state. They are put back here so
        // that a test left early by a failed ASSERT does not pass them on to the next one.
        nrvplat::clear_translation_failures();
        knrv_globals.make_assert_nonfatal = 0;
        knrv_free(buffer);
        KernelTest::TearDown();
    }
    char* buffer = nullptr;
    char* start = nullptr;
};

TEST_F(SglTest, MapBufferSplitsAtPageEndsWithEachPagesPhysicalAddress) {
    SglBuffer sgl(8);
    const LONG good = knrv_globals.assert_good;
    ASSERT_EQ(knrv_sgl_map_buffer(sgl.get(), start, 10000), 0);
    // 100 bytes finish the first page, two full pages follow, and 10000 - 100 - 8192 = 1708 are
    // left for the fourth.
    EXPECT_EQ(lengths(sgl.get()), (std::vector<ULONG>{100, 4096, 4096, 1708}));
    EXPECT_EQ(sgl->num_entries2, 4u);
    EXPECT_EQ(sgl->total, 10000u);
    // The counter is global, so only its growth counts: one good check for each of the four pages
    // translated.
    EXPECT_EQ(knrv_globals.assert_good - good, 4);
    ULONG offset = 0;
    for (ULONG i = 0; i < sgl->num_entries; i++) {
        const knrv_sgl_entry& e = sgl->entries[i];
        EXPECT_EQ(e.paddr, nrvplat::virtual_to_physical(start + offset)) << i;
        // An entry may not cross a page end, because the next virtual page can lie anywhere in
        // physical memory.
        EXPECT_LE(e.paddr % 4096 + e.length, 4096u) << i;
        offset += e.length;
    }

    // A second buffer appends after the first.
    ASSERT_EQ(knrv_sgl_map_buffer(sgl.get(), buffer, 4096), 0);
    // This page includes the 100 bytes that entry 0 already describes and still gets an entry of
    // its own: the list neither merges nor drops overlapping ranges.
    EXPECT_EQ(sgl->num_entries, 5u);
    EXPECT_EQ(sgl->entries[4].paddr, nrvplat::virtual_to_physical(buffer));
    EXPECT_EQ(sgl->total, 14096u);
}

TEST_F(SglTest, AFullListAnswersENOMEMAndKeepsItsEntries) {
    SglBuffer sgl(2);
    // The third piece finds no room. The two entries already stored stay, with their 100 + 4096 =
    // 4196 bytes in the total, so after -12 the caller holds a partial list and not an empty one.
    EXPECT_EQ(knrv_sgl_map_buffer(sgl.get(), start, 10000), -12);
    EXPECT_EQ(lengths(sgl.get()), (std::vector<ULONG>{100, 4096}));
    EXPECT_EQ(sgl->total, 4196u);
    // Once the list is full, even a single byte is refused and nothing changes.
    EXPECT_EQ(knrv_sgl_map_buffer(sgl.get(), buffer, 1), -12);
    EXPECT_EQ(sgl->num_entries, 2u);
}

// The card must never be handed physical address 0: a page without a translation fails the mapping.
TEST_F(SglTest, AFailedTranslationFailsTheMappingAndCountsABadCheck) {
    char stack_bytes[64] = {};
    struct Case {
        const char* what;
        bool nonfatal;
        // Lengths of the entries left after the failure. An empty vector also selects the stack
        // case in the loop below.
        std::vector<ULONG> kept;
    };
    const Case cases[] = {
        {"second page of pool memory", true, {100}},
        {"stack memory", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nrvplat::clear_debug_capture();
        knrv_globals.make_assert_nonfatal = c.nonfatal;
        SglBuffer sgl(8);
        const LONG bad = knrv_globals.assert_bad;
        int rc;
        if (c.kept.empty()) {
            rc = knrv_sgl_map_buffer(sgl.get(), stack_bytes, sizeof(stack_bytes));
        } else {
            // The first 100 bytes lie in the page before the failing one, so they are mapped and
            // kept. The mapping then stops at the second page, although the later ones could be
            // translated.
            nrvplat::fail_translation(buffer + 4096, 4096);
            rc = knrv_sgl_map_buffer(sgl.get(), start, 10000);
            nrvplat::clear_translation_failures();
        }
        EXPECT_EQ(rc, -14);
        EXPECT_EQ(lengths(sgl.get()), c.kept);
        for (ULONG i = 0; i < sgl->num_entries; i++) {
            EXPECT_NE(sgl->entries[i].paddr, 0u);
        }
        EXPECT_EQ(knrv_globals.assert_bad - bad, 1);

        bool failure_logged = false, statistics_logged = false;
        // Built after the mapping, because the logged line carries the totals that already include
        // the failed check.
        const std::string statistics = "ASSERT STATISTICS: " + std::to_string(knrv_globals.assert_bad) + " bad, " +
                                       std::to_string(knrv_globals.assert_good) + " good";
        for (const auto& l : nrvplat::debug_capture()) {
            failure_logged |= l.text.find("no physical address") != std::string::npos;
            statistics_logged |= l.text.find(statistics) != std::string::npos;
        }
        EXPECT_TRUE(failure_logged);
        // The statistics line is expected only while make_assert_nonfatal is set. The message
        // about the missing physical address is expected either way.
        EXPECT_EQ(statistics_logged, c.nonfatal);
    }
}

TEST_F(SglTest, MapMdlStartsAtTheByteOffsetAndWalksTheFrames) {
    MDL* mdl = IoAllocateMdl(buffer + 300, 9000, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // Fills in the frame numbers of the pages, which both the mapping and MmGetMdlPfnArray below
    // read.
    MmBuildMdlForNonPagedPool(mdl);
    ASSERT_EQ(MmGetMdlByteOffset(mdl), 300u);

    SglBuffer sgl(8);
    ASSERT_EQ(knrv_sgl_map_mdl(sgl.get(), mdl, 9000), 0);
    // The first page has 4096 - 300 = 3796 bytes left, the second is full, and 9000 - 7892 = 1108
    // remain.
    EXPECT_EQ(lengths(sgl.get()), (std::vector<ULONG>{3796, 4096, 1108}));
    const PFN_NUMBER* frames = MmGetMdlPfnArray(mdl);
    ULONG offset = 0;
    for (ULONG i = 0; i < sgl->num_entries; i++) {
        const knrv_sgl_entry& e = sgl->entries[i];
        // A frame number gives only the start of a page, so the byte offset is added to the first
        // entry alone. The next check compares the same address with an independent translation.
        EXPECT_EQ(e.paddr, frames[i] * 4096 + (i == 0 ? 300 : 0)) << i;
        EXPECT_EQ(e.paddr, nrvplat::virtual_to_physical(buffer + 300 + offset)) << i;
        offset += e.length;
    }

    // A shorter length stops early; a longer one than the list describes is refused.
    SglBuffer part(8);
    ASSERT_EQ(knrv_sgl_map_mdl(part.get(), mdl, 4000), 0);
    EXPECT_EQ(lengths(part.get()), (std::vector<ULONG>{3796, 204}));
    SglBuffer over(8);
    // One byte more than the list describes is refused before any entry is stored, unlike the full
    // list below, which keeps what fitted.
    EXPECT_EQ(knrv_sgl_map_mdl(over.get(), mdl, 9001), -22);
    EXPECT_EQ(over->num_entries, 0u);
    SglBuffer small(2);
    EXPECT_EQ(knrv_sgl_map_mdl(small.get(), mdl, 9000), -12);
    EXPECT_EQ(lengths(small.get()), (std::vector<ULONG>{3796, 4096}));
    IoFreeMdl(mdl);
}

TEST_F(SglTest, MapRangeFindsFirstSkipAndLastTrunc) {
    SglBuffer sgl(8);
    ASSERT_EQ(knrv_sgl_map_buffer(sgl.get(), start, 10000), 0);  // 100, 4096, 4096, 1708

    // The entries cover bytes 0-99, 100-4195, 4196-8291 and 8292-9999. skip is the distance from
    // the start of the first entry to the offset, and trunc is what the last entry has beyond the
    // range. For 5000 + 10, skip is 5000 - 4196 = 804 and trunc is 8292 - 5010 = 3282.
    struct Case {
        ULONG offset, size;
        int first, last;  // entry indices, -1 for none
        ULONG count, skip, trunc, mapped;
    };
    const Case cases[] = {
        {0, 10000, 0, 3, 4, 0, 0, 10000},    // the whole list
        {50, 100, 0, 1, 2, 50, 4046, 100},   // across the first page end
        {100, 4096, 1, 1, 1, 0, 0, 4096},    // exactly one entry
        {5000, 10, 2, 2, 1, 804, 3282, 10},  // inside one entry
        {9999, 1, 3, 3, 1, 1707, 0, 1},      // the last byte
        {9000, 5000, 3, 3, 1, 708, 0, 1000}, // runs past the end: stops at the last entry
        {10000, 10, -1, -1, 0, 0, 0, 0},     // at the end: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.size);
        knrv_sgl_map map;
        // Filled with a pattern so that a field left unwritten shows. This matters most for the
        // range at the end, where null pointers and zeros must really be stored.
        memset(&map, 0xCD, sizeof(map));
        // Returns 0 even when the range is cut short or empty, so a caller has to look at size or
        // count to learn how much was mapped.
        ASSERT_EQ(knrv_sgl_map_range(sgl.get(), &map, c.offset, c.size), 0);
        EXPECT_EQ(map.offset, c.offset);
        EXPECT_EQ(map.first, c.first < 0 ? nullptr : &sgl->entries[c.first]);
        EXPECT_EQ(map.last, c.last < 0 ? nullptr : &sgl->entries[c.last]);
        EXPECT_EQ(map.count, c.count);
        EXPECT_EQ(map.first_skip, c.skip);
        EXPECT_EQ(map.last_trunc, c.trunc);
        // The mapped size can be less than the size asked for: 5000 bytes from offset 9000 give
        // only the 1000 that the list still has.
        EXPECT_EQ(map.size, c.mapped);
    }
}

TEST_F(SglTest, DumpListsEntriesWithTheMapsEnds) {
    SglBuffer sgl(8);
    ASSERT_EQ(knrv_sgl_map_buffer(sgl.get(), start, 10000), 0);
    knrv_sgl_map map;
    ASSERT_EQ(knrv_sgl_map_range(sgl.get(), &map, 50, 100), 0);

    auto dumped = [] {
        std::vector<std::string> out;
        for (const auto& l : nrvplat::debug_capture()) {
            // rfind with position 0 matches only at the start of the text, so other messages in
            // the capture are left out.
            if (l.text.rfind("io ", 0) == 0) {
                out.push_back(l.text);
            }
        }
        return out;
    };
    nrvplat::clear_debug_capture();
    knrv_sgl_dump(sgl.get(), &map, "io");
    std::vector<std::string> lines = dumped();
    // The order matters: the skip line follows the entry where the map begins, and the trunc line
    // follows the one where it ends. Only the starts are compared, because the physical addresses
    // differ from run to run.
    const std::vector<std::string> expected_starts = {
        "io sglist ",
        "io map ",
        "io        mvec 0: size: 100 paddr: ",
        "io        map first skip 50",
        "io        mvec 1: size: 4096 paddr: ",
        "io        map last trunc 4046",
        "io        mvec 2: size: 4096 paddr: ",
        "io        mvec 3: size: 1708 paddr: ",
    };
    ASSERT_EQ(lines.size(), expected_starts.size());
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].rfind(expected_starts[i], 0), 0u) << lines[i];
    }
    EXPECT_NE(lines[0].find(" num 4 max 8 size 10000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" offset 50 size 100 count 2"), std::string::npos) << lines[1];

    nrvplat::clear_debug_capture();
    knrv_sgl_dump(sgl.get(), nullptr, "io");
    // Without a map, its own line and the skip and trunc lines drop out of the eight, leaving the
    // header and four entries.
    EXPECT_EQ(dumped().size(), 5u);
}

}  // namespace
