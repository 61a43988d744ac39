// Thermal protection and the FPGA's alarms: the raw ADC conversions, the start-up voltage check, the
// alarm windows, the thermal controller that throttles tPROG from the core and NAND temperatures and
// fails the channel above their maximum, its messages, and the handling of an alarm.
#pragma once

#include <cstdint>

struct tessela_channel;

// FPGA ADC registers of the pipeline page.
#define FPGA_REG_TEMPERATURE 0x510u      // low 16 bits now, high 16 bits the maximum
#define FPGA_REG_CORE 0x514u
#define FPGA_REG_AUX 0x518u
#define FPGA_REG_TEMPERATURE_ALARM 0x51Cu
#define FPGA_REG_HOLDUP_UPPER 0x548u
#define FPGA_REG_HOLDUP_LOWER 0x54Cu
#define FPGA_REG_HOLDUP 0x550u
#define FPGA_REG_CORE_EXTREMES 0x55Cu
#define FPGA_REG_AUX_EXTREMES 0x560u
#define FPGA_TEMPERATURE_ALARM_TAG 0xC7B40000u
#define FPGA_RAW_MASK 0xFFFFu

// Raw windows.
#define FPGA_CORE_VALID_LOW 20754u
#define FPGA_CORE_VALID_HIGH 22936u
#define FPGA_AUX_VALID_LOW 51883u
#define FPGA_AUX_VALID_HIGH 57343u
#define FPGA_TEMPERATURE_WINDOW_LOW 35519u
#define FPGA_OVERTEMP_WINDOW_LOW 51124u
#define FPGA_OVERTEMP_WINDOW_HIGH 51776u
#define FPGA_HOLDUP_PRESENT_LOW 20928u
#define FPGA_HOLDUP_PRESENT_HIGH 27136u
#define FPGA_HOLDUP_FLUSH_LOWER 0x4A00u
#define FPGA_HOLDUP_FLUSH_UPPER 0x71C0u
#define FPGA_HOLDUP_NO_FLUSH_LOWER 0x51C0u
#define FPGA_HOLDUP_NO_FLUSH_UPPER 0x6A00u
#define FPGA_HOLDUP_FLUSH_WINDOW_HIGH 29120u

// Alarm kinds of the alarm record, and the alarm flags of an interrupt.
#define ALARM_KIND_TEMPERATURE 1u
#define ALARM_KIND_CORE 2u
#define ALARM_KIND_AUX 4u
#define ALARM_KIND_OVERTEMP 8u
#define ALARM_KIND_HOLDUP_BAD 32u
#define ALARM_KIND_HOLDUP_FLUSH 64u
#define ALARM_FLAG_TEMPERATURE 0x100u
#define ALARM_FLAG_CORE 0x200u
#define ALARM_FLAG_AUX 0x400u
#define ALARM_FLAG_OVERTEMP 0x800u
#define ALARM_FLAG_HOLDUP_BAD 0x1000u
#define ALARM_FLAG_HOLDUP_GOOD 0x2000u
#define ALARM_FLAGS_HOLDUP 0x3000u
#define ALARM_NON_SENSOR_FLAGS 0x30FFu
#define ALARM_OVERTEMP_C 125

// Thermal control.
#define THERMAL_DEFAULT_LIMIT_C 85
#define THERMAL_NAND_LIMIT_C 83
#define THERMAL_CORE_RANGE_C 7           // throttling starts this far below the limit
#define THERMAL_NAND_RANGE_C 5
#define THERMAL_STRETCH 32u              // at the top of its range tPROG is stretched this many times
#define THERMAL_WEIGHT 4
#define THERMAL_SHIFT 7
#define THERMAL_PASS_US 1000000ull
#define THERMAL_MESSAGE_US 60000000ull
#define THERMAL_KIND_TEMPERATURE 1u
#define THERMAL_KIND_OVERTEMP 2u

#define THERMAL_MSG_CORE_VOLTAGE "%s: Invalid FPGA core voltage: %dmV\n"
#define THERMAL_MSG_AUX_VOLTAGE "%s: Invalid FPGA aux voltage: %dmV\n"
#define THERMAL_MSG_MONITORING "%s: Thermal monitoring: %sabled\n"
#define THERMAL_MSG_ALARM_SET "%s: Hardware temperature alarm set for %uC.\n"
#define THERMAL_MSG_OVER_MAXIMUM "%s: Thermal (%u C) over maximum (%u C) - disabling channel.\n"
#define THERMAL_MSG_ACTIVATED \
    "%s: Thermal throttling activated (core %u C, nand %u C), please increase your BIOS fan speed settings\n"
#define THERMAL_MSG_ACTIVE \
    "%s: Thermal throttling active (core %u C, nand %u C), please increase your BIOS fan speed settings\n"
#define THERMAL_MSG_DEACTIVATED "%s: Thermal throttling deactivated (core %u C, nand %u C)\n"
#define ALARM_MSG_FLUSH_ENABLED "%s: powercut flush supported and enabled (%d mV).\n"
#define ALARM_MSG_FLUSH_MISSING "%s: powercut flush supported but NOT installed (%d mV).\n"
#define ALARM_MSG_AUX_SPURIOUS "%s: Warning: Voltage 'aux' spurious intr.\n"
#define ALARM_MSG_AUX_OUT "%s: Warning: Voltage 'aux' is out of spec. Shutting down channel.\n"
#define ALARM_MSG_AUX_VALUES "%s: Warning: Voltage 'aux' min/max/cval : %d/%d/%d mV\n"
#define ALARM_MSG_CORE_SPURIOUS "%s: Warning: Voltage 'core' spurious intr.\n"
#define ALARM_MSG_CORE_OUT "%s: Warning: Voltage 'core' is out of spec. Shutting down channel.\n"
#define ALARM_MSG_CORE_VALUES "%s: Warning: Voltage 'core' min/max/cval : %d/%d/%d mV\n"
#define ALARM_MSG_THERMAL_SPURIOUS "%s: Warning: Thermal spurious intr (Actual=%d C Trigger=%d C).\n"
#define ALARM_MSG_TOO_HOT "%s: WARNING: Temperature is too high (%d C).\n"
#define ALARM_MSG_THERMAL_IRQ "%s: Thermal irq - %d\n"
#define ALARM_MSG_OVERTEMP_SPURIOUS "%s: Warning: Overtemperature spurious intr (Actual=%d C Trigger=%d C).\n"
#define ALARM_MSG_OVERTEMP "%s: WARNING: Overtemperature detected (%d C).\n"

// Conversions of the raw ADC readings. Degrees saturate to a signed byte; a trigger to 16 bits.
int32_t fpga_raw_to_celsius(uint32_t raw);
int32_t fpga_raw_to_millivolts(uint32_t raw);
int32_t fpga_holdup_to_millivolts(uint32_t raw);
uint32_t fpga_celsius_to_raw(int32_t celsius);

// The raw window of an alarm kind: 0, or -KNRV_EINVAL for a kind without one.
int alarm_threshold_pair(tessela_channel* channel, uint32_t kind, uint16_t* low, uint16_t* high);

// The thermal controller's pass (once a second; between passes it answers the values last written)
// with the three throttle values by register, answering the tPROG one; and its messages.
uint32_t thermal_poll(tessela_channel* channel, uint64_t now_us, uint32_t out[3]);
void thermal_report(tessela_channel* channel, uint32_t value);
// One sample of the core and NAND averages.
void thermal_average(tessela_channel* channel);
