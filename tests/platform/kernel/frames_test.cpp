// The page-frame registry: placement, translation, contiguous buffers and the card's DMA over it.
#include <atomic>
#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "nrvplat/memory.h"
#include "nt/ntddk.h"

namespace {

// Tests how pages of kernel memory are given physical frames and how the card's DMA reaches them
// by physical address. Tests allocate pool or contiguous memory, turn its pages into frame numbers
// with frames_of, and compare those numbers or the bytes that dma_write and dma_read move. Frame
// counters are compared as differences from a snapshot, and injected failures are lifted before
// the test goes on. Two further fixtures change the kernel's configuration to get adjacent frames
// or frames above 4 GiB.
constexpr ULONG tag = nt_pool_tag("NrvD");
// A QuadPart of -1 is all ones, the highest address, so it sets no upper limit; a zero boundary
// means the run may cross any address.
const PHYSICAL_ADDRESS any_low{}, any_high{.QuadPart = -1}, no_boundary{};

// Translates one address per page and shifts out the offset within the page, so element i is the
// frame behind page i. A page without a translation would show up as frame 0.
std::vector<uint64_t> frames_of(const void* block, size_t pages) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < pages; ++i) {
        out.push_back((uint64_t)MmGetPhysicalAddress((char*)block + i * PAGE_SIZE).QuadPart >> PAGE_SHIFT);
    }
    return out;
}

// Returns null when no run can be had; the caller releases the buffer with MmFreeContiguousMemory,
// not ExFreePool.
void* contiguous(size_t bytes) {
    return MmAllocateContiguousMemorySpecifyCache(bytes, any_low, any_high, no_boundary, MmCached);
}

class FramesTest : public KernelTest {};

TEST_F(FramesTest, ConsecutivePoolPagesGetScatteredFrames) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16 * PAGE_SIZE, tag);
    const auto f = frames_of(p, 16);
    for (size_t i = 0; i < f.size(); ++i) {
        // Frame 0x100 starts at 1 MiB, since 0x100 << 12 is 0x100000.
        EXPECT_GE(f[i], 0x100u);
        EXPECT_LT(f[i], 0x100000u);  // below 4 GiB by default
        if (i) {
            // Neighbouring pages may not be neighbours in either direction, so code that
            // translates only a block's first page and counts on from there gets wrong addresses.
            EXPECT_NE(f[i], f[i - 1] + 1) << i;
            EXPECT_NE(f[i] + 1, f[i - 1]) << i;
        }
    }
    ExFreePool(p);
}

TEST_F(FramesTest, ContiguousBufferIsARunOfFrames) {
    const size_t pages = 256;  // the driver's 1 MiB DMA buffer
    auto* c = static_cast<uint8_t*>(contiguous(pages * PAGE_SIZE));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % PAGE_SIZE, 0u);
    EXPECT_EQ(c[0], 0xA5);  // not zeroed
    EXPECT_EQ(c[pages * PAGE_SIZE - 1], 0xA5);
    const auto f = frames_of(c, pages);
    // ASSERT stops at the first gap; one break in the run would otherwise report every later page
    // as well.
    for (size_t i = 1; i < pages; ++i) ASSERT_EQ(f[i], f[0] + i) << i;
    // Contiguous memory is accounted under the tag "Cont", which is also the tag the injection
    // rule below matches.
    EXPECT_EQ(nrvplat::pool_stats("Cont").live_bytes, pages * PAGE_SIZE);
    MmFreeContiguousMemory(c);
    EXPECT_EQ(nrvplat::pool_stats("Cont").live_count, 0u);
}

TEST_F(FramesTest, ContiguousInjectionAndNodeVariant) {
    // Makes the next contiguous request fail; the failure is counted under the same tag.
    const int id = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "Cont", 1, 0});
    EXPECT_EQ(contiguous(PAGE_SIZE), nullptr);
    nrvplat::remove_pool_fail_rule(id);
    EXPECT_EQ(nrvplat::pool_stats("Cont").failures, 1u);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"MmAllocateContiguousMemorySpecifyCacheNode");
    // The node variant is looked up by name at run time, so the result must be checked for null
    // before it is called.
    auto node = reinterpret_cast<PMM_ALLOCATE_CONTIGUOUS_MEMORY_SPECIFY_CACHE_NODE>(MmGetSystemRoutineAddress(&name));
    ASSERT_NE(node, nullptr);
    void* c = node(2 * PAGE_SIZE, any_low, any_high, no_boundary, MmCached, 0);
    ASSERT_NE(c, nullptr);
    const auto f = frames_of(c, 2);
    EXPECT_EQ(f[1], f[0] + 1);
    MmFreeContiguousMemory(c);
}

// A boundary window smaller than the buffer can hold no run: the request fails rather than crossing it.
TEST_F(FramesTest, ContiguousRunRespectsTheBoundary) {
    // The window is four pages, 16 KiB, so eight pages can never fit in one while three can.
    const PHYSICAL_ADDRESS window{.QuadPart = 4 * PAGE_SIZE};
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(8 * PAGE_SIZE, any_low, any_high, window, MmCached), nullptr);
    void* c = MmAllocateContiguousMemorySpecifyCache(3 * PAGE_SIZE, any_low, any_high, window, MmCached);
    ASSERT_NE(c, nullptr);
    const auto f = frames_of(c, 3);
    // Dividing by 4 gives the window's index: frames 4 to 6 all give 1, while a run 6, 7, 8 would
    // give 1 and 2 and so cross a boundary.
    EXPECT_EQ(f[0] / 4, f[2] / 4);
    MmFreeContiguousMemory(c);
}

TEST_F(FramesTest, TranslationOfRegisteredMemoryOnly) {
    auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 100, tag));
    const uint64_t phys = MmGetPhysicalAddress(p + 10).QuadPart;
    // Translation replaces the page number only; the low 12 bits, the offset in the page, carry
    // over.
    EXPECT_EQ(phys & 0xFFF, reinterpret_cast<uintptr_t>(p + 10) & 0xFFF);
    EXPECT_EQ(phys, nrvplat::virtual_to_physical(p + 10));

    int on_stack = 0;
    std::vector<uint8_t> host(64);
    // Zero is the answer for an address the registry does not know, be it on the stack, on the
    // host's heap or null.
    EXPECT_EQ(MmGetPhysicalAddress(&on_stack).QuadPart, 0);
    EXPECT_EQ(MmGetPhysicalAddress(host.data()).QuadPart, 0);
    EXPECT_EQ(MmGetPhysicalAddress(nullptr).QuadPart, 0);

    // Only MmGetPhysicalAddress is made to fail; the block keeps its frame, so the same address
    // comes back once the failure is cleared.
    nrvplat::fail_translation(p, 100);
    EXPECT_EQ(MmGetPhysicalAddress(p + 10).QuadPart, 0);
    EXPECT_EQ(nrvplat::virtual_to_physical(p + 10), phys);  // the truth stays visible to tests and the card
    nrvplat::clear_translation_failures();
    EXPECT_EQ((uint64_t)MmGetPhysicalAddress(p + 10).QuadPart, phys);
    ExFreePool(p);
}

TEST_F(FramesTest, HostMemoryRegistrationIsCounted) {
    // Page alignment fixes which pages a range touches: PAGE_SIZE bytes from offset 100 end at
    // 4195, inside the second page.
    alignas(4096) static uint8_t buffer[2 * PAGE_SIZE];
    nrvplat::register_host_memory(buffer + 100, PAGE_SIZE);  // touches both pages
    // The first page is now registered twice and the second once.
    nrvplat::register_host_memory(buffer, 10);
    const uint64_t phys = MmGetPhysicalAddress(buffer).QuadPart;
    EXPECT_NE(phys, 0);
    EXPECT_NE(MmGetPhysicalAddress(buffer + PAGE_SIZE).QuadPart, 0);
    nrvplat::unregister_host_memory(buffer, 10);
    EXPECT_EQ((uint64_t)MmGetPhysicalAddress(buffer).QuadPart, phys);  // one registration left
    // Takes the last registration from both pages, so neither translates any more.
    nrvplat::unregister_host_memory(buffer + 100, PAGE_SIZE);
    EXPECT_EQ(MmGetPhysicalAddress(buffer).QuadPart, 0);
    EXPECT_EQ(MmGetPhysicalAddress(buffer + PAGE_SIZE).QuadPart, 0);
}

TEST_F(FramesTest, DmaCrossesPagesOfAContiguousBuffer) {
    auto* c = static_cast<uint8_t*>(contiguous(3 * PAGE_SIZE));
    const uint64_t phys = MmGetPhysicalAddress(c).QuadPart;
    // 8280 bytes from offset 4000 split into 96, 4096 and 4088 over the three frames, ending 8
    // bytes short of the buffer's end.
    std::vector<uint8_t> data(2 * PAGE_SIZE + 88);  // touches all three frames
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
    const auto before = nrvplat::frame_counters();
    ASSERT_TRUE(nrvplat::dma_write(phys + 4000, data.data(), data.size()));
    EXPECT_EQ(memcmp(c + 4000, data.data(), data.size()), 0);
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(nrvplat::dma_read(phys + 4000, back.data(), back.size()));
    EXPECT_EQ(back, data);
    // The write and the read both count, 2 * 8280 = 16560 bytes; the snapshot keeps earlier
    // traffic out.
    EXPECT_EQ(nrvplat::frame_counters().dma_bytes - before.dma_bytes, 2 * data.size());
    MmFreeContiguousMemory(c);
}

TEST_F(FramesTest, DmaFollowsEachFrameOfScatteredPool) {
    auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, tag));
    const auto f = frames_of(p, 2);
    const uint8_t pattern[2] = {0x11, 0x22};
    // These two bytes are neighbours in virtual memory but not in physical memory. One two-byte
    // transfer would run on into frame f[0] + 1, which is not the block's second page, so each
    // frame gets its own.
    ASSERT_TRUE(nrvplat::dma_write(f[0] * PAGE_SIZE + PAGE_SIZE - 1, &pattern[0], 1));
    ASSERT_TRUE(nrvplat::dma_write(f[1] * PAGE_SIZE, &pattern[1], 1));
    EXPECT_EQ(p[PAGE_SIZE - 1], 0x11);
    EXPECT_EQ(p[PAGE_SIZE], 0x22);
    ExFreePool(p);
}

TEST_F(FramesTest, UnregisteredFrameIsAMasterAbort) {
    expect_fault("DMA outside registered memory");
    auto* c = static_cast<uint8_t*>(contiguous(PAGE_SIZE));
    const uint64_t phys = MmGetPhysicalAddress(c).QuadPart;
    const auto before = nrvplat::frame_counters();

    // A read running off the buffer's end: the registered part arrives, the rest reads all ones.
    std::vector<uint8_t> in(200, 0);
    // The read starts 100 bytes before the end, so in[0] to in[99] come from the buffer and
    // in[100] onwards lie past it. The zero fill shows that both parts were written, although the
    // call reports failure.
    EXPECT_FALSE(nrvplat::dma_read(phys + PAGE_SIZE - 100, in.data(), in.size()));
    EXPECT_EQ(in[99], 0xA5);
    EXPECT_EQ(in[100], 0xFF);
    EXPECT_EQ(in[199], 0xFF);

    // Writes to frame 0 (a failed translation that reached the card) are dropped.
    const uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(nrvplat::dma_write(0, out, sizeof out));
    // The start is four bytes below the top of the address space, so the last four of the eight
    // bytes would wrap round to address 0.
    EXPECT_FALSE(nrvplat::dma_write(~0ull - 3, out, sizeof out));  // wraps the address space

    // One abort for each refused transfer, whatever its length, and the partly served read counts
    // as one too.
    EXPECT_EQ(nrvplat::frame_counters().aborts - before.aborts, 3u);
    EXPECT_EQ(fault_count("DMA outside registered memory"), 3u);
    EXPECT_EQ(faults()[0].fault_class, nrvplat::FaultClass::checked);
    MmFreeContiguousMemory(c);
}

TEST_F(FramesTest, DmaRunsBesideAllocation) {
    auto* c = static_cast<uint8_t*>(contiguous(4 * PAGE_SIZE));
    const uint64_t phys = MmGetPhysicalAddress(c).QuadPart;
    std::atomic<bool> stop{false};
    // Copies the buffer onto itself without pause; every transfer must succeed while the other
    // thread keeps changing the registry.
    std::thread card([&] {
        std::vector<uint8_t> buf(4 * PAGE_SIZE);
        while (!stop) {
            EXPECT_TRUE(nrvplat::dma_read(phys, buf.data(), buf.size()));
            EXPECT_TRUE(nrvplat::dma_write(phys, buf.data(), buf.size()));
        }
    });
    std::thread driver = kernel_thread([] {
        for (int i = 0; i < 2000; ++i) {
            // Sizes run from 1000 to 5000 bytes, so some blocks are larger than a page and need
            // more than one frame.
            void* p = ExAllocatePoolWithTag(NonPagedPool, (i % 5 + 1) * 1000, tag);
            ExFreePool(p);
        }
    });
    driver.join();
    // The card is stopped only after the allocations are done, so that DMA runs beside them, and
    // is joined before the free, since a later transfer would hit released frames.
    stop = true;
    card.join();
    MmFreeContiguousMemory(c);
}

class FramesContiguousPlacementTest : public KernelTest {
    void configure(nrvplat::KernelConfig& config) override { config.frame_placement = nrvplat::FramePlacement::contiguous; }
};

// The counterpart of the scattered default: with this placement a pool block is one run of frames,
// as a contiguous buffer is.
TEST_F(FramesContiguousPlacementTest, PoolPagesGetAdjacentFrames) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8 * PAGE_SIZE, tag);
    const auto f = frames_of(p, 8);
    for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i], f[0] + i);
    ExFreePool(p);
}

class FramesAbove4gTest : public KernelTest {
    void configure(nrvplat::KernelConfig& config) override { config.frames_above_4g = true; }
};

TEST_F(FramesAbove4gTest, EveryFrameIsAbove4GiB) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 4 * PAGE_SIZE, tag);
    void* c = contiguous(2 * PAGE_SIZE);
    // Shifting a frame number by PAGE_SHIFT gives its byte address; the first frame to pass is
    // 0x100000, at exactly 4 GiB.
    for (uint64_t f : frames_of(p, 4)) EXPECT_GT(f << PAGE_SHIFT, 0xFFFFFFFFull);
    for (uint64_t f : frames_of(c, 2)) EXPECT_GT(f << PAGE_SHIFT, 0xFFFFFFFFull);
    // A buffer limited to 32-bit addresses cannot be had here.
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(PAGE_SIZE, any_low, {.QuadPart = 0xFFFFFFFF}, no_boundary, MmCached),
              nullptr);
    ExFreePool(p);
    MmFreeContiguousMemory(c);
}

}  // namespace
