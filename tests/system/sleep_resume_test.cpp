// Sleep and resume of the machine: the card leaves D0 and comes back, its control device answers on the
// handle opened before, and its attached disk keeps what was written before the sleep, takes requests
// that arrive during it (held, then served), and works on after it.
#include <atomic>
#include <thread>

#include "control_machine.h"
#include "disk_machine.h"
#include "nrv/ioctl.h"

namespace {

using SleepResumeMachine = ControlMachineTest;

TEST_F(SleepResumeMachine, TheControlDeviceAnswersAfterSleepAndResume) {
    // The blank card, left unformatted: the control device alone leaves D0 and comes back.
    nrvmachine::Json scenario = default_scenario();
    scenario.erase("factory_format");
    start(scenario);
    if (HasFatalFailure() || IsSkipped()) return;
    uint32_t api[2] = {};
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_API_VERSION, api), STATUS_SUCCESS);
    nrvplat::clear_debug_capture();
    EXPECT_TRUE(machine().sleep_resume());
    api[0] = 0;
    EXPECT_EQ(client_.ioctl(NRV_IOCTL_GET_API_VERSION, api), STATUS_SUCCESS);
    EXPECT_EQ(api[0], 61u);
    // D0 entry after the sleep starts the card over: its controller and its channel.
    EXPECT_TRUE(debug_has("vrc0: Starting master controller"));
    EXPECT_TRUE(debug_has("Attempting to load Tessela."));
}

using SleepResumeDisk = DiskMachineTest;

TEST_F(SleepResumeDisk, TheAttachedDiskKeepsItsDataAndServesRequestsAroundTheSleep) {
    start(formatted_scenario());
    if (HasFatalFailure() || IsSkipped()) return;
    const std::vector<uint8_t> before = pattern(128 * 1024, 0x21);
    ASSERT_EQ(write(0, before), 0);
    ASSERT_EQ(flush(), 0);

    // Writes go on from another thread while the machine sleeps: each one is answered, none fails.
    constexpr int kWrites = 48;
    std::atomic<int> answered{0}, failed{0};
    std::atomic<bool> sleeping{false};
    std::thread writer([&] {
        nrvplat::attach_thread("test writer");
        while (!sleeping.load()) std::this_thread::yield();
        for (int i = 0; i < kWrites; ++i) {
            if (write((4u << 20) + (uint64_t)i * 8192, pattern(8192, (uint8_t)i)) == 0) {
                ++answered;
            } else {
                ++failed;
            }
        }
        nrvplat::detach_thread();
    });
    sleeping = true;
    const bool resumed = machine().sleep_resume();
    writer.join();
    EXPECT_TRUE(resumed);
    EXPECT_EQ(answered.load(), kWrites);
    EXPECT_EQ(failed.load(), 0);

    EXPECT_EQ(read(0, before.size()), before);
    for (int i = 0; i < kWrites; i += 7) EXPECT_EQ(read((4u << 20) + (uint64_t)i * 8192, 8192), pattern(8192, (uint8_t)i)) << i;
    const std::vector<uint8_t> after = pattern(64 * 1024, 0x5C);
    ASSERT_EQ(write(1u << 20, after), 0);
    EXPECT_EQ(read(1u << 20, after.size()), after);
}

}  // namespace
