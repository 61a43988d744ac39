// The sensor and power controls as a program sees them on the default machine, whose board runs in
// minimal mode (its channel cannot start yet): GET_SENSORS and GET_SENSOR_VALUES are answered there,
// the other power controls are refused.
#include <cstring>
#include <vector>

#include "control_machine.h"
#include "nrv/ioctl.h"
#include "nrv/sensors.h"

namespace {

constexpr NTSTATUS kEinval = NTS(0xC00000FA);

class SensorsMachine : public ControlMachineTest {
protected:
    std::vector<uint8_t> send(uint32_t portable, NTSTATUS expected = STATUS_SUCCESS) {
        std::vector<uint8_t> record(ControlClient::record_size(portable), 0xAA);
        ULONG_PTR information = 99;
        EXPECT_EQ(client_.ioctl(portable, record.data(), 0, &information), expected) << std::hex << portable;
        return record;
    }
};

TEST_F(SensorsMachine, SensorsOfAMinimalBoard) {
    start_minimal();
    std::vector<uint8_t> s = send(NRV_IOCTL_GET_SENSORS);
    ASSERT_EQ(s.size(), sizeof(ctl_sensors));
    // The card's die at 40 degrees: raw x 63 / 8192 - 273.
    const uint16_t temperature = at<uint16_t>(s, offsetof(ctl_sensors, temperature));
    EXPECT_NEAR((int)(temperature * 63 / 8192) - 273, 40, 1);
    EXPECT_GE(at<uint16_t>(s, offsetof(ctl_sensors, core)), 20754u);
    EXPECT_LE(at<uint16_t>(s, offsetof(ctl_sensors, core)), 22936u);
    EXPECT_GE(at<uint16_t>(s, offsetof(ctl_sensors, aux)), 51883u);
    EXPECT_EQ(s[offsetof(ctl_sensors, power_monitor_present)], 1u) << "the card's power monitor answers";
    EXPECT_EQ(at<uint16_t>(s, offsetof(ctl_sensors, rail_mv)), 0u) << "no cached rails in minimal mode";
    EXPECT_EQ(at<uint32_t>(s, offsetof(ctl_sensors, shunt_uv)), 2000u) << "1 A through the shunt";
    EXPECT_EQ(at<uint32_t>(s, offsetof(ctl_sensors, power_level)), 1u);

    std::vector<uint8_t> v = send(NRV_IOCTL_GET_SENSOR_VALUES);
    EXPECT_EQ(at<uint32_t>(v, 0), 0u) << "no worker fills the caches of a minimal board";
    EXPECT_EQ(v[8], 0u) << "the record is cleared";

    send(NRV_IOCTL_GET_BOARD_POWER, kEinval);
    send(NRV_IOCTL_ALERT_SETPOINT, kEinval);
    send(NRV_IOCTL_GET_WRITE_REGULATION, kEinval);
}

}  // namespace
