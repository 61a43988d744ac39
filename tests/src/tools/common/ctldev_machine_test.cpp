// The support code against the running driver: nrv-machine in its own process, reached through "\\.\vrc0".
#include <gtest/gtest.h>
#include <stdlib.h>

#include "machine_process.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/pordin.h"
#include "nrvtools/release.h"

using namespace nrvtools;

namespace {

TEST(CtldevMachine, OpensTheCardAndReadsItsVersion) {
    MachineProcess machine(NRV_MACHINE_BIN);
    ASSERT_TRUE(machine.start()) << machine.err_text();
    // The library finds the machine's devices through this variable, so it has to be set after
    // start() and before the first open.
    setenv("NRV_SIM_ROOT", machine.root().c_str(), 1);

    ctldev_handle* handle = ctldev_open_name_errno("\\\\.\\vrc0");
    ASSERT_NE(handle, nullptr) << errno;
    EXPECT_GE(handle->channel_count, 1u);
    EXPECT_EQ(ctldev_close(handle), 0);

    driver_version_report report{};
    EXPECT_EQ(get_driver_version_report("\\\\.\\vrc0", &report), version_report_compatible);
    EXPECT_EQ(report.numbers_valid, 1);
    EXPECT_EQ(report.compatible, 1);
    EXPECT_EQ(report.api_major, 61u);
    EXPECT_STREQ(report.version_text, NRV_TOOLS_VERSION_TEXT);
    EXPECT_EQ(report.driver_major, 3u);

    // The descriptor's index stays zero, so this check reaches vrc0 by index, where the calls
    // above reach it by name.
    pordin_handle d{};
    d.type = pordin_default_descriptor_type;
    d.kind = pordin_kind_index;
    int compatible = -1;
    EXPECT_EQ(check_driver_compatible(&d, &compatible), 0);
    EXPECT_EQ(compatible, 1);

    // The environment belongs to the whole test process. Clearing it keeps later tests from
    // looking for devices under the root of a stopped machine.
    unsetenv("NRV_SIM_ROOT");
    EXPECT_EQ(machine.stop(), 0) << machine.err_text();
}

}  // namespace
