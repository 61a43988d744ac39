// Fault reports: their contents, the fixture's bookkeeping, and the default of printing, appending to
// <root>/crash.txt and halting when no hook is set.
#include <fstream>
#include <sstream>

#include "kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

class FaultTest : public KernelTest {};

TEST_F(FaultTest, ReportNamesTheRuleTheThreadItsLevelProcessorAndLocks) {
    expect_fault("SPIN_LOCK_ALREADY_OWNED");
    GROUP_AFFINITY prev, cpu{};
    cpu.Mask = 1u << 4;
    KeSetSystemGroupAffinityThread(&cpu, &prev);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old, again;
    KeAcquireSpinLock(&lock, &old);
    KeAcquireSpinLock(&lock, &again);
    KeReleaseSpinLock(&lock, old);
    KeRevertToUserGroupAffinityThread(&prev);

    std::vector<nrvplat::FaultReport> all = faults();
    ASSERT_EQ(all.size(), 1u);
    const nrvplat::FaultReport& r = all[0];
    EXPECT_EQ(r.stop_code, 0x0Fu);
    EXPECT_EQ(r.fault_class, nrvplat::FaultClass::fatal);
    EXPECT_EQ(r.routine, "KeAcquireSpinLock");
    EXPECT_EQ(r.params[0], (uint64_t)&lock);
    EXPECT_EQ(r.thread, "test");
    EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    EXPECT_EQ(r.processor, 4u);
    ASSERT_EQ(r.held_locks.size(), 1u);
    EXPECT_NE(r.held_locks[0].find("spin lock"), std::string::npos);
    EXPECT_FALSE(r.backtrace.empty());
    std::string text = r.text();
    for (const char* part : {"SPIN_LOCK_ALREADY_OWNED", "0x0F", "KeAcquireSpinLock", "test", "IRQL 2", "processor 4"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST_F(FaultTest, WithoutAHookTheReportIsPrintedAppendedToCrashTxtAndTheMachineHalts) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's root
    std::string crash = root() + "/crash.txt";
    EXPECT_DEATH(
        {
            nrvplat::set_fault_hook(nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeLowerIrql(HIGH_LEVEL);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    std::ifstream in(crash);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find("IRQL_NOT_LESS_OR_EQUAL"), std::string::npos);
    EXPECT_NE(content.str().find("KeLowerIrql"), std::string::npos);
}

}  // namespace
