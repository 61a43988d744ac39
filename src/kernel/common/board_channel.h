// Board-wide state that board management keeps in every channel (only the master channel's is used
// unless said otherwise), and the board address records it is made of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pmp_link.h"
#include "nrv-port/knrv_sync.h"
#include "nrv/ident.h"

// Channel flags word: the board worker of the master channel runs (lights are then left to it).
#define BOARD_CHF_SMP_WORKER 0x4000000u

// The PCIe status counters of the board (13 registers from 0x1410) with the uptime they were read at.
#define BOARD_PCI_STATUS_COUNTERS 13u
struct board_pci_snapshot {
    uint64_t time_us;
    uint32_t counters[BOARD_PCI_STATUS_COUNTERS];
};

// Sources of a board address.
#define MID_SOURCE_TWOWIRE 0u
#define MID_SOURCE_SMP 1u

#define MID_ADDRESS_PATH_MAX 8u

// Where one manufacturing-data image (or a board device) is reached.
struct mid_address {
    uint8_t length;                  // path bytes used, 0..8
    uint8_t path[MID_ADDRESS_PATH_MAX];  // SMP path; for a two-wire device its address is the first u32
    uint8_t slot;                    // sent as the top byte of the read offset
    uint8_t reserved[2];
    uint32_t source;                 // MID_SOURCE_*
};
static_assert(sizeof(mid_address) == 16);
static_assert(offsetof(mid_address, slot) == 9);
static_assert(offsetof(mid_address, source) == 12);

// board_locations slots.
#define BOARD_LOC_SMP 0u
#define BOARD_LOC_ADAPTER_MID 1u
#define BOARD_LOC_ADAPTER2_MID 2u
#define BOARD_LOC_CONTROLLER_MID 3u
#define BOARD_LOC_NAND_MID 4u           // 4, 5 and 6
#define BOARD_LOC_SENSORS 7u
#define BOARD_LOC_LEDS 8u
#define BOARD_LOC_POWER_MONITOR 9u
#define BOARD_LOC_SLOTS 10u

#define BOARD_SENSOR_NODES 8u
#define BOARD_SENSOR_NODE_ADAPTER 2u
#define BOARD_SENSOR_NODE_MEZZ 4u

// Slot 7: two-wire addresses of each sensor node's temperature and rail devices (0 = none).
struct board_sensor_devices {
    uint8_t temperature[BOARD_SENSOR_NODES];
    uint8_t rail[BOARD_SENSOR_NODES];
};
static_assert(sizeof(board_sensor_devices) == 16);

struct board_locations {
    union {
        mid_address address;
        board_sensor_devices sensors;    // slot 7 only
    } slot[BOARD_LOC_SLOTS];
    uint8_t board_temp_sensor;           // two-wire address; 0: the reader uses its default
    uint8_t reserved[3];
};
static_assert(sizeof(board_locations) == 164);
static_assert(offsetof(board_locations, board_temp_sensor) == 160);

// Node kinds of an SMP node descriptor.
#define SMP_NODE_CONTROLLER 0u
#define SMP_NODE_FPGA 1u
#define SMP_NODE_ADAPTER 2u
#define SMP_NODE_KESTO 3u
#define SMP_NODE_MEZZ 4u

// Capability flags of a node.
#define SMP_NODE_CAP_LEDS 0x2000u
#define SMP_NODE_CAP_POWER 0x4000u

#define SMP_NODE_SLOTS 8u
#define SMP_NODE_DESCRIPTOR_SIZE 31u

#pragma pack(push, 1)
struct smp_node_descriptor {
    uint8_t reserved0;
    uint8_t kind;                        // SMP_NODE_*
    uint8_t reserved2;
    uint32_t capabilities;               // SMP_NODE_CAP_*
    uint8_t reserved7[5];
    uint8_t mid_count;
    uint8_t reserved13;
    uint8_t present_mask;                // bit i: slot i + 1 holds a MID
    uint8_t app_version[4];
    uint8_t boot_version[4];
    uint8_t reserved23[8];
};
#pragma pack(pop)
static_assert(sizeof(smp_node_descriptor) == SMP_NODE_DESCRIPTOR_SIZE);
static_assert(offsetof(smp_node_descriptor, capabilities) == 3);
static_assert(offsetof(smp_node_descriptor, mid_count) == 12);
static_assert(offsetof(smp_node_descriptor, present_mask) == 14);
static_assert(offsetof(smp_node_descriptor, app_version) == 15);
static_assert(offsetof(smp_node_descriptor, boot_version) == 19);

// Reserve settings, hundredths of a percent.
#define BOARD_RESERVE_SLOTS 4u
#define BOARD_RESERVE_REDUCED_WRITE 300u
#define BOARD_RESERVE_READ_ONLY 100u
#define BOARD_RESERVE_FORMAT 200u

#define BOARD_DEFAULT_SECTOR_SIZE 512u
#define BOARD_SERIAL_TEXT_SIZE 129u
#define BOARD_LOCK_MODE_NO_HOLDER (-1)

// What the manufacturing data (MID) sets in a channel; load_midprom writes the defaults before parsing.
#define MID_TEXT_SIZE 129u
#define MID_BLOB_MAX 128u
#define MID_NAND_THRESHOLDS 4u
#define MID_TIMING_OVERRIDES 3u
#define MID_LAST_WL_PAGES 32u

struct mid_settings {
    char product_name[MID_TEXT_SIZE];
    char product_text2[MID_TEXT_SIZE];   // reported by the board-information control
    uint32_t powercut_holdup;            // largest type below 3 of the board groups
    uint32_t fan_min_rpm;
    uint32_t default_capacity_mb;
    uint32_t max_capacity_mb;
    uint32_t rated_endurance_tb;
    uint64_t rated_endurance_gb;         // the same x 1000
    uint32_t rated_lifespan_days;
    int32_t dual_plane;                  // 1 or 0; 2 when not given
    uint32_t smlc_mode;                  // SLC emulation
    uint8_t lifetime_capable;
    uint8_t lifetime_allow_disable;
    uint8_t lifetime_allow_enable;
    uint8_t lifetime_allow_config;
    uint16_t leb_range_base;
    uint16_t leb_range_num;              // 0xFFFF when not given
    uint32_t last_wl_count;              // last-word-line pages listed; no MID field carries them yet
    uint16_t last_wl_page[MID_LAST_WL_PAGES];  // bank page numbers within a block
    uint32_t thermal_threshold_c;
    uint8_t bank_limit;                  // 0: none
    uint32_t module_layout;              // 1 or 2; 0 reads as 1 (no MID field parsed carries it yet)
    uint32_t max_banks;
    uint16_t timing_override[MID_TIMING_OVERRIDES];  // 0: no override
    uint32_t nand_setting;               // NAND field 2
    uint16_t nand_threshold[MID_NAND_THRESHOLDS];
    uint32_t nand_threshold_count;
    uint8_t retention_blob[MID_BLOB_MAX];  // NAND field 7 (equalization blob 1)
    uint32_t retention_length;
    uint8_t eq_blob[MID_BLOB_MAX];         // NAND field 8 (equalization blob 2)
    uint32_t eq_length;
    uint32_t read_count_limit;           // field 10 x 1000; 0: not given
    uint32_t nand_op_param;              // field 11 x 1000
    int32_t nand_slc_mode;               // field 15: 1 or 0; -1 when not given
    uint16_t aging_factor;               // field 16, x 100
    uint8_t legacy;                      // a parsed image was converted from the raw EEPROM layout
};

// ---- Board monitoring: sensors, throttling, power, thermal and the lifetime extender ----

// A fixed-point moving average of count 64-bit samples (scaled by 2^shift in the sum); a null sample
// buffer is an average that is never sampled.
struct moving_average {
    uint64_t* samples;
    uint32_t count;
    uint32_t shift;
    uint32_t next;
    uint64_t sum;
};

// Sensor caches: per kind (temperature, rails, fans) one row per management-controller node.
#define SENSOR_KIND_TEMPERATURE 0u
#define SENSOR_KIND_RAILS 1u
#define SENSOR_KIND_FANS 2u
#define SENSOR_KINDS 3u
#define SENSOR_ROW_READINGS 128u
#define SENSOR_DISABLED_MAX 3u

struct sensor_reading {
    uint8_t id;
    int32_t value;
};
static_assert(sizeof(sensor_reading) == 8);

struct sensor_row {
    sensor_reading* readings;            // null: the row is not cached
    uint8_t count;
};

struct board_sensors {
    knrv_spinlock lock;                  // every reading of every row
    sensor_row rows[SENSOR_KINDS][BOARD_SENSOR_NODES];
    uint8_t disabled[SENSOR_DISABLED_MAX];  // temperature ids left out of the NAND figures
    uint8_t disabled_count;
};

// The NAND operation times the board throttles, and the controllers whose largest value is added.
#define THROTTLE_TREAD 0u                // register 0x90
#define THROTTLE_TPROG 1u                // register 0x94
#define THROTTLE_TERASE 2u               // register 0x98
#define THROTTLE_REGS 3u
#define THROTTLE_THERMAL 0u
#define THROTTLE_POWER 1u
#define THROTTLE_LIFETIME 2u
#define THROTTLE_CONTROLLERS 3u
#define THROTTLE_STAT_COMBINED 3u        // the statistics slot after the three controllers
#define THROTTLE_STATS 4u

struct board_throttle {
    uint32_t base[THROTTLE_REGS];        // the registers' values at channel start-up
    uint32_t last[THROTTLE_CONTROLLERS][THROTTLE_REGS];  // each controller's value last written
    // Write regulation of tPROG: changes and their summed size, per controller and combined.
    uint64_t changes[THROTTLE_STATS];
    uint64_t sums[THROTTLE_STATS];
    moving_average average[THROTTLE_STATS];
};

struct board_power {
    uint32_t throttling;                 // 0 idle, 1 throttling
    volatile uint32_t pending;           // the power alarm fired and is not yet handled
    uint64_t last_sample_us;
    uint32_t average_mw;
    uint64_t accumulator;                // average_mw << shift
    uint32_t divisor;
    uint32_t shift;
    uint32_t level;                      // 0..256, this controller's copy of the board's level
    uint64_t events;
    int64_t last_event_s;                // POSIX seconds
    uint32_t limit_mw;                   // the limit last set through the alert-setpoint control
};

#define THERMAL_CAUSE_CORE 1u
#define THERMAL_CAUSE_NAND 2u

struct board_thermal {
    int32_t limit_c;                     // alarm limit L (MID, 85 without one)
    int32_t nand_limit_c;                // N
    int32_t core_sample_c;
    int32_t core_weight, core_shift, core_accumulator, core_average_c;
    int32_t nand_weight, nand_shift, nand_accumulator, nand_average_c;
    uint64_t last_pass_us;
    uint64_t last_message_us;
    uint64_t events;
    int64_t last_event_s;
    uint32_t cause;                      // THERMAL_CAUSE_*, 0 while not throttling
    int32_t cause_temperature_c;
    uint32_t alarm_kind;                 // 1 temperature, 2 over-temperature
};

struct board_lifetime {
    uint8_t enabled;
    uint32_t lifespan_days;              // the MID's, or the configured target date's
    uint64_t lifespan_minutes;
    uint64_t rated_bytes;
    uint64_t allowed_rate;               // bytes a minute
    moving_average write_rate;           // 480 one-minute samples
    uint64_t last_pass_us;
    uint64_t last_written;               // media bytes written at the last pass, 0 = none yet
    uint64_t target_date;                // configured dates, POSIX seconds; 0 = none
    uint64_t first_use_date;
};

struct board_worker {
    volatile uint8_t stop;
    knrv_cv cv;
    knrv_spinlock lock;
    char cv_name[40];
    char lock_name[40];
    uint64_t last_sensors_us, last_endurance_us, last_lights_us, last_stats_us, last_fan_check_us,
        last_fan_warning_us;
    uint8_t passes_started;              // the first pass's once-only work is done
    uint64_t endurance_reported;         // media bytes written last reported
};

struct board_channel {
    knrv_mutex* twowire_mutex;           // the one driver-wide two-wire mutex
    volatile int32_t* bus_owner;         // in the board's registry entry; null without one
    uint32_t first_pipeline;             // 1 when this controller added the board's registry entry
    volatile uint32_t* beacon_state;     // master: in the board's registry entry; null without one
    uint64_t led_time_base_us;
    uint64_t led_written_snap, led_read_snap, led_erases_snap;  // the media counters at the last update
    uint8_t led_states[4];               // the light states last sent
    board_locations locations;
    smp_versions versions;
    smp_node_descriptor nodes[SMP_NODE_SLOTS];
    pmp_address smp_address;             // the driver's own PMP address; length 0 = no SMP found
    smp_board smp;                       // master only
    LIST_ENTRY mid_cache;                // master only
    knrv_mutex mid_cache_lock;           // master only
    int32_t lock_mode_count;
    int32_t lock_mode_holder;            // BOARD_LOCK_MODE_NO_HOLDER
    uint32_t reserve[BOARD_RESERVE_SLOTS];  // reduced write, capacity warning, read only, format
    uint32_t sector_size;
    uint32_t pipeline_count;
    uint32_t firmware_revision;
    uint8_t bus_present;
    uint32_t clock_1234;                 // the two clock rates in Hz as read at bring-up
    uint32_t clock_1230;
    char serial_text[BOARD_SERIAL_TEXT_SIZE];
    uint64_t serial_number;
    mid_settings mid;
    uint32_t expected_io_size;
    uint32_t preallocate_mb;
    volatile LONG offline_cpu_completions;  // completions whose processor was offline
    // Board monitoring, master only.
    board_sensors sensors;
    board_throttle throttle;
    board_power power;
    board_thermal thermal;
    board_lifetime lifetime;
    board_worker worker;
    uint8_t nv_ready;                    // the usage history is loaded
    board_pci_snapshot pci_baseline;     // master: the PCIe status counters at channel start-up
    // Shown by the software-status dump; the data path does not count them yet.
    uint64_t jf_errors;
    uint32_t nand_last_command[8];       // per bank
    uint64_t last_sync_us;
    // The start-up write exercise: bytes to program (the NAND-side initialisation sets them) and the
    // mark the data path reads while it runs.
    uint32_t exercise_bytes;
    volatile uint8_t exercise_running;
    uint64_t interval_ecc[6];            // the ECC totals at the last printed read of "interval-ecc"
    int32_t strict_sync;                 // the data path's strict write flushing
};
