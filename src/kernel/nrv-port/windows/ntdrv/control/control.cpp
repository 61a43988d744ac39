// The control path's driver-wide objects, the 'h' control table with its lock-mode and minimal-mode
// allow-lists and the dispatcher; the raw internal codes are the companion interface's (disk/companion.cpp).
#include "nrv-port/windows/ntdrv/control/control.h"

#include "common/nand_dev.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_ratelimit.h"

// Routes a control to its handler by its portable number, which control_portable_number folds from
// a Windows code and an input length. control_dispatch tests the number against the allow-lists of
// the modes in force, then searches the table it is given. A row with a handler is called at once;
// a row without one is looked up in control_bdev_table and then in control_lebmap_table, and a
// number still unanswered gets -KNRV_ENOTTY. control_init has to run before the request cache and
// the control mutex are used, and control_exit gives the cache back.
control_state nrv_control;

// The result is that of kinfo_init alone. If that fails, the cache and the mutex set up before it
// stay in place; nothing is undone here.
int control_init(void) {
    knrv_ratelimit_reset();  // a new load hears every program afresh
    knrv_print(NRV_MSG_CONFIG_HASH, KNRV_LEVEL_VERBOSE, NRV_BUILD_ID);
    // Without the cache only the low-level request control is lost; the path still comes up.
    __knrv_create_cache(&nrv_control.user_requests, NRV_USER_REQUEST_CACHE_NAME, NRV_USER_REQUEST_SIZE);
    knrv_mutex_init(&knrv_globals.control_mutex);
    return kinfo_init();
}

// Gives back only the cache; the other steps of control_init have no counterpart here.
void control_exit(void) { knrv_cache_destroy(&nrv_control.user_requests); }

// The first term moves the access bits (14 and 15) and the length up by 16, which pushes the
// device type off the top; the last term brings the type back at bit 8. The two method bits take
// no part. Code 0x0068E004 with length 8 gives 0xC0080000, function 0x801 less 0x800 gives 1, and
// the type gives 0x6800, together 0xC0086801.
uint32_t control_portable_number(ULONG code, ULONG input_length) {
    // A function below 0x800 wraps in the subtraction and sets all the high bits, which covers the
    // length and direction with ones.
    return ((code & 0xFFFFC000u) | input_length) << 16 | (((code >> 2) & 0xFFFu) - 0x800u) |
           ((code >> 8) & 0xFFFF00u);
}

// Retired numbers keep their answers so old programs see the same refusal; the buffer is never touched.
static int control_retired_einval(nand_dev*, void*) { return -KNRV_EINVAL; }
// Kept apart from the function above because number 106 answers -KNRV_EPERM, while the other
// retired rows answer -KNRV_EINVAL.
static int control_retired_eperm(nand_dev*, void*) { return -KNRV_EPERM; }

// The first row with a matching number wins, so the order of rows does not matter while the
// numbers are distinct. A null handler sends the dispatcher on to the block-device and LEB-map
// tables; filling it in here would keep it from ever reaching their row for that number. A control
// listed only in one of those tables is not found, so it needs a row here as well. With fewer rows
// than NRV_IOCTL_COUNT the rest would be zero-filled.
const control_entry control_table[NRV_IOCTL_COUNT] = {
    {NRV_IOCTL_GET_CHANNEL_COUNT, nrv_ioctl_get_channel_count},
    {NRV_IOCTL_GET_CHANNEL_INFO, nrv_ioctl_get_channel_info},
    {NRV_IOCTL_LL_REQUEST, nullptr},
    {NRV_IOCTL_ECC_EVENT, nullptr},
    {NRV_IOCTL_GET_LEB_MAP_ENTRY, nullptr},
    {NRV_IOCTL_SET_LEB_MAP_OPTION, nullptr},
    {NRV_IOCTL_RESET_LEB_MAP, nullptr},
    {NRV_IOCTL_DUMP_HW_STATE, nrv_ioctl_dump_hw_state},
    {NRV_IOCTL_SET_INTR_THRESHOLD, nrv_ioctl_set_intr_threshold},
    {NRV_IOCTL_CHANNEL_HOLD, nullptr},
    {NRV_IOCTL_CHANNEL_RELEASE, nullptr},
    {NRV_IOCTL_RESET_CHANNEL, nullptr},
    {NRV_IOCTL_EXPORT_LEB_MAP, nullptr},
    {NRV_IOCTL_REWRITE_LEB_MAP, nullptr},
    {NRV_IOCTL_GET_PCI_LOCATION, nrv_ioctl_get_pci_location},
    {NRV_IOCTL_BEACON, nrv_ioctl_beacon},
    {NRV_IOCTL_GET_SENSOR_VALUES, nrv_ioctl_get_sensor_values},
    {NRV_IOCTL_GET_CHANNEL_STATE, nrv_ioctl_get_channel_state},
    {NRV_IOCTL_GET_VERSION_STRING, nrv_ioctl_get_version_string},
    {NRV_IOCTL_GET_API_VERSION, nrv_ioctl_get_api_version},
    {NRV_IOCTL_GET_SENSORS, nrv_ioctl_get_sensors},
    {NRV_IOCTL_GET_BOARD_INFO, nrv_ioctl_get_board_info},
    {NRV_IOCTL_GET_GEOMETRY, nrv_ioctl_get_geometry},
    {NRV_IOCTL_GET_NAND_ID, nrv_ioctl_get_nand_id},
    {NRV_IOCTL_GET_ZERO16, nrv_ioctl_get_zero16},
    {NRV_IOCTL_GET_DEVICE_IDENT, nrv_ioctl_get_device_ident},
    {NRV_IOCTL_GET_FIRMWARE_VERSION, nrv_ioctl_get_firmware_version},
    {NRV_IOCTL_MID_IMAGE, nullptr},
    {NRV_IOCTL_MID_CLEAR, nullptr},
    {NRV_IOCTL_GET_WRITE_THROTTLING, nullptr},
    {NRV_IOCTL_GET_LEB_MAP_CLEAN, nrv_ioctl_get_leb_map_clean},
    {NRV_IOCTL_RELOAD_MID, nullptr},
    {NRV_IOCTL_GET_USAGE_STATS, nrv_ioctl_get_usage_stats},
    {NRV_IOCTL_GET_MODULE_STATUS, nullptr},
    {NRV_IOCTL_PCI_CFG_READ, nrv_ioctl_pci_cfg_read},
    {NRV_IOCTL_PCI_CFG_WRITE, nrv_ioctl_pci_cfg_write},
    {NRV_IOCTL_REG_READ, nrv_ioctl_reg_read},
    {NRV_IOCTL_REG_WRITE, nrv_ioctl_reg_write},
    {NRV_IOCTL_GET_VERSION_INFO, nrv_ioctl_get_version_info},
    {NRV_IOCTL_LOCK, nrv_ioctl_lock},
    {NRV_IOCTL_ALERT_SETPOINT, nrv_ioctl_alert_setpoint},
    {NRV_IOCTL_GET_PARAM_COUNT, nrv_ioctl_get_param_count},
    {NRV_IOCTL_GET_PARAM, nrv_ioctl_get_param},
    {NRV_IOCTL_SET_PARAM, nrv_ioctl_set_param},
    {NRV_IOCTL_QUERY_HISTORY, nrv_ioctl_query_history},
    {NRV_IOCTL_RESET_POWER_PEAKS, nrv_ioctl_reset_power_peaks},
    {NRV_IOCTL_GET_PARAM_NAMES, nrv_ioctl_get_param_names},
    {NRV_IOCTL_GET_BOARD_POWER, nrv_ioctl_get_board_power},
    {NRV_IOCTL_SET_HW_THRESHOLDS, nrv_ioctl_set_hw_thresholds},
    {NRV_IOCTL_GET_HW_THRESHOLDS, nrv_ioctl_get_hw_thresholds},
    {NRV_IOCTL_SET_WRITE_MODE, nullptr},
    {NRV_IOCTL_GET_MID_DESCRIPTORS, nullptr},
    {NRV_IOCTL_FORMAT_GEOMETRY, nullptr},
    {NRV_IOCTL_FORMAT, nullptr},
    {NRV_IOCTL_GET_FORMAT_INFO, nullptr},
    {NRV_IOCTL_RETIRED_96, control_retired_einval},
    {NRV_IOCTL_GET_PCIE_LINK, nrv_ioctl_get_pcie_link},
    {NRV_IOCTL_GET_PCIE_ERRORS, nrv_ioctl_get_pcie_errors},
    {NRV_IOCTL_GET_GROOMER_STATUS, nrv_ioctl_get_groomer_status},
    {NRV_IOCTL_TRIM, nullptr},
    {NRV_IOCTL_INFO_PROC, nrv_ioctl_info_proc},
    {NRV_IOCTL_NAND_TIMEOUTS, nullptr},
    {NRV_IOCTL_GET_PAD_MASK, nrv_ioctl_get_pad_mask},
    {NRV_IOCTL_SET_PAD_MASK, nrv_ioctl_set_pad_mask},
    {NRV_IOCTL_RETIRED_106, control_retired_eperm},
    {NRV_IOCTL_RETIRE_EB, nullptr},
    {NRV_IOCTL_RETIRE_CURRENT_EB, nullptr},
    {NRV_IOCTL_GET_CURRENT_EB, nullptr},
    {NRV_IOCTL_GET_RESERVE_STATUS, nullptr},
    {NRV_IOCTL_COUNT_GOOD_LEBS, nullptr},
    {NRV_IOCTL_GET_NV_DATA_FLAGS, nrv_ioctl_get_nv_data_flags},
    {NRV_IOCTL_GET_NV_DATA_DATES, nrv_ioctl_get_nv_data_dates},
    {NRV_IOCTL_LIST_EXTENTS, nullptr},
    {NRV_IOCTL_STUB_118, nullptr},
    {NRV_IOCTL_GET_LEB_PAGES, nullptr},
    {NRV_IOCTL_LEB_PAGE_LAYOUT, nullptr},
    {NRV_IOCTL_ADDR_CONVERT_B, nullptr},
    {NRV_IOCTL_ADDR_CONVERT_C, nullptr},
    {NRV_IOCTL_GET_LIFETIME_INFO, nrv_ioctl_get_lifetime_info},
    {NRV_IOCTL_SET_LIFETIME, nrv_ioctl_set_lifetime},
    {NRV_IOCTL_GET_WRITE_REGULATION, nrv_ioctl_get_write_regulation},
    {NRV_IOCTL_GET_ERASE_COUNTS, nullptr},
    {NRV_IOCTL_SET_ERASE_COUNTS, nullptr},
    {NRV_IOCTL_RETIRED_138, control_retired_einval},
    {NRV_IOCTL_IMPORT_LEB_MAP, nullptr},
    {NRV_IOCTL_RETIRED_140, control_retired_einval},
    {NRV_IOCTL_GET_EB_COUNTERS, nullptr},
    {NRV_IOCTL_RETIRED_142, control_retired_einval},
    {NRV_IOCTL_SET_LEB_VALUE, nullptr},
    {NRV_IOCTL_GET_LEB_VALUE, nullptr},
    {NRV_IOCTL_GET_SMP_VERSIONS, nrv_ioctl_get_smp_versions},
    {NRV_IOCTL_CLEAR_RESERVED_LEBS, nullptr},
    {NRV_IOCTL_RETIRED_148, control_retired_einval},
    {NRV_IOCTL_ATTACH, nullptr},
    {NRV_IOCTL_DETACH, nullptr},
    {NRV_IOCTL_QUERY_DETACHABLE, nullptr},
    {NRV_IOCTL_GET_HISTORY, nrv_ioctl_get_history},
    {NRV_IOCTL_SET_HISTORY, nrv_ioctl_set_history},
    {NRV_IOCTL_PPS_INFO, nullptr},
    {NRV_IOCTL_PPS_FORMAT, nullptr},
    {NRV_IOCTL_PPS_WRITE, nullptr},
    {NRV_IOCTL_PPS_READ, nullptr},
    {NRV_IOCTL_PPS_DELETE, nullptr},
    {NRV_IOCTL_PPS_FIRST_KEY, nullptr},
    {NRV_IOCTL_PPS_NEXT_KEY, nullptr},
    {NRV_IOCTL_PPS_CLIENT_ID, nullptr},
    {NRV_IOCTL_VSU_CREATE, nullptr},
    {NRV_IOCTL_VSU_DELETE, nullptr},
    {NRV_IOCTL_VSU_INFO, nullptr},
    {NRV_IOCTL_VSU_ITERATE, nullptr},
    {NRV_IOCTL_VSU_ERASE, nullptr},
    {NRV_IOCTL_VSU_USAGE, nullptr},
};

// Being listed only lets a control past the lock-mode test; it still needs a handler in one of the
// tables. NRV_IOCTL_LOCK has to be here so that the lock control itself gets through while the
// mode is on. The count constant must follow any change, as missing entries would become zeros.
const uint32_t control_lock_mode_allowed[NRV_LOCK_MODE_ALLOWED_COUNT] = {
    NRV_IOCTL_GET_CHANNEL_COUNT,  NRV_IOCTL_GET_PCI_LOCATION,   NRV_IOCTL_GET_CHANNEL_STATE,
    NRV_IOCTL_GET_VERSION_STRING, NRV_IOCTL_GET_API_VERSION,    NRV_IOCTL_GET_BOARD_INFO,
    NRV_IOCTL_GET_GEOMETRY,       NRV_IOCTL_GET_DEVICE_IDENT,   NRV_IOCTL_GET_FIRMWARE_VERSION,
    NRV_IOCTL_MID_IMAGE,          NRV_IOCTL_REG_READ,           NRV_IOCTL_REG_WRITE,
    NRV_IOCTL_GET_VERSION_INFO,   NRV_IOCTL_LOCK,               NRV_IOCTL_GET_MID_DESCRIPTORS,
    NRV_IOCTL_RETIRED_96,         NRV_IOCTL_GET_PCIE_LINK,      NRV_IOCTL_GET_PCIE_ERRORS,
    NRV_IOCTL_INFO_PROC,          NRV_IOCTL_GET_RESERVE_STATUS,
};

// Separate from the lock-mode list and not a superset of it: NRV_IOCTL_GET_GEOMETRY passes in lock
// mode but is refused in minimal mode. With both modes on, a control must be on both lists. The
// last two numbers have no row of that name in control_table, and being listed here does not give
// them one.
const uint32_t control_minimal_mode_allowed[NRV_MINIMAL_MODE_ALLOWED_COUNT] = {
    NRV_IOCTL_GET_CHANNEL_COUNT,    NRV_IOCTL_GET_CHANNEL_INFO,     NRV_IOCTL_GET_PCI_LOCATION,
    NRV_IOCTL_BEACON,               NRV_IOCTL_GET_SENSOR_VALUES,    NRV_IOCTL_GET_CHANNEL_STATE,
    NRV_IOCTL_GET_VERSION_STRING,   NRV_IOCTL_GET_API_VERSION,      NRV_IOCTL_GET_SENSORS,
    NRV_IOCTL_GET_BOARD_INFO,       NRV_IOCTL_GET_NAND_ID,          NRV_IOCTL_GET_ZERO16,
    NRV_IOCTL_GET_DEVICE_IDENT,     NRV_IOCTL_GET_FIRMWARE_VERSION, NRV_IOCTL_MID_IMAGE,
    NRV_IOCTL_GET_MODULE_STATUS,    NRV_IOCTL_PCI_CFG_READ,         NRV_IOCTL_PCI_CFG_WRITE,
    NRV_IOCTL_REG_READ,             NRV_IOCTL_REG_WRITE,            NRV_IOCTL_GET_VERSION_INFO,
    NRV_IOCTL_LOCK,                 NRV_IOCTL_GET_PARAM_COUNT,      NRV_IOCTL_GET_PARAM,
    NRV_IOCTL_SET_PARAM,            NRV_IOCTL_GET_PARAM_NAMES,      NRV_IOCTL_GET_MID_DESCRIPTORS,
    NRV_IOCTL_RETIRED_96,           NRV_IOCTL_GET_PCIE_LINK,        NRV_IOCTL_GET_PCIE_ERRORS,
    NRV_IOCTL_INFO_PROC,            NRV_IOCTL_GET_RESERVE_STATUS,   NRV_IOCTL_GET_SMP_VERSIONS,
    NRV_WIN_IOCTL_PCI_CFG_READ,     NRV_WIN_IOCTL_PCI_CFG_WRITE,
};

// A plain scan that needs no sorted list, so new numbers may go anywhere in the two arrays.
static bool control_listed(const uint32_t* list, uint32_t count, uint32_t portable) {
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] == portable) return true;
    }
    return false;
}

// Channel 0 names the pipeline in the refusals; its name is its controller's. A program can repeat a
// refused control at will, so the refusals are rate-limited per program.
static const char* control_channel_name(const tessela_channel* channel) {
    // A channel without a controller gets the placeholder name, so a refusal can still be printed.
    return channel && channel->dev ? channel->dev->name : TESSELA_CHANNEL_NO_NAME;
}

// The mode tests come before the table search, so in lock or minimal mode an unlisted number gets
// -KNRV_EINVAL even if no table knows it; otherwise an unknown number gets -KNRV_ENOTTY.
int control_dispatch(const control_entry* table, uint32_t count, nand_dev* dev, uint32_t portable, void* buffer) {
    // Has to come first, since the channel lookup and the mode tests read through dev.
    if (!dev) {
        knrv_print_limited(NRV_MSG_NULL_NAND_DEV, KNRV_LEVEL_VERBOSE);
        return -KNRV_EINVAL;
    }
    // A controller not started yet has no channel array; its embedded channel then stands for channel 0.
    tessela_channel* channel = dev->channels && dev->channels[0] ? dev->channels[0] : &dev->channel;
    // Read without a lock: a control that passes while another program enters lock mode still runs.
    if (__atomic_load_n(&channel->board.lock_mode_count, __ATOMIC_RELAXED) != 0 &&
        !control_listed(control_lock_mode_allowed, NRV_LOCK_MODE_ALLOWED_COUNT, portable)) {
        knrv_print_limited(NRV_MSG_LOCK_MODE_REFUSED, KNRV_LEVEL_VERBOSE, control_channel_name(channel), portable);
        return -KNRV_EINVAL;
    }
    // Tested after lock mode, so when both modes would refuse a control the log names lock mode
    // only.
    if (nand_dev_minimal(dev) &&
        !control_listed(control_minimal_mode_allowed, NRV_MINIMAL_MODE_ALLOWED_COUNT, portable)) {
        knrv_print_limited(NRV_MSG_MINIMAL_MODE_REFUSED, KNRV_LEVEL_VERBOSE, control_channel_name(channel), portable);
        return -KNRV_EINVAL;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (table[i].portable != portable) continue;
        // The handler's result goes back unchanged, be it 0, a count or a negative error number.
        if (table[i].handler) return table[i].handler(dev, buffer);
        // Reached only for a row with a null handler, such as NRV_IOCTL_TRIM. The handlers of
        // these two tables are called without a null test, so each of their rows must carry one.
        // If both tables held the same number, the block-device row would win.
        for (const control_entry& e : control_bdev_table) {
            if (e.portable == portable) return e.handler(dev, buffer);
        }
        for (const control_entry& e : control_lebmap_table) {
            if (e.portable == portable) return e.handler(dev, buffer);
        }
        // The row exists but no table has a handler for it, so the caller sees the same answer as
        // for an unknown number.
        return -KNRV_ENOTTY;
    }
    return -KNRV_ENOTTY;
}

// Ties the dispatcher to control_table; the count passed is the one the array is declared with, so
// the search covers every row and stays inside it.
int control_ioctl(nand_dev* dev, uint32_t portable, void* buffer) {
    return control_dispatch(control_table, NRV_IOCTL_COUNT, dev, portable, buffer);
}

