// Register access: I/O space mappings reach the registered range's handlers at the right offsets; an
// address outside every mapping, a direct dereference and a mapping left at stop are reported.
#include <vector>

#include "kernel_fixture.h"
#include "nrvplat/hardware.h"
#include "nrvplat/memory.h"
#include "nt/ntddk.h"

namespace {

constexpr uint64_t bar = 0xF0000000ull;
constexpr uint64_t bar_length = 0x20000;  // larger than 0xFFFF, as the control BAR is

struct Access {
    bool write;
    uint64_t offset;
    uint32_t value;
    bool operator==(const Access&) const = default;
};

class MmioTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_TRUE(nrvplat::mmio_register(
            bar, bar_length,
            [this](uint64_t off) {
                log.push_back({false, off, 0});
                return (uint32_t)(0xA0000000u | off);
            },
            [this](uint64_t off, uint32_t v) { log.push_back({true, off, v}); }));
    }
    PVOID map(uint64_t physical, SIZE_T length) {
        PHYSICAL_ADDRESS p;
        p.QuadPart = (LONGLONG)physical;
        return MmMapIoSpace(p, length, MmNonCached);
    }
    std::vector<Access> log;
};

TEST_F(MmioTest, MappedRegistersReachTheHandlersAtTheirOffsets) {
    auto* base = static_cast<volatile UCHAR*>(map(bar + 0x1000, 0x10000));
    ASSERT_NE(base, nullptr);
    // Register readers carry addresses in 32 bits; the mapping must survive that.
    EXPECT_LT((uintptr_t)base, 1ull << 32);
    EXPECT_EQ(nrvplat::mapped_to_physical(base + 0x40), bar + 0x1040);

    EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG*)(base + 0x1200)), 0xA0002200u);
    WRITE_REGISTER_ULONG((volatile ULONG*)(base + 0xFFC), 0x1240);
    WRITE_REGISTER_ULONG64((volatile ULONG64*)(base + 0x8), 0x1122334455667788ull);
    EXPECT_EQ(READ_REGISTER_ULONG64((volatile ULONG64*)(base + 0x10)), 0xA0001014A0001010ull);
    std::vector<Access> want{{false, 0x2200, 0},           {true, 0x1FFC, 0x1240},   {true, 0x1008, 0x55667788},
                             {true, 0x100C, 0x11223344},   {false, 0x1010, 0},       {false, 0x1014, 0}};
    EXPECT_EQ(log, want);

    // A mapping that does not start on a page keeps its offset within the page.
    auto* odd = static_cast<volatile UCHAR*>(map(bar + 0x24, 8));
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ((uintptr_t)odd & 0xFFF, 0x24u);
    EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG*)(odd + 4)), 0xA0000028u);
    MmUnmapIoSpace((PVOID)odd, 8);
    MmUnmapIoSpace((PVOID)base, 0x10000);
    EXPECT_EQ(nrvplat::live_io_mappings(), 0u);
}

TEST_F(MmioTest, AccessOutsideEveryMappingIsFatalAndReadsAllOnes) {
    auto* base = static_cast<volatile UCHAR*>(map(bar, 0x100));
    ASSERT_NE(base, nullptr);
    expect_fault("register access outside a mapping");
    // Past the mapping's end (even though the range goes on), and after the unmap.
    EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG*)(base + 0x100)), 0xFFFFFFFFu);
    EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG*)(base + 0xFE)), 0xFFFFFFFFu);  // straddles the end
    MmUnmapIoSpace((PVOID)base, 0x100);
    WRITE_REGISTER_ULONG((volatile ULONG*)base, 1);
    ULONG plain = 0;
    READ_REGISTER_ULONG(&plain);  // ordinary memory is no register
    EXPECT_EQ(fault_count("register access outside a mapping"), 4u);
    EXPECT_TRUE(log.empty());
}

TEST_F(MmioTest, DirectDereferenceOfAMappingIsReported) {
    auto* base = static_cast<volatile ULONG*>(map(bar, 0x1000));
    ASSERT_NE(base, nullptr);
    expect_fault("register access outside a mapping");
    ULONG v = base[3];  // the fault hook lets the test go on: the access reads all ones
    EXPECT_EQ(v, 0xFFFFFFFFu);
    ASSERT_EQ(fault_count("register access outside a mapping"), 1u);
    EXPECT_NE(faults()[0].detail.find("by test at IRQL 0"), std::string::npos) << faults()[0].detail;
    EXPECT_TRUE(log.empty());
    MmUnmapIoSpace((PVOID)base, 0x1000);
}

TEST_F(MmioTest, WithdrawnRangeIsADeadBus) {
    auto* base = static_cast<volatile ULONG*>(map(bar, 0x1000));
    ASSERT_NE(base, nullptr);
    nrvplat::mmio_unregister(bar);
    EXPECT_EQ(READ_REGISTER_ULONG(base + 1), 0xFFFFFFFFu);
    WRITE_REGISTER_ULONG(base + 1, 5);
    EXPECT_TRUE(log.empty());
    MmUnmapIoSpace((PVOID)base, 0x1000);
}

TEST_F(MmioTest, RegistrationMappingFailureAndLeak) {
    // Overlaps are refused, neighbours are not.
    EXPECT_FALSE(nrvplat::mmio_register(bar + bar_length - 4, 8, nullptr, nullptr));
    EXPECT_FALSE(nrvplat::mmio_register(bar - 4, 8, nullptr, nullptr));
    EXPECT_TRUE(nrvplat::mmio_register(bar + bar_length, 0x1000, nullptr, nullptr));
    EXPECT_FALSE(nrvplat::mmio_register(bar + 0x100000, 0, nullptr, nullptr));

    nrvplat::PoolFailRule rule;
    rule.tag = "IoMp";
    int id = nrvplat::add_pool_fail_rule(rule);
    EXPECT_EQ(map(bar, 0x1000), nullptr);
    nrvplat::remove_pool_fail_rule(id);

    // A mapping still live at stop is a leak.
    ASSERT_NE(map(bar, 0x1000), nullptr);
    expect_fault("DRIVER_VERIFIER_DETECTED_VIOLATION");
}

}  // namespace
