// The report's pieces on a table record: the slot power as milliwatts and text, and the capability walks
// over lists a device can hold, a cyclic one included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pci_check.h"

namespace pcicheck {
namespace {

TEST(PciReport, SlotPowerFromValueAndScale) {
    const struct {
        uint32_t value, scale, milliwatts;
        const char* text;
    } cases[] = {
        {250, 1, 25000, "25.0"}, {240, 0, 250000, "250.0"}, {241, 0, 275000, "275.0"}, {242, 0, 300000, "300.0"},
        {243, 0, 0, nullptr},    {105, 2, 1050, "1.05"},    {255, 3, 255, "0.255"},   {125, 3, 125, "0.125"},
        {75, 0, 75000, "75.0"},  {15, 1, 1500, "1.5"},      {0, 2, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " scale " + std::to_string(c.scale));
        // The other bits of the register (payload size, role-based errors) play no part.
        const uint32_t capabilities = c.value << 18 | c.scale << 26 | 0x8001;
        EXPECT_EQ(slot_power_milliwatts(capabilities), c.milliwatts);
        if (!c.text) continue;
        char text[32];
        slot_power_text(c.milliwatts, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

class PciDetails : public testing::Test {
protected:
    void SetUp() override {
        memset(&record, 0, sizeof record);
        record.config[cfg_status] = status_capability_list;
        record.config[cfg_capabilities] = 0x40;
        options = settings{};
        options.verbosity = level_debug;
    }
    std::string details() {
        testing::internal::CaptureStdout();
        pci_print_pcie_details(&record, false, 0, 0);
        return testing::internal::GetCapturedStdout();
    }
    pci_device_record record;
};

TEST_F(PciDetails, ACyclicCapabilityListEndsTheWalk) {
    record.config[0x40] = 0x01;
    record.config[0x41] = 0x48;
    record.config[0x48] = 0x05;
    record.config[0x49] = 0x40;  // back to the first
    EXPECT_EQ(pcie_capability(record), 0);
    const std::string out = details();
    EXPECT_NE(out.find("DEBUG: off=40 val=01\nDEBUG: off=48 val=05\nDEBUG: off=40 val=01\n"), std::string::npos);
    EXPECT_EQ(out.find("off starts"), std::string::npos);
}

TEST_F(PciDetails, TheExpressCapabilityIsFoundAfterOthersAndAnEndStopsTheWalk) {
    record.config[0x40] = 0x01;
    record.config[0x41] = 0x60;
    record.config[0x60] = capability_pcie;
    record.config[0x61] = capability_end;
    EXPECT_EQ(pcie_capability(record), 0x60);
    const std::string out = details();
    EXPECT_NE(out.find("DEBUG: off starts at 0x60\nDEBUG: control off passed as 0x60\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("link_control"), std::string::npos);  // not a card: its link is left alone
    // Without the status register's list bit the needed-bandwidth walk finds nothing.
    record.config[cfg_status] = 0;
    EXPECT_EQ(pcie_capability(record), 0);
}

}  // namespace
}  // namespace pcicheck
