// DMA descriptors from scatter-gather lists (coalescing, the 4 GiB rule, the last bit, refused entries),
// the engines' start and reset writes, and the IOC buffer pools.
#include <cstdlib>
#include <vector>

#include "hcq_rig.h"
#include "nrv-port/knrv_params.h"
#include "nrvplat/memory.h"

namespace {

using rig::Descriptor;

// Raises the IRQL for the enclosing scope and puts the previous level back on every way out,
// including a failed assertion that returns early.
struct AtDispatch {
    KIRQL old;
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
    ~AtDispatch() { KeLowerIrql(old); }
};

// An SG list of (physical address, length) entries, the whole list mapped.
struct List {
    // Allocates room for one entry more than given, then adds up the lengths so that the map
    // covers exactly the listed bytes: 0x1000 and 0x800 give a total of 0x1800. sgl points into
    // storage and the request keeps pointers to both sgl and map, so a List has to outlive the
    // requests built on it.
    explicit List(const std::vector<std::pair<uint64_t, uint32_t>>& entries) {
        storage.resize(KNRV_SGL_BYTES(entries.size() + 1));
        sgl = reinterpret_cast<knrv_sgl*>(storage.data());
        knrv_sgl_init(sgl, (ULONG)entries.size() + 1);
        for (auto [pa, len] : entries) {
            sgl->entries[sgl->num_entries++] = knrv_sgl_entry{len, pa};
            sgl->total += len;
        }
        sgl->num_entries2 = sgl->num_entries;
        knrv_sgl_map_range(sgl, &map, 0, sgl->total);
    }
    std::vector<uint8_t> storage;
    knrv_sgl* sgl;
    knrv_sgl_map map{};
};

class Dma : public HcqTest {
protected:
    // size is independent of the list's total. A smaller size makes the walk end before the last
    // entries, which the bad-entry test uses to leave one unreached.
    std::unique_ptr<tessela_request> data_request(List& list, uint32_t size) {
        auto rq = request();
        rq->sgl = list.sgl;
        rq->active_map = &list.map;
        rq->size = size;
        rq->data_op = TESSELA_DATA_PACKETS;
        return rq;
    }
    std::vector<Descriptor> descriptors() {
        // Taking consumes what was emitted, so each call returns just the descriptors added since
        // the previous one.
        const rig::Decoded d = take();
        EXPECT_TRUE(d.errors.empty()) << d.errors.front();
        return d.descriptors;
    }
};

TEST_F(Dma, EntriesCoalesceOnlyWhenContiguousAndWithinOneFourGigabyteWindow) {
    // A wanted descriptor reads as direction (true for a read), length, last bit, address. In
    // "across 4 GiB" the entries touch at 0x100000000, but the upper address halves differ, so
    // they stay apart. In "one entry across 4 GiB" the entry is cut at that boundary, and its
    // second 0x1000 bytes merge with the following entry into 0x2000.
    struct Case {
        const char* name;
        // The length field shares its word with the last bit, so 0x80000000 does not fit. That
        // entry becomes 0x7FFFFFF8 bytes, the largest multiple of 8 below the bit, and the
        // remaining 8 bytes at 0x27FFFF000 + 0x7FFFFFF8 = 0x2FFFFEFF8.
        std::vector<std::pair<uint64_t, uint32_t>> entries;
        uint32_t direction;
        std::vector<Descriptor> want;
    } cases[] = {
        {"contiguous", {{0x10000, 0x1000}, {0x11000, 0x800}}, TESSELA_DMA_WRITE, {{false, 0x1800, false, 0x10000}}},
        {"apart", {{0x10000, 0x1000}, {0x20000, 0x1000}}, TESSELA_DMA_WRITE,
         {{false, 0x1000, false, 0x10000}, {false, 0x1000, false, 0x20000}}},
        {"across 4 GiB", {{0xFFFFF000, 0x1000}, {0x100000000, 0x1000}}, TESSELA_DMA_WRITE,
         {{false, 0x1000, false, 0xFFFFF000}, {false, 0x1000, false, 0x100000000}}},
        {"one entry across 4 GiB", {{0xFFFFF000, 0x2000}, {0x100001000, 0x1000}}, TESSELA_DMA_WRITE,
         {{false, 0x1000, false, 0xFFFFF000}, {false, 0x2000, false, 0x100000000}}},
        {"lengths stop short of the last bit", {{0x200000000, 0x7FFFF000}, {0x27FFFF000, 0x80000000}},
         TESSELA_DMA_WRITE,
         {{false, 0x7FFFF000, false, 0x200000000}, {false, 0x7FFFFFF8, false, 0x27FFFF000},
          {false, 8, false, 0x2FFFFEFF8}}},
        {"contiguous after 4 GiB", {{0x100000000, 0x1000}, {0x100001000, 0x1000}, {0x100002000, 0x1000}},
         TESSELA_DMA_READ, {{true, 0x3000, true, 0x100000000}}},
        {"one read entry", {{0x30000, 0x200}}, TESSELA_DMA_READ, {{true, 0x200, true, 0x30000}}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        List list(c.entries);
        auto rq = data_request(list, list.sgl->total);
        // The counter belongs to the channel and keeps growing from case to case, so the tag is
        // compared with the value before plus this case's descriptors.
        const uint32_t before = ch->dma_stats[c.direction].emitted;
        ASSERT_EQ(tessela_dma_request(rq.get(), c.direction, 0), 0);
        EXPECT_EQ(descriptors(), c.want);
        // Relies on the write direction being zero, as does the tag index 2 + direction below.
        const uint32_t kind = c.direction ? TESSELA_RES_DMA_READ : TESSELA_RES_DMA_WRITE;
        EXPECT_EQ(rq->resource_used[kind], c.want.size());
        EXPECT_EQ(rq->dma_tags[2 + c.direction], before + c.want.size()) << "stamped with the total";
    }
}

TEST_F(Dma, AWalkEndingInsideAnEntryLeavesTheCursorThere) {
    List list({{0x40000, 0x1000}, {0x50000, 0x1000}});
    auto rq = data_request(list, 0x2000);
    // The cursor carries the position from one walk to the next, so three walks of 0x800, 0x1000
    // and 0x800 bytes together cover the 0x2000 of the request.
    tessela_dma_cursor cursor;
    tessela_dma_cursor_init(&cursor, rq.get(), list.sgl, &list.map, TESSELA_DMA_WRITE);
    ASSERT_EQ(tessela_dma_walk(&cursor, 0x800), 0);
    // Starts in the middle of the first entry: it takes the remaining 0x800 bytes at 0x40800 and
    // then 0x800 at 0x50000. The piece at 0x40800 touches the one from the first walk yet gets its
    // own descriptor, because merging does not reach back into an earlier walk.
    ASSERT_EQ(tessela_dma_walk(&cursor, 0x1000), 0);
    ASSERT_EQ(tessela_dma_walk(&cursor, 0x800), 0);
    EXPECT_EQ(descriptors(), (std::vector<Descriptor>{{false, 0x800, false, 0x40000},
                                                      {false, 0x800, false, 0x40800},
                                                      {false, 0x800, false, 0x50000},
                                                      {false, 0x800, false, 0x50800}}));
    EXPECT_EQ(cursor.entry, nullptr);
    EXPECT_EQ(cursor.bytes_given, 0x2000u);
}

TEST_F(Dma, SkipsMoveIntoTheListAndASkipOfTheWholeSizeEmitsNothing) {
    List list({{0x40000, 0x1000}, {0x50000, 0x1000}});
    auto rq = data_request(list, 0x2000);
    // The skip uses up the first entry's 0x1000 bytes and 0x200 of the second. That leaves 0x2000
    // - 0x1200 = 0xE00 bytes starting at 0x50200.
    ASSERT_EQ(tessela_dma_request(rq.get(), TESSELA_DMA_WRITE, 0x1200), 0);
    EXPECT_EQ(descriptors(), (std::vector<Descriptor>{{false, 0xE00, false, 0x50200}}));
    ASSERT_EQ(tessela_dma_request(rq.get(), TESSELA_DMA_WRITE, 0x2000), 0);
    EXPECT_TRUE(descriptors().empty());
    // Still 1 from the first call: the fully skipped request added no descriptor to the count.
    EXPECT_EQ(rq->resource_used[TESSELA_RES_DMA_WRITE], 1u);
}

TEST_F(Dma, ABadEntryFailsTheRequestAndNothingIsEmitted) {
    // 0x60004 and 0xFFC are multiples of 4 but not of 8, so the two misaligned cases show that
    // four-byte alignment is not enough.
    struct Case {
        const char* name;
        std::pair<uint64_t, uint32_t> bad;
    } cases[] = {
        {"address 0", {0, 0x1000}},
        {"length 0", {0x60000, 0}},
        {"misaligned address", {0x60004, 0x1000}},
        {"misaligned length", {0x60000, 0xFFC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good entry comes before the bad one, so the walk has already accepted 0x1000 bytes
        // when it fails. Nothing of that may appear in the ring or in resource_used.
        List list({{0x40000, 0x1000}, c.bad, {0x70000, 0x1000}});
        auto rq = data_request(list, list.sgl->total);
        EXPECT_EQ(tessela_dma_request(rq.get(), TESSELA_DMA_READ, 0), -22);
        EXPECT_TRUE(take_entries().empty());
        EXPECT_EQ(rq->resource_used[TESSELA_RES_DMA_READ], 0u);
    }
    // An entry the walk does not reach does not matter.
    List list({{0x40000, 0x1000}, {0, 0x1000}});
    auto rq = data_request(list, 0x1000);
    EXPECT_EQ(tessela_dma_request(rq.get(), TESSELA_DMA_WRITE, 0), 0);
    EXPECT_EQ(descriptors().size(), 1u);
}

TEST_F(Dma, WithoutTheNewSchedulerAChainedReadTakesTheLastBitEveryFourthDescriptor) {
    const int32_t saved = nrv_param_use_new_io_sched;
    nrv_param_use_new_io_sched = 0;
    tessela_request head{};
    // With more than one member pending, the end of the chain cannot be what sets the last bit in
    // the loop, which leaves the running count as the reason.
    head.pending = 3;
    List list({{0x80000, 0x200}});
    std::vector<bool> lasts;
    for (int i = 0; i < 6; ++i) {
        // Each round uses a new request, so the count of descriptors since the last bit has to
        // survive from one request to the next. It starts over after the 5th, which is why the 6th
        // is false again.
        auto rq = data_request(list, 0x200);
        rq->chain_head = &head;
        ASSERT_EQ(tessela_dma_request(rq.get(), TESSELA_DMA_READ, 0), 0);
        for (const Descriptor& d : descriptors()) lasts.push_back(d.last);
    }
    // The 5th has four before it since the last bit.
    EXPECT_EQ(lasts, (std::vector<bool>{false, false, false, false, true, false}));
    head.pending = 1;   // the chain's last pending member
    auto rq = data_request(list, 0x200);
    rq->chain_head = &head;
    ASSERT_EQ(tessela_dma_request(rq.get(), TESSELA_DMA_READ, 0), 0);
    // Just one descriptor, the 6th, went out since the last bit, so the bit here comes from
    // pending being 1 and not from the count.
    EXPECT_TRUE(descriptors().at(0).last);
    // Writes never carry it.
    ASSERT_EQ(tessela_dma_request(rq.get(), TESSELA_DMA_WRITE, 0), 0);
    EXPECT_FALSE(descriptors().at(0).last);
    nrv_param_use_new_io_sched = saved;
}

TEST_F(Dma, EnginesStartWithTheRingsAndResetStopThenResetEachEngine) {
    // Both halves are non-zero and different, so a swapped or dropped half shows up: low
    // 0x56789000, high 0x1234.
    ch->completion_ring_bus = 0x123456789000ull;
    dma_engine_start(ch);
    const uint64_t ring = ch->hcq->ring_bus;
    // Six ring writes, three control words and two single writes make 11. As each is checked
    // below, the count rules out any further register write.
    EXPECT_EQ(writes.size(), 11u);
    EXPECT_EQ(written(0x120), std::vector<uint32_t>{(uint32_t)ring});
    EXPECT_EQ(written(0x124), std::vector<uint32_t>{(uint32_t)(ring >> 32)});
    EXPECT_EQ(written(0x128), std::vector<uint32_t>{0x100000});
    EXPECT_EQ(written(0x4018), std::vector<uint32_t>{0x56789000});
    EXPECT_EQ(written(0x401C), std::vector<uint32_t>{0x1234});
    EXPECT_EQ(written(0x4020), std::vector<uint32_t>{0x100000});
    for (uint32_t ctrl : {0x04u, 0x104u, 0x2004u}) EXPECT_EQ(written(ctrl), std::vector<uint32_t>{0xF903});
    EXPECT_EQ(written(0x4010), std::vector<uint32_t>{1});
    EXPECT_EQ(written(0x4014), std::vector<uint32_t>{1});
    ASSERT_TRUE(ch->dma_running);

    // From here to the end of the test the engines are reset and restarted at DISPATCH_LEVEL.
    AtDispatch dispatch;
    // Firmware kind 3; the command-queue engine keeps running and is reset anyway after 10 polls.
    ch->firmware_kind = 3;
    regs[0x104] = 0x400;
    writes.clear();
    const uint64_t before = nrvplat::clock_elapsed();
    dma_engine_reset(ch);
    std::vector<rig::Entry> want;
    // Each engine is stopped, reset and cleared before the next one is touched. Together with the
    // two closing writes this makes 11 entries, compared in order because the sequence matters as
    // much as the values.
    for (uint32_t ctrl : {0x04u, 0x104u, 0x2004u}) {
        want.push_back({0xFA02, ctrl});
        want.push_back({0x800000, ctrl});
        want.push_back({0, ctrl});
    }
    want.push_back({1, 0x4014});
    want.push_back({0, 0x4010});
    ASSERT_EQ(writes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(writes[i].offset, want[i].offset) << i;
        EXPECT_EQ(writes[i].value, want[i].value) << i;
    }
    // The clock counts in 100 ns units: 10 polls of 10 ms at 10000 units per millisecond are
    // 1000000.
    EXPECT_GE(nrvplat::clock_elapsed() - before, 10 * 10000 * 10ull) << "ten polls 10 ms apart";
    EXPECT_FALSE(ch->dma_running);
    writes.clear();
    dma_engine_reset(ch);
    EXPECT_TRUE(writes.empty()) << "engines that do not run are left alone";

    // Firmware kind 2 only clears the control words.
    dma_engine_start(ch);
    ch->firmware_kind = 2;
    // The start just above is needed because a reset of stopped engines writes nothing. Its own
    // writes are dropped here so that those of the reset stand alone.
    writes.clear();
    dma_engine_reset(ch);
    for (uint32_t ctrl : {0x04u, 0x104u, 0x2004u}) EXPECT_EQ(written(ctrl), std::vector<uint32_t>{0});
}

TEST_F(Dma, IocPoolsHoldMappedBuffersWhoseSlotsTransferAndAreGivenBack) {
    ioc_pool pool;
    // 18200 bytes are four 4096-byte pages and 1816 bytes more, so a buffer ends inside a page.
    ASSERT_EQ(ioc_pool_alloc(&pool, 3, 18200, "vrc0"), 0);
    EXPECT_EQ(pool.buffer_count, 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(pool.buffers[i].sgl->total, 18200u);

    auto rq = request();
    // Marked as taken first, so the check after the transfer shows that the in-transfer bit is
    // added without losing this one.
    pool.buffers[1].in_use = IOC_BUFFER_TAKEN;
    ASSERT_EQ(tessela_dma_ioc_slot(rq.get(), &pool, 1, 18200), 0);
    EXPECT_EQ(pool.buffers[1].in_use, (LONG)(IOC_BUFFER_TAKEN | IOC_BUFFER_IN_TRANSFER));
    // How many descriptors appear depends on where the buffer's pages lie in physical memory. The
    // test therefore checks the sum of the lengths and the 4 GiB rule instead of an exact list.
    uint64_t total = 0;
    for (const Descriptor& d : descriptors()) {
        EXPECT_FALSE(d.c2h);
        total += d.length;
        // Compares the upper halves of the first and last byte's address. Without the -1, a
        // descriptor ending exactly on a 4 GiB boundary would be rejected.
        EXPECT_EQ(d.address >> 32, (d.address + d.length - 1) >> 32);
    }
    EXPECT_EQ(total, 18200u);
    // Three buffers have slots 0 to 2, so 3 is the first index outside the pool.
    EXPECT_EQ(tessela_dma_ioc_slot(rq.get(), &pool, 3, 8), -22);

    ioc_pool_free(&pool);
    EXPECT_EQ(pool.buffer_size, 0u);
    EXPECT_EQ(pool.state, IOC_POOL_EMPTY);
    // Slot 1 still carried both bits when the pool was freed, and the free clears them along with
    // the buffers.
    EXPECT_EQ(pool.buffers[1].in_use, 0);
    ioc_pool_free(&pool);   // a second free is harmless

    EXPECT_EQ(ioc_pool_alloc(&pool, IOC_POOL_MAX_BUFFERS + 1, 512, "vrc0"), -22);
}

TEST_F(Dma, AFailedIocAllocationFreesThePool) {
    const nrvplat::TagStats before = nrvplat::pool_stats("NRVK"), before_large = nrvplat::pool_stats("NRVV");
    // The second NRVK allocation fails, so something is already held by then and has to be
    // released. Comparing the live counts of both tags with the earlier snapshots shows whether
    // any of it leaked.
    const int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "NRVK", 2, 0});
    ioc_pool pool;
    EXPECT_EQ(ioc_pool_alloc(&pool, 4, 4096, "vrc0"), -12);
    nrvplat::remove_pool_fail_rule(rule);
    EXPECT_EQ(pool.buffer_size, 0u);
    EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, before.live_count);
    EXPECT_EQ(nrvplat::pool_stats("NRVV").live_count, before_large.live_count);
}

}  // namespace
