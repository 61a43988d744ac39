// The rate limit of repeatable messages: a burst per message and calling process, the held-back count
// said when the interval has passed, callers and messages apart, and a count kept when its slot goes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_ratelimit.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

const char kRefused[] = "%s: IOCTL 0x%x refused\n";
const char kOther[] = "%s: another message\n";

constexpr uint64_t kInterval100ns = KNRV_RATELIMIT_INTERVAL_US * 10;

class RateLimitTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        knrv_ratelimit_reset();
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        nrvplat::set_thread_process(nullptr);
        knrv_ratelimit_reset();
        KernelTest::TearDown();
    }
    // The message sent n times as the given process (the System process when null).
    static void send(nrvplat::UserProcess* process, const char* format, int n) {
        nrvplat::set_thread_process(process);
        for (int i = 0; i < n; ++i) knrv_print_limited(format, KNRV_LEVEL_VERBOSE, "vrc0", 0x40046895u);
        nrvplat::set_thread_process(nullptr);
    }
    static size_t lines_with(const std::string& part) {
        size_t n = 0;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text.find(part) != std::string::npos;
        return n;
    }
    static std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) out.push_back(line.text);
        return out;
    }
};

TEST_F(RateLimitTest, ABurstPerCallerThenTheHeldBackCountOnceTheIntervalHasPassed) {
    nrvplat::InProcessUser flooder(4242), other(4343);
    send(&flooder, kRefused, 1000);
    EXPECT_EQ(lines_with("IOCTL 0x40046895 refused"), KNRV_RATELIMIT_BURST);
    // Another program, and another message of the same program, have bursts of their own.
    send(&other, kRefused, 3);
    send(&flooder, kOther, 2);
    EXPECT_EQ(lines_with("IOCTL 0x40046895 refused"), KNRV_RATELIMIT_BURST + 3);
    EXPECT_EQ(lines_with("another message"), 2u);
    EXPECT_EQ(lines_with("were not logged"), 0u);

    // Within the interval the flood stays held back; after it, the count comes first, then the message.
    nrvplat::clock_advance(kInterval100ns / 2);
    send(&flooder, kRefused, 5);
    EXPECT_EQ(lines_with("IOCTL 0x40046895 refused"), KNRV_RATELIMIT_BURST + 3);
    nrvplat::clear_debug_capture();
    nrvplat::clock_advance(kInterval100ns / 2 + 1);
    send(&flooder, kRefused, 1);
    const std::string count = std::to_string(1000 - KNRV_RATELIMIT_BURST + 5) +
                              " more of this message from process 4242 were not logged: " + kRefused;
    EXPECT_EQ(lines(), (std::vector<std::string>{count, "vrc0: IOCTL 0x40046895 refused\n"}));
}

TEST_F(RateLimitTest, ASlotGivenToAnotherMessageSaysItsHeldBackCount) {
    nrvplat::InProcessUser flooder(4242);
    send(&flooder, kRefused, KNRV_RATELIMIT_BURST + 7);
    // Enough other callers to take every slot: the flooder's, seen longest ago, goes.
    for (uint32_t pid = 5000; pid < 5000 + KNRV_RATELIMIT_SLOTS; ++pid) {
        nrvplat::clock_advance(156250);  // one tick, so each caller is seen later than the last
        nrvplat::InProcessUser caller(pid);
        send(&caller, kOther, 1);
    }
    EXPECT_EQ(lines_with("7 more of this message from process 4242 were not logged"), 1u);
}

}  // namespace
