// IRQL rules and the processor tokens that keep DISPATCH free of pre-emption.
#include <atomic>

#include "kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

// Checks the level a thread carries and the processor hold that comes with DISPATCH. Tests that
// provoke a fault announce it with expect_fault first and count it afterwards. The two-thread
// tests choose processors by affinity mask, then raise, and learn what the second thread did
// through a flag or a processor number.
class IrqlTest : public KernelTest {};

// Bit n of the mask stands for processor n, so 1u << 3 allows processor 3 alone. The empty
// initialiser zeroes the other fields, which leaves the group at 0.
GROUP_AFFINITY on(KAFFINITY mask) {
    GROUP_AFFINITY a{};
    a.Mask = mask;
    return a;
}

TEST_F(IrqlTest, RaiseAndLowerKeepTheLevelAndReturnTheOldOne) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = 0xFF;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, APC_LEVEL);
    KeRaiseIrql(6, &old);  // a device level above DISPATCH is a legal raise
    EXPECT_EQ(KeGetCurrentIrql(), 6);
    KeLowerIrql(DISPATCH_LEVEL);
    // The level is already DISPATCH here, so the old level returned equals the new one.
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), DISPATCH_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(faults().empty());
}

TEST_F(IrqlTest, RaisingToALowerLevelAndLoweringToAHigherOneAreReported) {
    expect_fault("IRQL_NOT_GREATER_OR_EQUAL");
    expect_fault("IRQL_NOT_LESS_OR_EQUAL");
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(fault_count("IRQL_NOT_GREATER_OR_EQUAL"), 1u);
    EXPECT_EQ(faults().back().stop_code, 0x09u);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);  // checked: the call goes on
    // The faulty raise above took effect and left the level at APC, which makes this lowering a
    // move upward.
    KeLowerIrql(DISPATCH_LEVEL);
    EXPECT_EQ(fault_count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
    EXPECT_EQ(faults().back().stop_code, 0x0Au);
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(IrqlTest, ACallFromAHostThreadThatIsNoKernelThreadIsFatal) {
    expect_fault("foreign thread");
    std::thread([] { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }).join();
    ASSERT_EQ(fault_count("foreign thread"), 1u);
    EXPECT_EQ(faults()[0].fault_class, nrvplat::FaultClass::fatal);
    EXPECT_EQ(faults()[0].routine, "KeGetCurrentIrql");
}

TEST_F(IrqlTest, NothingElseRunsAtDispatchOnTheSameProcessor) {
    GROUP_AFFINITY prev;
    GROUP_AFFINITY cpu3 = on(1u << 3);
    KeSetSystemGroupAffinityThread(&cpu3, &prev);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);

    std::atomic<bool> raised{false};
    std::thread other = kernel_thread([&] {
        GROUP_AFFINITY p, a = on(1u << 3);
        KeSetSystemGroupAffinityThread(&a, &p);
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        raised = true;
        KeLowerIrql(o);
        KeRevertToUserGroupAffinityThread(&p);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(raised.load()) << "a second thread reached DISPATCH on a processor held at DISPATCH";
    // The other thread cannot finish its raise until this processor is released, so lowering has
    // to come before the join; the other way round, both would wait for ever.
    KeLowerIrql(old);
    EXPECT_TRUE(eventually([&] { return raised.load(); }));
    other.join();
    KeRevertToUserGroupAffinityThread(&prev);
}

TEST_F(IrqlTest, AFreeThreadRaisingTakesAFreeProcessorOfItsAffinity) {
    // The test thread holds processor 2 at DISPATCH; a thread free over {2, 3} must get 3.
    GROUP_AFFINITY prev, cpu2 = on(1u << 2);
    KeSetSystemGroupAffinityThread(&cpu2, &prev);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG got = 0;
    kernel_thread([&] {
        // 0xC is binary 1100: processors 2 and 3.
        GROUP_AFFINITY p, a = on(0xC);
        KeSetSystemGroupAffinityThread(&a, &p);
        KIRQL o;
        KeRaiseIrql(DISPATCH_LEVEL, &o);
        got = KeGetCurrentProcessorNumberEx(nullptr);
        KeLowerIrql(o);
        KeRevertToUserGroupAffinityThread(&p);
    }).join();
    EXPECT_EQ(got, 3u);
    KeLowerIrql(old);
    KeRevertToUserGroupAffinityThread(&prev);
}

}  // namespace
