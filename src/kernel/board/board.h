// Board management's bring-up of each pipeline (firmware checks, minimal mode, power), the board
// registry, the controller list and the driver-wide hardware layer.
#pragma once

#include <cstdint>

#include "common/nand_dev.h"

// Registers of the pipeline's window page read or written at bring-up.
#define BOARD_REG_FIRMWARE_REVISION 0xD0u
#define BOARD_REG_REVISION_LOW 0x120Cu
#define BOARD_REG_FIRMWARE_VERSION 0x1208u
#define BOARD_REG_FEATURES 0x1204u
#define BOARD_REG_PIPELINE_MODE 0x1200u
#define BOARD_REG_PIPELINE_COUNT 0x1240u
#define BOARD_REG_CLOCK_1230 0x1230u
#define BOARD_REG_CLOCK_1234 0x1234u
#define BOARD_REG_BLOCK_RESET 0x84u

#define BOARD_FEATURE_SMP 0x10000000u        // 0x1204 bit 28
#define BOARD_BLOCK_RESET_MINIMAL 0x20000000u  // bit 29 of 0x84, pulsed in minimal mode
#define BOARD_PIPELINE_MODE_MASK 0x7Fu
#define BOARD_PIPELINE_MODE_MULTI 3u
#define BOARD_PIPELINE_MODE_KIND2 2u
#define BOARD_WINDOW_MAGIC 0xCAFECAFEu
#define BOARD_LOST_BUS 0xFFFFFFFFu

// Firmware bounds.
#define BOARD_REVISION_SPLIT 105900u         // 0xD0 says: the revision is 0x120C + 100000
#define BOARD_REVISION_SPLIT_BASE 100000u
#define BOARD_REVISION_POISON 0xC0000000u    // bits 30 and 31
#define BOARD_REVISION_MIN 109322u
#define BOARD_VERSION_MIN 0x70040Du          // 7.1.13
#define BOARD_VERSION_LIMIT 0x700800u        // 7.2.0, exclusive
#define BOARD_VERSION_MAJOR(v) (((v) >> 20) & 0x3FFu)
#define BOARD_VERSION_MINOR(v) (((v) >> 10) & 0x3FFu)
#define BOARD_VERSION_MICRO(v) ((v) & 0x3FFu)

// Two-wire devices touched at bring-up.
#define BOARD_TW_SMP_RUN 0x88u
#define BOARD_TW_SMP_BOOT 0x8Au
#define BOARD_TW_SMP_BOOT_REG 0x10u
#define BOARD_TW_ADAPTER_MID 0xA8u
#define BOARD_TW_ADAPTER2_MID 0xB0u
#define BOARD_TW_CONTROLLER_MID 0xA0u
#define BOARD_TW_LEDS 0xC4u
#define BOARD_TW_BOARD_TEMP 0x98u
#define BOARD_TW_MEZZ_SENSOR 0x88u
#define BOARD_TW_ADAPTER_SENSOR 0x8Cu

// Power.
#define BOARD_SLOT_POWER_DEFAULT_MW 24750
#define BOARD_POWER_OVERRIDE_SEPARATOR ':'
#define BOARD_EXT_POWER_STATUS_BIT 0x4u

// Beacon states of a registry entry, and the query op of the indicator record.
#define BOARD_BEACON_NONE 0u
#define BOARD_BEACON_OFF 1u
#define BOARD_BEACON_ON 2u
#define BOARD_BEACON_OP_QUERY 2

// Messages.
#define BOARD_MSG_PRECEDENCE \
    "Parameter 'exclude_devices' takes precedence over 'include_devices' when both are specified.\n"
#define BOARD_MSG_START_MASTER "%s: Starting master controller\n"
#define BOARD_MSG_START_VIRTUAL "%s: Starting virtual controller\n"
#define BOARD_MSG_LOST_BUS "%s: Startup detected lost bus enumeration.\n"
#define BOARD_MSG_SMP_BOOT "%s: MINIMAL MODE DRIVER: SMP Firmware not in Run mode.\n"
#define BOARD_MSG_MIDPROM "%s: MINIMAL MODE DRIVER: failed to load midprom data\n"
#define BOARD_MSG_FIRMWARE "%s: MINIMAL MODE DRIVER: firmware is incompatible.\n"
#define BOARD_MSG_FORCED "%s: MINIMAL MODE DRIVER: forced by module parameter.\n"
#define BOARD_MSG_MASTER_MINIMAL "%s: MINIMAL MODE DRIVER: pipeline 0 is in minimal mode.\n"
#define BOARD_MSG_DUAL_PLANE "%s: MINIMAL MODE DRIVER: dual plane mode failed.\n"
#define BOARD_MSG_NAND "%s: MINIMAL MODE DRIVER: unsupported NAND.\n"
#define BOARD_MSG_HARDWARE "%s: MINIMAL MODE DRIVER: hardware failure.\n"
#define BOARD_MSG_CHANNEL_INIT "%s: MINIMAL MODE DRIVER: General channel initialization failure. error code:%d\n"
#define BOARD_MSG_POWER "%s: MINIMAL MODE DRIVER: Insufficient power available.\n"
#define BOARD_MSG_EXT_POWER "%s: External power connected\n"
#define BOARD_MSG_OVERRIDE "%s: Adapter: external power override enabled\n"
#define BOARD_MSG_POISONED "%s: ERROR: The NRV firmware is a poisoned version - Internal use only! ver = 0x%08X.\n"
#define BOARD_MSG_REVISION_MIN "%s: Firmware version %u or greater is required. Current firmware version is %u.\n"
#define BOARD_MSG_VERSION_MIN \
    "%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n"
#define BOARD_MSG_VERSION_MAX \
    "%s: Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n"
#define BOARD_MSG_SMP_CTRL_APP "%s: SMP Controller Firmware APP  version %u.%u.%u %u\n"
#define BOARD_MSG_SMP_CTRL_BOOT "%s: SMP Controller Firmware BOOT version %u.%u.%u %u\n"
#define BOARD_MSG_SMP_ADAPTER_APP "%s: SMP Adapter    Firmware APP  version %u.%u.%u %u\n"
#define BOARD_MSG_SMP_ADAPTER_BOOT "%s: SMP Adapter    Firmware BOOT version %u.%u.%u %u\n"
#define BOARD_MSG_CHANNEL_FAILURE "%s: Channel failure detected during data channel post register\n"
#define BOARD_MSG_POST_REGISTER "%s: Failed to complete post data channel registration\n"
#define BOARD_MSG_PROC "%s: Failed to setup proc\n"
#define BOARD_MSG_UNLOADING "Tessela driver unloading...\n"
#define BOARD_MSG_UNLOADED "Tessela driver unloaded...\n"

#define BOARD_CLIENT_STATE_STOPPED 8

int hardware_layer_init(void);
void hardware_layer_release(void);
void hardware_layer_exit(void);

// Called by the front end's power-up path for each pipeline in index order; master is pipeline 0's
// controller (dev itself for pipeline 0). 0 or the channel initialisation's non-negative result.
int start_controller(nand_dev* dev, uint32_t controller_number, uint32_t pipeline, nand_dev* master);
int post_register_controller(nand_dev* dev);
int stop_controller(nand_dev* dev);

const char* controller_name(const tessela_channel* channel);
// The system time in POSIX seconds.
uint64_t board_unix_seconds(void);

// Steps of the bring-up, callable on their own.
uint32_t read_firmware_revision(const bar_window* window);
int check_firmware_version(tessela_channel* channel);
const char* match_serial_list(const char* item, const char* list, char separator, const char** value);
void check_external_power(nand_dev* dev);
void smp_discover(nand_dev* dev);
void smp_absent_defaults(nand_dev* dev);
void print_smp_versions(tessela_channel* channel);
void leds_init(tessela_channel* channel);
int beacon_state_callback(nand_dev* dev, int32_t* state);

// The controller list: every started controller, newest first. Changed under its mutex (pipelines of
// different cards may power up at once).
extern LIST_ENTRY nrv_controller_list;
extern knrv_mutex nrv_controller_list_mutex;

// The board registry: one entry per adapter serial number, from first power-up until unload.
struct board_registry_entry {
    volatile uint32_t beacon_state;  // BOARD_BEACON_*
    uint64_t serial;
    uint32_t power_throttle_level;
    volatile int32_t bus_owner;      // -1 when made
    board_registry_entry* next;
};

// 0 added, 1 already registered, -KNRV_ENOMEM out of memory.
int board_registry_add(uint64_t serial);
board_registry_entry* board_registry_find(uint64_t serial);
void board_registry_free(void);

// The one driver-wide two-wire bus mutex.
extern knrv_mutex board_twowire_mutex;

// Set by the front end: clears the device context's interrupts-armed marks of the device and of the
// controller's pipeline when a post-registration fails.
extern void (*board_clear_interrupts_armed_hook)(nand_dev* dev);

// Set by the front end at driver entry: makes a controller's named values once the control path's
// mutex was passed at power-up (0 or a negative error, which is not fatal), and removes them at stop.
// Unset, a controller has none.
extern int (*board_named_values_create_hook)(nand_dev* dev);
extern void (*board_named_values_destroy_hook)(nand_dev* dev);
