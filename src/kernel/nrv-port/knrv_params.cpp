// The driver parameter table: the catalogue, the live variables and get/set/list by registry name.
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_params.h"

#include <cstring>

#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

// Live values of the parameters. The catalogue below points at them, param_set writes them in
// place and param_get reads them. params_init does not assign them, so each initializer must be
// kept equal to the default in its catalogue row.
int32_t nrv_param_win_enable_check_drive = 1;
int32_t nrv_param_max_md_blocks_per_device = 0;
// Lowest value of its range -1 to 1, where the catalogue's help text gives -1 the meaning of
// automatic.
int32_t nrv_param_strict_sync = -1;
int32_t nrv_param_port_supports_pci_numa_info = 1;
int32_t nrv_param_disable_msix = 0;
int32_t nrv_param_bypass_ecc = 0;
int32_t nrv_param_port_supports_numa_node_override = 1;
int32_t nrv_param_groomer_low_water_delta_hpcnt = 1;
int32_t nrv_param_disable_scanner = 0;
// Set from outside as TESSELA_USE_COMMAND_TIMEOUTS. Several registry names differ from the
// variable's name, and lookups go by the registry name alone.
int32_t nrv_param_use_command_timeouts = 1;
int32_t nrv_param_use_large_pcie_rx_buffer = 0;
int32_t nrv_param_win_block_size = 512;
int32_t nrv_param_force_enable_pcie_device_control_fix = 0;
int32_t nrv_param_rsort_memory_limit_MiB = 0;
// Text parameters must have the full NRV_PARAM_VALUE_SIZE, because param_get copies and param_set
// clears that many bytes whatever the length of the text.
char nrv_param_nrv_affinity[NRV_PARAM_VALUE_SIZE] = "";
// In hundredths of a percent by its help text: 1000 is 10 percent, and the upper limit of 9900 is
// 99 percent.
int32_t nrv_param_capacity_warning_threshold = 1000;
int32_t nrv_param_port_supports_numa_node_cache_allocations = 0;
int32_t nrv_param_log_scan_yield_interval_ms = 2000;
int32_t nrv_param_tessela_load_eb_map = 1;
int32_t nrv_param_use_new_io_sched = 1;
// In ten-thousandths by its help text, so 160 is 1.6 percent.
int32_t nrv_param_groomer_high_water_delta_hpcnt = 160;
int32_t nrv_param_preallocate_mb = 0;
char nrv_param_exclude_devices[NRV_PARAM_VALUE_SIZE] = "";
int32_t nrv_param_nrv_chunk_enable = 1;
int32_t nrv_param_port_supports_user_pages = 0;
int32_t nrv_param_parallel_attach = 0;
int32_t nrv_param_win_disable_all_affinity = 0;
int32_t nrv_param_enable_ecc = 1;
int32_t nrv_param_rmap_memory_limit_MiB = 3100;
int32_t nrv_param_expected_io_size = 0;
int32_t nrv_param_tintr_hw_wait = 0;
int32_t nrv_param_tessela_load_midprom = 1;
int32_t nrv_param_auto_attach_cache = 1;
int32_t nrv_param_use_modules = -1;
int32_t nrv_param_port_supports_sglist_copy = 0;
int32_t nrv_param_enable_discard = 1;
int32_t nrv_param_enable_pcie_device_control_fix = 1;
int32_t nrv_param_force_soft_ecc = 0;
int32_t nrv_param_port_supports_per_cpu = 1;
// Accepted from 1024 to 16384; a value outside is refused by param_set, not clamped.
int32_t nrv_param_max_requests = 5000;
// The default is also the maximum, so this can be lowered, down to 4, but not raised.
int32_t nrv_param_nrv_chunk_size_mb = 128;
// Milliwatts: 24750 is 24.75 W, and the range of 10000 to 99999 allows 10 W to just under 100 W.
int32_t nrv_param_global_slot_power_limit_mw = 24750;
int32_t nrv_param_read_pipe_depth = 32;
int32_t nrv_param_force_minimal_mode = 0;
int32_t nrv_param_auto_attach = 1;
char nrv_param_external_power_override[NRV_PARAM_VALUE_SIZE] = "";
int32_t nrv_param_win_disable_default_numa_affinity = 0;
// 600000 ms is ten minutes.
int32_t nrv_param_compaction_timeout_ms = 600000;
int32_t nrv_param_disable_groomer = 0;
char nrv_param_include_devices[NRV_PARAM_VALUE_SIZE] = "";
char nrv_param_preallocate_memory[NRV_PARAM_VALUE_SIZE] = "";
int32_t nrv_param_tessela_max_ebmap_probe = 100;
int32_t nrv_param_disable_msi = 0;

namespace {

// Constant description of one parameter. params_init copies these rows into the table that the
// get, set and list calls use.
struct param_catalogue_entry {
    const char* registry_name;
    const char* name;
    // Decides how variable is read. Rows whose variable is a char buffer carry 2, the others 0; a
    // mismatch would make param_get and param_set copy the wrong number of bytes.
    int32_t type;
    int32_t default_int;   // text parameters default to the empty text
    // Both bounds are inclusive and are enforced for integers. For text rows param_get reports
    // them, but param_set does not compare the text or its length with them.
    int32_t minimum;
    int32_t maximum;
    // Non-zero makes param_set refuse the parameter; it can still be read and listed.
    uint32_t read_only;
    const char* help;
    // Untyped because it may point to an int32_t or to a text buffer. Two rows point into
    // knrv_globals instead of at a variable of this file.
    void* variable;
};

// The order of the rows is the order in which param_list_names returns the names. More rows than
// NRV_PARAM_COUNT do not compile, so the constant has to grow with the list.
const param_catalogue_entry kCatalogue[NRV_PARAM_COUNT] = {
    {"WIN_ENABLE_CHECK_DRIVE", "win_enable_check_drive", 0, 1, 0, 1, 0, "Enables the Windows application nrvchkdrv.exe to perform a disk consistency check during OS boot time.", &nrv_param_win_enable_check_drive},
    {"STRICT_SYNC", "strict_sync", 0, -1, -1, 1, 0, "Force strict write flushing on early non-powercut safe cards. (1=enable, 0=disable, -1=auto) Do not change for newer cards.", &nrv_param_strict_sync},
    {"PORT_SUPPORTS_PCI_NUMA_INFO", "port_supports_pci_numa_info", 0, 1, 0, 1, 1, "Internal", &nrv_param_port_supports_pci_numa_info},
    {"DISABLE_MSIX", "disable_msix", 0, 0, 0, 1, 0, "N/A", &nrv_param_disable_msix},
    {"BYPASS_ECC", "bypass_ecc", 0, 0, 0, 1, 0, "N/A", &nrv_param_bypass_ecc},
    {"PORT_SUPPORTS_NUMA_NODE_OVERRIDE", "port_supports_numa_node_override", 0, 1, 0, 1, 1, "Internal", &nrv_param_port_supports_numa_node_override},
    {"GROOMER_LOW_WATER_DELTA_HPCNT", "groomer_low_water_delta_hpcnt", 0, 1, 1, 10000, 0, "The proportion of logical space free over the runway that represents 'the wall'", &nrv_param_groomer_low_water_delta_hpcnt},
    {"DISABLE_SCANNER", "disable_scanner", 0, 0, 0, 1, 0, "N/A", &nrv_param_disable_scanner},
    {"TESSELA_USE_COMMAND_TIMEOUTS", "use_command_timeouts", 0, 1, 0, 1, 0, "Use the command timeout registers", &nrv_param_use_command_timeouts},
    {"USE_LARGE_PCIE_RX_BUFFER", "use_large_pcie_rx_buffer", 0, 0, 0, 1, 0, "If true, use 1024 byte PCIe rx buffer. This improves performance but causes NMIs on some specific hardware.", &nrv_param_use_large_pcie_rx_buffer},
    {"WIN_BLOCK_SIZE", "win_block_size", 0, 512, 0, 2147483647, 0, "Number of bytes in a sector", &nrv_param_win_block_size},
    {"FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX", "force_enable_pcie_device_control_fix", 0, 0, 0, 1, 0, "Force setting PCIe device control register bits to prevent hang on device disable.", &nrv_param_force_enable_pcie_device_control_fix},
    {"RSORT_MEMORY_LIMIT_MiB", "rsort_memory_limit_MiB", 0, 0, 0, 100000, 0, "Memory limit in MiBytes for rsort rescan.", &nrv_param_rsort_memory_limit_MiB},
    {"NRV_AFFINITY", "nrv_affinity", 2, 0, 0, 100000, 0, "Set up affinity options", nrv_param_nrv_affinity},
    {"TESSELA_THROTTLE_CAPACITY_WARNING_THRESHOLD", "capacity_warning_threshold", 0, 1000, 0, 9900, 0, "If the reserve space is below this threshold (in hundredths of percent), warnings will be issued.", &nrv_param_capacity_warning_threshold},
    {"PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS", "port_supports_numa_node_cache_allocations", 0, 0, 0, 1, 0, "Allows allocation of NUMA node cache memory for requests.", &nrv_param_port_supports_numa_node_cache_allocations},
    {"LOG_SCAN_YIELD_INTERVAL_MSECS", "log_scan_yield_interval_ms", 0, 2000, 0, 2147483647, 1, "Yield CPU at least once every specified interval while scanning the log.", &nrv_param_log_scan_yield_interval_ms},
    {"TESSELA_LOAD_EB_MAP", "tessela_load_eb_map", 0, 1, 0, 1, 0, "N/A", &nrv_param_tessela_load_eb_map},
    {"USE_NEW_IO_SCHED", "use_new_io_sched", 0, 1, 0, 1, 0, "N/A", &nrv_param_use_new_io_sched},
    {"GROOMER_HIGH_WATER_DELTA_HPCNT", "groomer_high_water_delta_hpcnt", 0, 160, 1, 10000, 0, "The proportion of logical space over the low watermark where grooming starts (in ten-thousandths)", &nrv_param_groomer_high_water_delta_hpcnt},
    {"WIN_LOG_VERBOSE", "win_log_verbose", 0, 1, 0, 1, 0, "Informational messages which are normally only displayed on the debug console are also printed to the Windows System Log", &knrv_globals.log_verbose},
    {"PREALLOCATE_MB", "preallocate_mb", 0, 0, 0, 2147483647, 0, "The megabyte limit for NRV_PREALLOCATE_MEMORY. This will prevent the driver from potentially using all of the system's non-paged memory.", &nrv_param_preallocate_mb},
    {"EXCLUDE_DEVICES", "exclude_devices", 2, 0, 0, 2147483647, 0, "List of cards to exclude from driver initialization (comma separated list of <domain>:<bus>:<slot>.<func>)", nrv_param_exclude_devices},
    {"NRV_CHUNK_ENABLE", "nrv_chunk_enable", 0, 1, 0, 1, 0, "Enables memory chunk management.", &nrv_param_nrv_chunk_enable},
    {"PORT_SUPPORTS_USER_PAGES", "port_supports_user_pages", 0, 0, 0, 1, 1, "Internal", &nrv_param_port_supports_user_pages},
    {"PARALLEL_ATTACH", "parallel_attach", 0, 0, 0, 1, 0, "N/A", &nrv_param_parallel_attach},
    {"WIN_DISABLE_ALL_AFFINITY", "win_disable_all_affinity", 0, 0, 0, 1, 0, "Disable using affinity even if the user has set the registry value SetWorkerAffinity or default affinity is set to true", &nrv_param_win_disable_all_affinity},
    {"ENABLE_ECC", "enable_ecc", 0, 1, 0, 1, 0, "N/A", &nrv_param_enable_ecc},
    {"RMAP_MEMORY_LIMIT_MiB", "rmap_memory_limit_MiB", 0, 3100, 0, 100000, 0, "Memory limit in MiBytes for rmap rescan.", &nrv_param_rmap_memory_limit_MiB},
    {"EXPECTED_IO_SIZE", "expected_io_size", 0, 0, 0, 2147483647, 0, "Timeout for data log compaction while shutting down.", &nrv_param_expected_io_size},
    {"TESSELA_TINTR_HW_WAIT", "tintr_hw_wait", 0, 0, 0, 255, 0, "N/A", &nrv_param_tintr_hw_wait},
    {"TESSELA_LOAD_MIDPROM", "tessela_load_midprom", 0, 1, 0, 1, 0, "Load the midprom", &nrv_param_tessela_load_midprom},
    {"AUTO_ATTACH_CACHE", "auto_attach_cache", 0, 1, 0, 1, 0, "Controls Kestrand behavior after an unclean shutdown: 0 = disable (cache is discarded and manual rebinding is necessary), 1 = enable (default).", &nrv_param_auto_attach_cache},
    {"USE_MODULES", "use_modules", 0, -1, -1, 3, 0, "Number of NAND modules to use", &nrv_param_use_modules},
    {"TESSELA_MAKE_ASSERT_NONFATAL", "make_assert_nonfatal", 0, 0, 0, 1, 0, "Don't panic the system on a failed kassert.  Use with extreme caution.", &knrv_globals.make_assert_nonfatal},
    {"PORT_SUPPORTS_SGLIST_COPY", "port_supports_sglist_copy", 0, 0, 0, 1, 1, "Internal", &nrv_param_port_supports_sglist_copy},
    {"ENABLE_DISCARD", "enable_discard", 0, 1, 0, 1, 0, "N/A", &nrv_param_enable_discard},
    {"MAX_MD_BLOCKS_PER_DEVICE", "max_md_blocks_per_device", 0, 0, 0, 1, 0, "N/A", &nrv_param_max_md_blocks_per_device},
    {"ENABLE_PCIE_DEVICE_CONTROL_FIX", "enable_pcie_device_control_fix", 0, 1, 0, 1, 0, "Sets PCIe device control register bits to prevent hang on device disable non-Windows 7/2008 OS's.", &nrv_param_enable_pcie_device_control_fix},
    {"NRV_FORCE_SOFT_ECC", "force_soft_ecc", 0, 0, 0, 1, 0, "Forces software ECC in all cases", &nrv_param_force_soft_ecc},
    {"PORT_SUPPORTS_PER_CPU", "port_supports_per_cpu", 0, 1, 0, 1, 1, "Internal", &nrv_param_port_supports_per_cpu},
    {"TESSELA_NUM_REQUEST_STRUCTURES", "max_requests", 0, 5000, 1024, 16384, 0, "How many requests pending in tessela", &nrv_param_max_requests},
    {"NRV_CHUNK_SIZE_MB", "nrv_chunk_size_mb", 0, 128, 4, 128, 0, "Number of MB to allocate per memory chunk.", &nrv_param_nrv_chunk_size_mb},
    {"PCIe_GLOBAL_SLOT_POWER_LIMIT", "global_slot_power_limit_mw", 0, 24750, 10000, 99999, 0, "Global PCIe slot power limit in milliwatts. Performance will be throttled to not exceed this limit in any PCIe slot.", &nrv_param_global_slot_power_limit_mw},
    {"READ_PIPE_DEPTH", "read_pipe_depth", 0, 32, 16, 128, 0, "Max number of read requests outstanding in hardware.", &nrv_param_read_pipe_depth},
    {"FORCE_MINIMAL_MODE", "force_minimal_mode", 0, 0, 0, 1, 0, "N/A", &nrv_param_force_minimal_mode},
    {"AUTO_ATTACH", "auto_attach", 0, 1, 0, 2, 0, "Automatically attach drive during driver initialization: 0 = disable attach, 1 = enable attach (default). Note for Windows only: The driver will only attach if there was a clean shutdown, otherwise the nrvchkdrv utility will perform the full scan attach, 2 = Windows only: Forces the driver to do a full rescan (if needed).", &nrv_param_auto_attach},
    {"NRV_EXTERNAL_POWER_OVERRIDE", "external_power_override", 2, 0, 0, 2, 0, "Override external power requirement on boards that normally require it. (comma-separated list of adapter serial numbers)", nrv_param_external_power_override},
    {"WIN_DISABLE_DEFAULT_NUMA_AFFINITY", "win_disable_default_numa_affinity", 0, 0, 0, 1, 0, "Disable setting a default NUMA affinity value in Windows7 and newer OSes", &nrv_param_win_disable_default_numa_affinity},
    {"COMPACTION_TIMEOUT_MS", "compaction_timeout_ms", 0, 600000, 0, 2147483647, 0, "Timeout in ms for data log compaction while shutting down.", &nrv_param_compaction_timeout_ms},
    {"GROOMER_DISABLE", "disable_groomer", 0, 0, 0, 1, 0, "N/A", &nrv_param_disable_groomer},
    {"INCLUDE_DEVICES", "include_devices", 2, 0, 0, 1, 0, "Whitelist of cards to include in driver initialization (comma separated list of <domain>:<bus>:<slot>.<func>)", nrv_param_include_devices},
    {"NRV_PREALLOCATE_MEMORY", "preallocate_memory", 2, 0, 0, 1, 0, "Causes the driver to pre-allocate the RAM it needs", nrv_param_preallocate_memory},
    {"TESSELA_MAX_EBMAP_PROBE", "tessela_max_ebmap_probe", 0, 100, 0, 2147483647, 1, "Maximum number of erase blocks to search for the LEB map.", &nrv_param_tessela_max_ebmap_probe},
    {"DISABLE_MSI", "disable_msi", 0, 0, 0, 1, 0, "N/A", &nrv_param_disable_msi},
};

// Run-time form of a catalogue row. The current value is not kept here but behind variable; the
// entry adds the default in stored form and the flags of the last set call.
struct param_entry {
    const char* registry_name;
    const char* name;
    // An integer default takes the first four bytes. Text defaults stay all zero, which is the
    // empty text.
    uint8_t value[NRV_PARAM_VALUE_SIZE];   // the default, in the form of the type
    uint32_t read_only;
    // Set to 1 for each entry by params_init and passed on by param_get; no lookup or listing here
    // depends on it.
    uint32_t visible;
    int32_t type;
    void* variable;
    int32_t minimum;
    int32_t maximum;
    const char* help;
    // Zero until a set call names the parameter, then the flags of the latest such call.
    uint64_t source_flags;
};

// Slots below count are in use, and the walks stop there. NRV_PARAM_SLOTS must be at least
// NRV_PARAM_COUNT, since params_init fills that many.
struct param_table {
    param_entry slots[NRV_PARAM_SLOTS];
    uint32_t count;
};

// Null before params_init and after params_free. In that state lookups find nothing and the name
// list is empty.
param_table* g_table;

// Bounded so a name without its terminator inside the record is never read past.
param_entry* param_find(const char* registry_name, size_t limit) {
    if (g_table == nullptr) return nullptr;
    // A length equal to limit means no terminator was found within the field. Such a name is
    // treated as unknown, so strcmp below always gets a terminated string.
    size_t length = strnlen(registry_name, limit);
    if (length == limit) return nullptr;
    for (uint32_t i = 0; i < g_table->count; ++i) {
        param_entry* e = &g_table->slots[i];
        // Exact, case-sensitive match; the first slot with the name wins.
        if (e->registry_name != nullptr && strcmp(e->registry_name, registry_name) == 0) return e;
    }
    return nullptr;
}

// Cuts the text to size - 1 characters and always terminates it: ten characters into a field of 8
// leave seven and a zero. The size must be at least 1, since size - 1 would wrap at 0. Bytes after
// the terminator keep their old content.
void copy_text(char* out, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

// Returns 0, or -1 when the table cannot be allocated. A second call reuses the existing block and
// rebuilds it, which clears the source flags but leaves the live variables at their current
// values.
int params_init(void) {
    if (g_table == nullptr) {
        g_table = static_cast<param_table*>(knrv_malloc(sizeof(param_table), KNRV_TAG_LARGE));
        if (g_table == nullptr) return -1;
    }
    // The fill below relies on this: text defaults and source flags are not written there, and a
    // reused block still holds the flags of earlier set calls.
    memset(g_table, 0, sizeof(*g_table));
    for (uint32_t i = 0; i < NRV_PARAM_COUNT; ++i) {
        const param_catalogue_entry& c = kCatalogue[i];
        param_entry& e = g_table->slots[i];
        e.registry_name = c.registry_name;
        e.name = c.name;
        e.read_only = c.read_only;
        e.visible = 1;
        e.type = c.type;
        e.variable = c.variable;
        e.minimum = c.minimum;
        e.maximum = c.maximum;
        e.help = c.help;
        // Integers are stored in the raw form that param_get copies back out; text rows skip this
        // and keep the zeros.
        if (c.type != NRV_PARAM_TEXT) memcpy(e.value, &c.default_int, sizeof(int32_t));
    }
    // The memset left this at 0, so the entries become findable once all rows are filled.
    g_table->count = NRV_PARAM_COUNT;
    return 0;
}

// Clearing the pointer lets a second call do nothing and a later params_init allocate again. The
// live variables are static and keep their values.
void params_free(void) {
    if (g_table != nullptr) knrv_free(g_table);
    g_table = nullptr;
}

// The caller sets registry_name in the record and the rest is filled from the entry. An unknown
// name returns -KNRV_ENOTTY before anything is written.
int param_get(param_record* record) {
    param_entry* e = param_find(record->registry_name, sizeof(record->registry_name));
    if (e == nullptr) return -KNRV_ENOTTY;
    record->read_only = e->read_only;
    record->visible = e->visible;
    record->type = e->type;
    record->minimum = e->minimum;
    record->maximum = e->maximum;
    switch (e->type) {
    case NRV_PARAM_INT:
    case NRV_PARAM_INT_ALT:
        // Copies four bytes for the default and four for the current value; what lies behind them
        // in the record stays as the caller left it.
        memcpy(&record->default_value, e->value, sizeof(int32_t));
        // A parameter without a variable reports its default as the current value.
        memcpy(&record->current_value, e->variable != nullptr ? e->variable : e->value, sizeof(int32_t));
        break;
    case NRV_PARAM_TEXT:
        memcpy(&record->default_value, e->value, NRV_PARAM_VALUE_SIZE);
        // Copies the whole buffer, not just the text, so the variable must really be
        // NRV_PARAM_VALUE_SIZE long.
        memcpy(&record->current_value, e->variable != nullptr ? e->variable : e->value, NRV_PARAM_VALUE_SIZE);
        break;
    // A list fills in the current value alone; default_value stays as the caller passed it.
    case NRV_PARAM_INT_LIST:
        memcpy(&record->current_value, e->variable != nullptr ? e->variable : e->value, sizeof(int_array_value));
        break;
    // The fields assigned above the switch are already in the record at this point, but help, name
    // and source flags are not.
    default:
        return -KNRV_EACCES;
    }
    if (e->help != nullptr) copy_text(record->help, sizeof(record->help), e->help);
    if (e->name != nullptr) copy_text(record->name, sizeof(record->name), e->name);
    record->source_flags = e->source_flags;
    return 0;
}

// Writes the new value straight into the live variable, so code that reads the variable sees it
// without a further step. Returns -KNRV_ENOTTY for an unknown name and -KNRV_EACCES for anything
// refused.
int param_set(const param_set_record* record) {
    param_entry* e = param_find(record->registry_name, sizeof(record->registry_name));
    if (e == nullptr) return -KNRV_ENOTTY;
    // Stored ahead of the checks, so param_get reports these flags even when the value is then
    // refused.
    e->source_flags = record->source_flags;
    if (e->read_only || e->variable == nullptr || e->type < 0) return -KNRV_EACCES;
    switch (e->type) {
    case NRV_PARAM_INT:
    case NRV_PARAM_INT_ALT: {
        int32_t v;
        // Copied out first so that the range test and the store work on the same value.
        memcpy(&v, &record->value, sizeof(v));
        // For TESSELA_NUM_REQUEST_STRUCTURES with its range of 1024 to 16384, 1023 is refused and
        // 1024 is taken. The variable is unchanged on refusal.
        if (v < e->minimum || v > e->maximum) return -KNRV_EACCES;
        *static_cast<int32_t*>(e->variable) = v;
        return 0;
    }
    case NRV_PARAM_TEXT: {
        // A value without its terminator inside the record counts as too long.
        const char* text = record->value.text;
        size_t length = strnlen(text, NRV_PARAM_VALUE_SIZE);
        // The longest accepted text is NRV_PARAM_VALUE_SIZE - 1 characters. Without a terminator
        // strnlen returns the full size, and the added 1 pushes it over the limit.
        if (length + 1 > NRV_PARAM_VALUE_SIZE) return -KNRV_EACCES;
        // Clears the whole buffer first, which terminates the new text and removes the tail of a
        // longer old one that param_get would otherwise copy out.
        memset(e->variable, 0, NRV_PARAM_VALUE_SIZE);
        memcpy(e->variable, text, length);
        return 0;
    }
    case NRV_PARAM_INT_LIST:
        // A list may arrive as comma-separated text or as a ready int_array_value; form says which
        // of the two the value holds.
        if (record->form == NRV_PARAM_TEXT) {
            // The parser needs a terminated string and the record's text may have none, so it gets
            // a local copy cut to fit.
            char text[NRV_PARAM_VALUE_SIZE];
            size_t length = strnlen(record->value.text, NRV_PARAM_VALUE_SIZE - 1);
            memcpy(text, record->value.text, length);
            text[length] = '\0';
            return param_parse_int_list(text, static_cast<int_array_value*>(e->variable)) ? 0 : -KNRV_EACCES;
        }
        if (record->form == NRV_PARAM_INT_LIST) {
            memcpy(e->variable, &record->value.list, sizeof(int_array_value));
            return 0;
        }
        return -KNRV_EACCES;
    default:
        return -KNRV_EACCES;
    }
}

// Packs the registry names back to back, each with its zero, and closes the list with one more
// zero. Names AB and C give A B 0 C 0 0 with a total of 5, as the closing zero is not counted.
int param_list_names(uint32_t* total, char* area) {
    uint32_t count = g_table != nullptr ? g_table->count : 0;
    // The area must hold NRV_PARAM_NAME_SIZE bytes for each table entry, because that much is
    // cleared whatever the names' real lengths.
    memset(area, 0, (size_t)count * NRV_PARAM_NAME_SIZE);
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = g_table->slots[i].registry_name;
        if (name == nullptr) continue;
        size_t n = strlen(name);
        // The extra byte carries the terminator along, which is what separates this name from the
        // next.
        memcpy(area + used, name, n + 1);
        used += (uint32_t)n + 1;
    }
    // Without a table this writes the first byte of the area, so the caller must provide at least
    // one byte even then.
    area[used] = '\0';
    *total = used;
    return 0;
}

// Works like strtok_r: pass the text on the first call and null afterwards, with the position kept
// in the caller's variable. Runs of delimiters count as one, so ",,5,7" yields "5" and "7". It
// writes into the text, which must therefore be a modifiable copy.
char* param_next_token(char* text, const char* delimiters, char** saved) {
    char* p = text != nullptr ? text : *saved;
    // The loop after this must test for the end before calling strchr, because strchr also finds
    // the terminating zero and the scan would run past the string.
    if (p == nullptr) return nullptr;
    while (*p != '\0' && strchr(delimiters, *p) != nullptr) ++p;
    // Leaves the position on the terminator, so further calls with null text keep returning null.
    if (*p == '\0') {
        *saved = p;
        return nullptr;
    }
    char* token = p;
    while (*p != '\0' && strchr(delimiters, *p) == nullptr) ++p;
    // Ends the token by overwriting its delimiter and resumes one character later. At the end of
    // the text the position stays on the zero, as moving on would leave the string.
    if (*p != '\0') {
        *p = '\0';
        *saved = p + 1;
    } else {
        *saved = p;
    }
    return token;
}

// Turns "4,8" into values 4 and 8 with count 2. Null or empty text fails before the list is
// touched; later failures leave a cleared list whose count is 0.
bool param_parse_int_list(const char* text, int_array_value* list) {
    if (text == nullptr || *text == '\0' || list == nullptr) return false;
    memset(list, 0, sizeof(*list));
    // The tokenizer writes zeros over the commas, so it runs on a copy and the caller's text stays
    // whole.
    char copy[NRV_PARAM_VALUE_SIZE];
    size_t length = strnlen(text, sizeof(copy) - 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
    char* saved = nullptr;
    uint32_t count = 0;
    for (char* token = param_next_token(copy, ",", &saved); token != nullptr;
         token = param_next_token(nullptr, ",", &saved)) {
        ULONG v = knrv_strtoul(token, nullptr, 10);
        // One zero value refuses the whole text: "3,0,5" fails at the second token.
        if (v == 0) return false;
        // Tested before the store, so a list with exactly NRV_PARAM_LIST_MAX values passes and one
        // more value is refused instead of written past the array.
        if (count == NRV_PARAM_LIST_MAX) return false;   // more than a list holds
        list->values[count++] = (int32_t)v;
    }
    // Set last, so the count never covers values of a text that failed halfway.
    list->count = count;
    return true;
}
