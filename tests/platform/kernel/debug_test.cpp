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

// The debug log of a long-running machine stays within twice its rotation size: the full log becomes
// debug.log.1 and a new one begins, so the newest lines are kept and the oldest go.
class RotatedDebugLogTest : public KernelTest {
protected:
    static constexpr uint64_t kRotate = 64 * 1024;
    void configure(nrvplat::KernelConfig& config) override { config.log_rotate_bytes = kRotate; }
    std::string read(const std::string& name) const {
        std::ifstream in(root() + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(RotatedDebugLogTest, AFullLogIsRotatedKeepingTheNewest) {
    for (int i = 0; i < 3000; ++i) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "line %05d of a long run\n", i);
    const std::string current = read("debug.log"), older = read("debug.log.1");
    EXPECT_LE(current.size(), kRotate);
    EXPECT_LE(older.size(), kRotate);
    EXPECT_GT(older.size(), kRotate / 2);
    EXPECT_NE(current.find("line 02999 of a long run\n"), std::string::npos);
    EXPECT_EQ((current + older).find("line 00000 "), std::string::npos);
    // Whole lines on both sides of the cut.
    EXPECT_EQ(current.back(), '\n');
    EXPECT_EQ(older.back(), '\n');
    EXPECT_EQ(current.rfind("[", 0), 0u);
}
