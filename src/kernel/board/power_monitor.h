// Power monitoring of the board: the power-monitor chip (or the management controller's rails) and its
// scales, the PCIe power monitor and the power budget that both pipelines of a board share, the power
// alarm, the external power status, and the board's port in its adapter.
#pragma once

#include <cstdint>

struct tessela_channel;

// The power-monitor chip on the two-wire bus; 16-bit registers, most significant byte first.
#define PM_DEVICE 0x80u
#define PM_REG_CONFIG 0u
#define PM_REG_ALERT_MASK 2u
#define PM_REG_SHUNT 3u
#define PM_REG_BUS 4u
#define PM_REG_CURRENT 6u
#define PM_REG_SHUNT_PEAK_POSITIVE 7u
#define PM_REG_SHUNT_PEAK_NEGATIVE 8u
#define PM_REG_BUS_PEAK_HIGH 9u
#define PM_REG_BUS_PEAK_LOW 10u
#define PM_REG_POWER_PEAK 11u
#define PM_REG_LIMIT 20u
#define PM_REG_21 21u
#define PM_REG_CALIBRATION 22u
#define PM_CONFIG_RESET 0x8000u
#define PM_CONFIG_VALUE 0x299Fu
#define PM_ALERT_MASK_VALUE 0x0084u
#define PM_REG_21_VALUE 0xFFF0u
#define PM_CALIBRATION_VALUE 1677u
#define PM_PEAK_RESET 1u
#define PM_SUPPLY_MV 12150u                // the supply the chip's current is taken at
#define PM_LIMIT_FLOOR_MW 5000u            // a limit this low or lower stands for no limit given
#define PM_LIMIT_DEFAULT_MW 25000u
#define PM_SMP_LIMIT_MARGIN_MW 100u
#define PM_SMP_LIMIT_BYTES 8u

// PCIe power monitor registers of the pipeline page.
#define PM_REG_ENABLE 0xC00u
#define PM_REG_REARM 0xC04u
#define PM_REG_POWERCUT 0xC10u
#define PM_REG_RESUME 0xC14u

// The power budget.
#define PM_AVERAGE_DIVISOR 10u
#define PM_AVERAGE_SHIFT 7u
#define PM_SAMPLE_US 100000u
#define PM_LEVEL_MAX 256u
#define PM_LEVEL_STEP_FAST 10u
#define PM_LEVEL_STEP 1u
#define PM_ALL_TIMES_BELOW_MW 34750u       // below this limit the budget stretches tREAD and tERASE too
#define PM_ALARM_KIND 0x10u
#define PM_ALARM_RECORD_KIND 16u

// The external power device.
#define PM_EXT_DEVICE 0xDEu
#define PM_EXT_NO_ACK (-1)
#define PM_EXT_NO_ANSWER (-2)

#define PM_MSG_ENABLED "%s: PCIe power monitor enabled (%s). Limit set to %d.%d watts.\n"
#define PM_MSG_DISABLED "%s: PCIe power monitor: disabled\n"

// One chip read; the caller holds the two-wire mutex and took the bus. 0 or -1.
int __power_monitor_read_reg(tessela_channel* channel, uint8_t reg, uint16_t* value);
// Self-locking, on the master channel: 0 or -1.
int power_monitor_read_reg(tessela_channel* channel, uint8_t reg, uint16_t* value);
int power_monitor_write_reg(tessela_channel* channel, uint8_t reg, uint16_t value);

// 1 when the board's power monitor is there, else 0.
int power_monitor_present(tessela_channel* channel);
// Configures the chip and sets the limit (25 W for a limit of 5 W or less): 0 or -1.
int power_monitor_init(tessela_channel* channel, uint32_t limit_mw);
int power_monitor_set_limit(tessela_channel* channel, uint32_t limit_mw);

// Readings, 0 when the read fails.
uint32_t power_monitor_shunt_microvolts(tessela_channel* channel);
uint32_t power_monitor_bus_millivolts(tessela_channel* channel);
uint32_t power_monitor_current_milliamps(tessela_channel* channel);
uint32_t power_monitor_power_milliwatts(tessela_channel* channel);
uint32_t power_monitor_power_peak_milliwatts(tessela_channel* channel);
// Each out only when its read succeeded.
void power_monitor_shunt_peaks(tessela_channel* channel, uint32_t* positive_uv, uint32_t* negative_uv);
// Bits 0 to 4 select registers 9, 10, 11, 7, 8: 0, or -1 when a selected write failed.
int power_monitor_reset_peaks(tessela_channel* channel, uint32_t bits);
// The board reports its power through the management controller.
bool power_monitor_via_smp(tessela_channel* channel);

// The PCIe power monitor at channel initialisation (master only), and its poll by the board worker:
// the three throttle values by register (THROTTLE_*), answering the tPROG one.
void pcie_power_monitor_init(tessela_channel* channel);
uint32_t pcie_power_monitor_poll(tessela_channel* channel, uint64_t now_us, uint32_t out[3]);
// Moves (first pipeline) or takes (other) the board's level and sets the three values: 1 while the
// level is not 0.
int power_throttle_level(tessela_channel* channel, uint32_t out[3]);
// On leaving lock mode.
void power_monitor_resume(tessela_channel* channel);

// 0 with the status word (bit 2: external power), PM_EXT_NO_ACK or PM_EXT_NO_ANSWER.
int external_power_status(tessela_channel* channel, uint32_t* status);
// The board's port in its adapter for a board type: from the management controller's address, else
// from the bus master that owns the two-wire bus; type 4 boards read it from the SMP's status byte.
uint32_t adapter_position(tessela_channel* channel, uint32_t board_type);
