// The driver parameters: one driver-wide table of named values that device add fills from the
// registry and the parameter controls read and change. The live variables are what the driver reads.
#pragma once

#include <cstdint>

#include "nrv/params.h"  // the records of get and set, the value forms and the types

#define NRV_PARAM_COUNT 55u
#define NRV_PARAM_SLOTS 263u

// The live variables, one per parameter, at their built-in defaults until set.
extern int32_t nrv_param_win_enable_check_drive;  // WIN_ENABLE_CHECK_DRIVE, default 1
extern int32_t nrv_param_strict_sync;  // STRICT_SYNC, default -1
extern int32_t nrv_param_port_supports_pci_numa_info;  // PORT_SUPPORTS_PCI_NUMA_INFO, default 1
extern int32_t nrv_param_disable_msix;  // DISABLE_MSIX, default 0
extern int32_t nrv_param_bypass_ecc;  // BYPASS_ECC, default 0
extern int32_t nrv_param_port_supports_numa_node_override;  // PORT_SUPPORTS_NUMA_NODE_OVERRIDE, default 1
extern int32_t nrv_param_groomer_low_water_delta_hpcnt;  // GROOMER_LOW_WATER_DELTA_HPCNT, default 1
extern int32_t nrv_param_disable_scanner;  // DISABLE_SCANNER, default 0
extern int32_t nrv_param_use_command_timeouts;  // TESSELA_USE_COMMAND_TIMEOUTS, default 1
extern int32_t nrv_param_use_large_pcie_rx_buffer;  // USE_LARGE_PCIE_RX_BUFFER, default 0
extern int32_t nrv_param_win_block_size;  // WIN_BLOCK_SIZE, default 512
extern int32_t nrv_param_force_enable_pcie_device_control_fix;  // FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX, default 0
extern int32_t nrv_param_rsort_memory_limit_MiB;  // RSORT_MEMORY_LIMIT_MiB, default 0
extern char nrv_param_nrv_affinity[NRV_PARAM_VALUE_SIZE];  // NRV_AFFINITY
extern int32_t nrv_param_capacity_warning_threshold;  // TESSELA_THROTTLE_CAPACITY_WARNING_THRESHOLD, default 1000
extern int32_t nrv_param_port_supports_numa_node_cache_allocations;  // PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS, default 0
extern int32_t nrv_param_log_scan_yield_interval_ms;  // LOG_SCAN_YIELD_INTERVAL_MSECS, default 2000
extern int32_t nrv_param_tessela_load_eb_map;  // TESSELA_LOAD_EB_MAP, default 1
extern int32_t nrv_param_use_new_io_sched;  // USE_NEW_IO_SCHED, default 1
extern int32_t nrv_param_groomer_high_water_delta_hpcnt;  // GROOMER_HIGH_WATER_DELTA_HPCNT, default 160
// WIN_LOG_VERBOSE: knrv_globals.log_verbose.
extern int32_t nrv_param_preallocate_mb;  // PREALLOCATE_MB, default 0
extern char nrv_param_exclude_devices[NRV_PARAM_VALUE_SIZE];  // EXCLUDE_DEVICES
extern int32_t nrv_param_nrv_chunk_enable;  // NRV_CHUNK_ENABLE, default 1
extern int32_t nrv_param_port_supports_user_pages;  // PORT_SUPPORTS_USER_PAGES, default 0
extern int32_t nrv_param_parallel_attach;  // PARALLEL_ATTACH, default 0
extern int32_t nrv_param_win_disable_all_affinity;  // WIN_DISABLE_ALL_AFFINITY, default 0
extern int32_t nrv_param_enable_ecc;  // ENABLE_ECC, default 1
extern int32_t nrv_param_rmap_memory_limit_MiB;  // RMAP_MEMORY_LIMIT_MiB, default 3100
extern int32_t nrv_param_expected_io_size;  // EXPECTED_IO_SIZE, default 0
extern int32_t nrv_param_tintr_hw_wait;  // TESSELA_TINTR_HW_WAIT, default 0
extern int32_t nrv_param_tessela_load_midprom;  // TESSELA_LOAD_MIDPROM, default 1
extern int32_t nrv_param_auto_attach_cache;  // AUTO_ATTACH_CACHE, default 1
extern int32_t nrv_param_use_modules;  // USE_MODULES, default -1
// TESSELA_MAKE_ASSERT_NONFATAL: knrv_globals.make_assert_nonfatal.
extern int32_t nrv_param_port_supports_sglist_copy;  // PORT_SUPPORTS_SGLIST_COPY, default 0
extern int32_t nrv_param_enable_discard;  // ENABLE_DISCARD, default 1
extern int32_t nrv_param_max_md_blocks_per_device;  // MAX_MD_BLOCKS_PER_DEVICE, default 0
extern int32_t nrv_param_enable_pcie_device_control_fix;  // ENABLE_PCIE_DEVICE_CONTROL_FIX, default 1
extern int32_t nrv_param_force_soft_ecc;  // NRV_FORCE_SOFT_ECC, default 0
extern int32_t nrv_param_port_supports_per_cpu;  // PORT_SUPPORTS_PER_CPU, default 1
extern int32_t nrv_param_max_requests;  // TESSELA_NUM_REQUEST_STRUCTURES, default 5000
extern int32_t nrv_param_nrv_chunk_size_mb;  // NRV_CHUNK_SIZE_MB, default 128
extern int32_t nrv_param_global_slot_power_limit_mw;  // PCIe_GLOBAL_SLOT_POWER_LIMIT, default 24750
extern int32_t nrv_param_read_pipe_depth;  // READ_PIPE_DEPTH, default 32
extern int32_t nrv_param_force_minimal_mode;  // FORCE_MINIMAL_MODE, default 0
extern int32_t nrv_param_auto_attach;  // AUTO_ATTACH, default 1
extern char nrv_param_external_power_override[NRV_PARAM_VALUE_SIZE];  // NRV_EXTERNAL_POWER_OVERRIDE
extern int32_t nrv_param_win_disable_default_numa_affinity;  // WIN_DISABLE_DEFAULT_NUMA_AFFINITY, default 0
extern int32_t nrv_param_compaction_timeout_ms;  // COMPACTION_TIMEOUT_MS, default 600000
extern int32_t nrv_param_disable_groomer;  // GROOMER_DISABLE, default 0
extern char nrv_param_include_devices[NRV_PARAM_VALUE_SIZE];  // INCLUDE_DEVICES
extern char nrv_param_preallocate_memory[NRV_PARAM_VALUE_SIZE];  // NRV_PREALLOCATE_MEMORY
extern int32_t nrv_param_tessela_max_ebmap_probe;  // TESSELA_MAX_EBMAP_PROBE, default 100
extern int32_t nrv_param_disable_msi;  // DISABLE_MSI, default 0

// Builds the table on first use: 0, or -1 when it cannot be allocated (a later call tries again).
int params_init(void);
// Frees the table (unload).
void params_free(void);
// By registry name: 0, -25 for an unknown name, -13 when refused.
int param_get(param_record* record);
int param_set(const param_set_record* record);
// Every registry name in slot order, each followed by a NUL, and one more NUL; the area is cleared for
// count x 81 bytes first; total = sum of (length + 1). 0.
int param_list_names(uint32_t* total, char* area);
// Comma-separated decimal numbers into a list; false for a null or empty text or a token that is 0.
bool param_parse_int_list(const char* text, int_array_value* list);
// Re-entrant tokenizer: null text continues at *saved; overwrites the delimiter with NUL.
char* param_next_token(char* text, const char* delimiters, char** saved);
