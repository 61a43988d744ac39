// Memory descriptor lists: frame arrays from the registry, partial MDLs, probe and lock of host
// memory, and system mappings with their reuse, failure and leak accounting.
#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "nrvplat/memory.h"
#include "nt/ntddk.h"

namespace {

// Checks how an MDL gets its frame array, whether built from nonpaged pool, copied from a source
// MDL or filled by probing host pages, and how system mappings of it are made, reused and removed.
// The tests read the accounting kept under two tags, "Mdl " for descriptors and "Map " for
// mappings, to prove reuse, release and failure. The usual order is allocate, build or lock, map,
// unlock, free.
constexpr ULONG tag = nt_pool_tag("NrvM");

class MdlTest : public KernelTest {};

// Gives the page frame number behind an address. The tests take 0 to mean that no frame is
// registered, as with host memory that has not been probed.
uint64_t frame_of(const void* va) { return (uint64_t)MmGetPhysicalAddress(const_cast<void*>(va)).QuadPart >> PAGE_SHIFT; }

TEST_F(MdlTest, NonPagedPoolMdlDescribesTheBlocksFrames) {
    auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 3 * PAGE_SIZE, tag));
    // The range starts 100 bytes into the first page and is two pages long, so it runs 100 bytes
    // into a third page. That is why three frames are compared below.
    MDL* mdl = IoAllocateMdl(p + 100, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 100u);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 2 * PAGE_SIZE);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), p + 100);
    MmBuildMdlForNonPagedPool(mdl);
    const PFN_NUMBER* pfn = MmGetMdlPfnArray(mdl);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pfn[i], frame_of(p + i * PAGE_SIZE)) << i;
    // Nonpaged memory is its own mapping: no new mapping is made or counted.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority), p + 100);
    EXPECT_EQ(nrvplat::pool_stats("Map ").total, 0u);
    EXPECT_EQ(nrvplat::pool_stats("Mdl ").live_count, 1u);
    IoFreeMdl(mdl);
    EXPECT_EQ(nrvplat::pool_stats("Mdl ").live_count, 0u);
    ExFreePool(p);
}

TEST_F(MdlTest, PartialMdlTakesTheSourcesFramesFromItsOffset) {
    auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 4 * PAGE_SIZE, tag));
    MDL* source = IoAllocateMdl(p, 4 * PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(source);
    // Sized for the whole source range, so its frame array has room for both partial builds that
    // follow.
    MDL* partial = IoAllocateMdl(p, 4 * PAGE_SIZE, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(source, partial, p + PAGE_SIZE + 300, PAGE_SIZE);  // spans pages 1 and 2
    EXPECT_EQ(MmGetMdlByteOffset(partial), 300u);
    EXPECT_EQ(MmGetMdlByteCount(partial), PAGE_SIZE);
    EXPECT_EQ(MmGetMdlVirtualAddress(partial), p + PAGE_SIZE + 300);
    EXPECT_EQ(MmGetMdlPfnArray(partial)[0], MmGetMdlPfnArray(source)[1]);
    EXPECT_EQ(MmGetMdlPfnArray(partial)[1], MmGetMdlPfnArray(source)[2]);
    EXPECT_TRUE(partial->MdlFlags & MDL_PARTIAL);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, HighPoolPriority), p + PAGE_SIZE + 300);

    // Length 0 means the rest of the source.
    IoBuildPartialMdl(source, partial, p + 3 * PAGE_SIZE + 8, 0);
    // The start lies 8 bytes into the last of four pages, so with 4096-byte pages 4088 bytes
    // remain. They need one frame, the source's entry 3. The second build overwrites the first in
    // the same MDL.
    EXPECT_EQ(MmGetMdlByteCount(partial), PAGE_SIZE - 8);
    EXPECT_EQ(MmGetMdlPfnArray(partial)[0], MmGetMdlPfnArray(source)[3]);
    IoFreeMdl(partial);
    IoFreeMdl(source);
    ExFreePool(p);
}

TEST_F(MdlTest, ProbeRegistersHostPagesUntilUnlock) {
    std::vector<uint8_t> host(3 * PAGE_SIZE, 0x5A);
    MDL* mdl = IoAllocateMdl(host.data() + 10, PAGE_SIZE + 20, FALSE, FALSE, nullptr);
    // Plain host memory has no frame until the probe registers one. The same lookup must give 0
    // again after the unlock.
    ASSERT_EQ(frame_of(host.data() + 10), 0u);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    const PFN_NUMBER f0 = MmGetMdlPfnArray(mdl)[0];
    EXPECT_NE(f0, 0u);
    EXPECT_EQ(f0, frame_of(host.data() + 10));

    // The card reaches the host buffer through the MDL's frames.
    uint8_t b = 0;
    // A physical address is the frame number shifted up by PAGE_SHIFT plus the byte offset within
    // the page. The byte read back must be the 0x5A the vector was filled with.
    ASSERT_TRUE(nrvplat::dma_read((f0 << PAGE_SHIFT) + MmGetMdlByteOffset(mdl), &b, 1));
    EXPECT_EQ(b, 0x5A);

    // A mapping of a locked MDL is new; asking again reuses it; unlock takes it away with the pages.
    void* va = MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority);
    EXPECT_EQ(va, host.data() + 10);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority), va);
    // The total counts mappings ever made, so a value of 1 after two requests proves that the
    // second reused the first.
    EXPECT_EQ(nrvplat::pool_stats("Map ").total, 1u);
    EXPECT_EQ(nrvplat::pool_stats("Map ").live_count, 1u);
    MmUnlockPages(mdl);
    EXPECT_EQ(nrvplat::pool_stats("Map ").live_count, 0u);
    EXPECT_EQ(frame_of(host.data() + 10), 0u);
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, ProbeOfPoolMemoryLeavesItsFramesAlone) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, tag);
    const uint64_t before = frame_of(p);
    MDL* mdl = IoAllocateMdl(p, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    // Pool memory already has frames when it is probed. The probe must take those over instead of
    // registering new ones, and the unlock must not withdraw them, because the block is still
    // allocated.
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], before);
    MmUnlockPages(mdl);
    EXPECT_EQ(frame_of(p), before);
    IoFreeMdl(mdl);
    ExFreePool(p);
}

TEST_F(MdlTest, MappingUnmapsExplicitly) {
    std::vector<uint8_t> host(PAGE_SIZE);
    MDL* mdl = IoAllocateMdl(host.data(), 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    void* va = MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority);
    MmUnmapLockedPages(va, mdl);
    // With the flag cleared, the MDL no longer claims a mapping, and the count is already 0 before
    // the pages are unlocked.
    EXPECT_FALSE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(nrvplat::pool_stats("Map ").live_count, 0u);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, InjectedFailures) {
    std::vector<uint8_t> host(PAGE_SIZE);
    // This rule fails each allocation tagged "Mdl " while it is installed, so it must be removed
    // before the MDL needed below is allocated.
    int id = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "Mdl ", 0, 0});
    EXPECT_EQ(IoAllocateMdl(host.data(), 64, FALSE, FALSE, nullptr), nullptr);
    nrvplat::remove_pool_fail_rule(id);

    MDL* mdl = IoAllocateMdl(host.data(), 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    // Counts requests under "Map " and fails number 1, so the retry on the same MDL succeeds while
    // the rule is still installed.
    id = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "Map ", 1, 0});
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority), nullptr);
    EXPECT_NE(MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority), nullptr);  // only the first failed
    nrvplat::remove_pool_fail_rule(id);
    EXPECT_EQ(nrvplat::pool_stats("Mdl ").failures, 1u);
    EXPECT_EQ(nrvplat::pool_stats("Map ").failures, 1u);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, NoExecuteMappingBefore62IsBadPoolCaller) {
    expect_fault("BAD_POOL_CALLER");
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");  // the MDL, left after the fatal fault
    std::vector<uint8_t> host(PAGE_SIZE);
    MDL* mdl = IoAllocateMdl(host.data(), 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    // The refused flag yields null as well as the fault. The MDL is neither unlocked nor freed
    // afterwards, which is why a second kind of fault is announced above.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority | MdlMappingNoExecute), nullptr);
    EXPECT_EQ(fault_count("BAD_POOL_CALLER"), 1u);
}

TEST_F(MdlTest, LiveMdlAndMappingAreLeaksAtStop) {
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
    // Static storage keeps the buffer valid for as long as the leaked MDL may refer to it, even
    // beyond the test body.
    static uint8_t host[PAGE_SIZE];
    MDL* mdl = IoAllocateMdl(host, 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    ASSERT_NE(MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority), nullptr);
    const auto live = nrvplat::live_blocks();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].kind, "MDL");
    EXPECT_EQ(live[1].kind, "mapping");
    EXPECT_EQ(live[1].tag, "Map ");
    // A mapping is recorded with the MDL's byte count, 64, and not with a whole page.
    EXPECT_EQ(live[1].size, 64u);
    // Stopping here, inside the test, lets the leak reports be counted: one for the MDL and one
    // for its mapping. The stop also gives back the frames that were never unlocked.
    nrvplat::kernel_stop();
    EXPECT_EQ(fault_count("DRIVER_VERIFIER_DETECTED_VIOLATION"), 2u);
    EXPECT_EQ(nrvplat::frame_counters().frames_live, 0u);
}

// Runs the kernel as version 6.3, where the no-execute flag refused in the test above is accepted.
class MdlOn62Test : public KernelTest {
    void configure(nrvplat::KernelConfig& config) override { config.version = {6, 3, 9600, 0, 0}; }
};

TEST_F(MdlOn62Test, NoExecuteMappingIsServed) {
    std::vector<uint8_t> host(PAGE_SIZE);
    MDL* mdl = IoAllocateMdl(host.data(), 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
    // The mapping is the host address itself, with the flag as without it.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, HighPoolPriority | MdlMappingNoExecute), host.data());
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

}  // namespace
