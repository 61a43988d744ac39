// A machine booted in-process with a program's handle open on vrc0, for tests of the driver's controls,
// and readers of the little-endian records those controls answer.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control_client.h"
#include "machine_fixture.h"

class ControlMachineTest : public MachineTest {
protected:
    static nrvmachine::Json default_scenario() {
        std::ifstream in(nrvmachine::build_default_scenario());
        return nrvmachine::Json::parse(in);
    }
    void start(const nrvmachine::Json& scenario) {
        if (!have_driver()) GTEST_SKIP() << "no driver image in this build";
        boot(scenario);
        ASSERT_EQ(client_.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
        nrvplat::clear_debug_capture();
    }
    void start() { start(default_scenario()); }
    // The default scenario with the card's NAND clock never locking: its board stays in minimal mode.
    static nrvmachine::Json minimal_scenario() {
        nrvmachine::Json scenario = default_scenario();
        scenario["cards"][0]["bus_status"] = kNandClockUnlocked;
        return scenario;
    }
    void start_minimal() { start(minimal_scenario()); }
    static constexpr uint32_t kNandClockUnlocked = 0x00010008u;  // power good, no DCM lock
    void TearDown() override {
        client_.close();  // while the kernel is still up
        MachineTest::TearDown();
    }

    template <typename T>
    static T at(const std::vector<uint8_t>& r, size_t offset) {
        T v;
        memcpy(&v, r.data() + offset, sizeof v);
        return v;
    }
    static std::string text(const std::vector<uint8_t>& r, size_t offset, size_t size) {
        return std::string(reinterpret_cast<const char*>(r.data() + offset),
                           strnlen(reinterpret_cast<const char*>(r.data() + offset), size));
    }

    ControlClient client_;
};
