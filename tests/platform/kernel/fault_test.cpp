// Fault reports: their contents, the fixture's bookkeeping, and the default when no hook is set.
#include <unistd.h>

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

// Without a hook (the machine's default) every report is printed and appended to crash.txt; a checked
// fault lets the call go on, a fatal one halts with status 4.
TEST_F(FaultTest, WithoutAHookTheReportIsPrintedAppendedToCrashTxtAndOnlyAFatalOneHalts) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's root
    std::string crash = root() + "/crash.txt";
    EXPECT_EXIT(
        {
            nrvplat::set_fault_hook(nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeLowerIrql(HIGH_LEVEL);  // checked: goes on, and the level is HIGH as asked
            if (KeGetCurrentIrql() != HIGH_LEVEL) _exit(1);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeReleaseSpinLockFromDpcLevel(&lock);  // fatal: a free lock released
            _exit(2);
        },
        ::testing::ExitedWithCode(4), "IRQL_NOT_LESS_OR_EQUAL(.|\n)*SPIN_LOCK_NOT_OWNED");
    std::ifstream in(crash);
    std::stringstream content;
    content << in.rdbuf();
    for (const char* part : {"IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql", "SPIN_LOCK_NOT_OWNED", "FATAL"})
        EXPECT_NE(content.str().find(part), std::string::npos) << part;
}

}  // namespace
