// Kernel debug output: every message captured unfiltered with its time, processor, component and
// level, formatted by the kernel's rules, and appended to the root's debug.log.
#include <fstream>
#include <sstream>

#include "kernel_fixture.h"
#include "nrvplat/services.h"
#include "nt/ntddk.h"

namespace {
void print_info(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, format, ap);
    va_end(ap);
}
}  // namespace

class DebugOutputTest : public KernelTest {};

TEST_F(DebugOutputTest, EveryLevelIsCapturedWithItsContext) {
    nrvplat::clock_advance(25'000'000);  // 2.5 s after boot
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "vrc%d: %ws %lx %d\n", 0, u"attach", 0xDEADBEEFu, 7);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "info too\n");
    DbgPrintEx(12, DPFLTR_TRACE_LEVEL, "other component");
    auto lines = nrvplat::debug_capture();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "vrc0: attach deadbeef 7\n");
    EXPECT_EQ(lines[0].component, DPFLTR_IHVDRIVER_ID);
    EXPECT_EQ(lines[0].level, DPFLTR_ERROR_LEVEL);
    EXPECT_EQ(lines[0].time, 25'000'000u);
    EXPECT_EQ(lines[0].processor, KeGetCurrentProcessorNumberEx(nullptr));
    EXPECT_EQ(lines[1].level, DPFLTR_INFO_LEVEL);
    EXPECT_EQ(lines[2].component, 12u);

    nrvplat::clear_debug_capture();
    EXPECT_TRUE(nrvplat::debug_capture().empty());
}

TEST_F(DebugOutputTest, LinesAreAppendedToTheDebugLog) {
    nrvplat::clock_advance(10'000'000);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_WARNING_LEVEL, "first %s\n", "line");
    print_info("second %I64u", 2ull);
    std::ifstream in(root() + "/debug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    uint32_t cpu = KeGetCurrentProcessorNumberEx(nullptr);
    std::string want = "[1.0000000] cpu " + std::to_string(cpu) + " component 77 level 1: first line\n" +
                       "[1.0000000] cpu " + std::to_string(cpu) + " component 77 level 3: second 2\n";
    EXPECT_EQ(ss.str(), want);
}
