// The default scenario's card boots past minimal mode with its channel running; without a formatted
// store it says it has no LEB map.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_machine.h"
#include "nrv/ioctl.h"

namespace {

// Boots a card from a scenario and reads the outcome twice: from the channel's state and info
// records, and from the captured debug log. The word at offset 28 of the state record is 0 for a
// running channel and holds the reason for a minimal one.
class ChannelStartMachine : public ControlMachineTest {
protected:
    static uint32_t u32(const std::vector<uint8_t>& r, size_t offset) { return at<uint32_t>(r, offset); }
    std::vector<uint8_t> channel_state() {
        std::vector<uint8_t> state(40, 0);
        // EXPECT is used because ASSERT cannot return from a function with a result; a failed
        // control leaves the zeros in place.
        EXPECT_EQ(client_.ioctl(NRV_IOCTL_GET_CHANNEL_STATE, state.data()), STATUS_SUCCESS);
        return state;
    }
};

TEST_F(ChannelStartMachine, TheDefaultCardLeavesMinimalModeWithARunningChannel) {
    // Cleared before the boot so that the searches below see this boot's messages only.
    nrvplat::clear_debug_capture();
    start();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::vector<uint8_t> state = channel_state();
    EXPECT_EQ(u32(state, 28), 0u) << "no minimal-mode reason";
    std::vector<uint8_t> record(240, 0);
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_CHANNEL_INFO, record.data()), STATUS_SUCCESS);
    EXPECT_NE(u32(record, 8), 0u) << "the NAND bring-up filled the geometry";
    const std::string log = debug_log();
    EXPECT_NE(log.find("Unable to read LEB map.  Disabling attach."), std::string::npos);
    EXPECT_EQ(log.find("MINIMAL MODE"), std::string::npos);
    if (HasFailure() || getenv("NRV_SHOW_LOG")) std::fprintf(stderr, "%s", log.c_str());
}

TEST_F(ChannelStartMachine, ACardWhoseNandClockNeverLocksStaysMinimal) {
    nrvmachine::Json scenario = default_scenario();
    scenario["cards"][0]["bus_status"] = 0x00010008;
    start(scenario);
    if (HasFatalFailure() || IsSkipped()) return;
    // The reason is stored as a positive number: 0x1000 is 4096.
    EXPECT_EQ(u32(channel_state(), 28), 0x1000u) << "the clock-lock check fails the channel with -4096";
    EXPECT_NE(debug_log().find("Nand DCM not locked (0)...exiting"), std::string::npos);
}

}  // namespace
