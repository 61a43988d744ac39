// Sleep and resume of the machine: the card leaves D0 and comes back, and its control device answers on
// the handle opened before.
#include "control_machine.h"
#include "nrv/ioctl.h"

namespace {

using SleepResumeMachine = ControlMachineTest;

TEST_F(SleepResumeMachine, TheControlDeviceAnswersAfterSleepAndResume) {
    // The blank card, left unformatted: sleep with an attached disk does not come back yet.
    nrvmachine::Json scenario = default_scenario();
    scenario.erase("factory_format");
    start(scenario);
    if (HasFatalFailure() || IsSkipped()) return;
    uint32_t api[2] = {};
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_API_VERSION, api), STATUS_SUCCESS);
    nrvplat::clear_debug_capture();
    machine().sleep_resume();
    api[0] = 0;
    EXPECT_EQ(client_.ioctl(NRV_IOCTL_GET_API_VERSION, api), STATUS_SUCCESS);
    EXPECT_EQ(api[0], 61u);
    // D0 entry after the sleep starts the card over: its controller and its channel.
    EXPECT_TRUE(debug_has("vrc0: Starting master controller"));
    EXPECT_TRUE(debug_has("Attempting to load Tessela."));
}

}  // namespace
