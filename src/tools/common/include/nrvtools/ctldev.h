// Reaching the driver through a card's control device: names, the device object, issuing controls by
// portable number, Windows errors as error numbers, the interface-level and version checks, and one
// wrapper per control. Results are 0 or a count on success, a negative error number with errno set on
// failure, unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"
#include "nrv/ident.h"
#include "win32/windows.h"

namespace nrvtools {

constexpr int ctldev_index_max = 254;        // indexes 0..254
constexpr size_t ctldev_name_buffer = 256;   // ctldev_index_name's buffer
constexpr size_t ctldev_path_max = 260;      // a normalised name with its NUL
constexpr size_t version_string_size = 255;  // get_version_string's buffer

// "\\.\vrc" + index is the Windows form; "/dev/vrc" + rest the portable one (prefixes in any case).
constexpr char ctldev_prefix[] = "\\\\.\\vrc";
constexpr size_t ctldev_prefix_length = sizeof(ctldev_prefix) - 1;
constexpr char ctldev_portable_prefix[] = "/dev/vrc";
constexpr size_t ctldev_portable_prefix_length = sizeof(ctldev_portable_prefix) - 1;
constexpr size_t ctldev_portable_rest_max = 251;
// ctldev_normalize_path's results besides 0.
constexpr int ctldev_not_a_name = 22;
constexpr int ctldev_name_too_long = 7;

// The device object; the caller owns it between open and close.
struct ctldev_handle {
    int32_t busy;  // close refuses while above 0
    HANDLE os_handle;
    uint32_t channel_count;
};

// Names and opening.
int ctldev_index_name(int index, char* buffer);
// 0 with the normalised name in out (260 bytes), 22 when not a control-device name, 7 when a "/dev/vrc"
// name would not fit.
int ctldev_normalize_path(char* out, const char* name);
// The handle, or INVALID_HANDLE_VALUE with errno set.
HANDLE ctldev_open_raw(const char* name);
ctldev_handle* ctldev_open_index(int index);
ctldev_handle* ctldev_open_name(const char* name, int* error);
ctldev_handle* ctldev_open_name_errno(const char* name);
ctldev_handle* ctldev_open_index_err(int index, int* error);
int ctldev_close(ctldev_handle* handle);
// As ctldev_close, with the error number (EBUSY, or EINVAL for null) also in error (0 on success).
int ctldev_close_err(ctldev_handle* handle, int* error);
int ctldev_close_raw(HANDLE handle);
// True when any control device opens. When none does and one of them refused the caller, errno is
// EACCES: a driver the caller may not reach, not a driver that is not there.
bool ctldev_driver_present();
// 0 the device reports the expected state (2 or 3), 1 another, 2 any failure.
int ctldev_compare_state(const char* name, uint32_t expected_state);

// Issuing controls.
int ctldev_ioctl(HANDLE handle, uint32_t portable, void* record);
int map_windows_error(DWORD error);
// Sends GET_DEVICE_IDENT after a control failed with ENOTTY; errno is kept for the failed control.
bool ctldev_probe(HANDLE handle);
int ctldev_check_enotty(HANDLE handle, int result);
int ctldev_send(HANDLE handle, uint32_t portable, void* record);
int ctldev_send_record(HANDLE handle, uint32_t portable, void* record);

// Versions and compatibility.
constexpr char no_version_text[] = "No version info provided";
constexpr char version_not_available_text[] = "Version is not available";

// ctldev_compare_state's results and the two states it accepts.
constexpr int ctldev_state_same = 0;
constexpr int ctldev_state_other = 1;
constexpr int ctldev_state_failed = 2;
constexpr uint32_t ctldev_state_expected_a = 2;
constexpr uint32_t ctldev_state_expected_b = 3;

// get_driver_version_report's results.
constexpr int version_report_compatible = 0;
constexpr int version_report_other_level = 1;
constexpr int version_report_unknown = 3;
constexpr int version_report_no_device = 5;
// driver_version_text when no device answers.
constexpr int driver_version_none = 14;

// The diagnoses on the error stream.
constexpr char api_mismatch_message[] = "Error: API version mismatch between %s and the Norvan driver.\n";
constexpr char api_mismatch_interface_message[] = "\t%s: expected v%d.%d, found v%d.%d\n";
constexpr char api_mismatch_numbers_message[] = "\t    Driver: expected v%s.%s.%s, found v%d.%d.%d\n";
constexpr char api_mismatch_text_message[] = "\t    Driver: expected v%s.%s.%s, found v%s\n";
constexpr char version_unexpected_message[] =
    "Unexpected error while attempting to get driver version information (%d).\n";
constexpr char version_unavailable_message[] = "Error: Could not retrieve driver version information.\n";
constexpr char incompatible_message[] = "Error: This version of %s is not compatible with the running driver.\n";
constexpr char incompatible_install_message[] = "Please install a %s that matches the driver's version.\n";
constexpr char incompatible_program_message[] = "%s version: %s.%s.%s\n";
constexpr char incompatible_driver_message[] = "HXL driver version: %s\n";

constexpr size_t version_report_text_size = NRV_VERSION_TEXT_FIELD;
struct driver_version_report {
    uint8_t numbers_valid;
    uint8_t compatible;
    uint8_t record_read;
    uint32_t driver_major;
    uint32_t driver_minor;
    uint32_t driver_micro;
    uint32_t driver_build;
    uint32_t api_major;
    uint32_t api_minor;
    uint32_t reserved[2];
    char version_text[version_report_text_size];
};
static_assert(offsetof(driver_version_report, driver_major) == 4);

int get_api_version(HANDLE handle, uint32_t* major, uint32_t* minor, int* compatible);
int get_version_string(HANDLE handle, char* text);
int get_version_info(HANDLE handle, version_info* record);
int get_version_info_by_name(const char* name, version_info* record);
int get_driver_version_report(const char* name, driver_version_report* report);
int get_driver_version_report_index(int index, driver_version_report* report);
int report_api_mismatch(const char* name, const char* program, driver_version_report* report);
int report_api_mismatch_index(int index, const char* program, driver_version_report* report);
int driver_version_text(char* text);
char* truncate_version_text(char* text);
void report_incompatible_version(const char* program);

struct pordin_handle;
constexpr size_t pordin_version_text_size = 255;
struct pordin_driver_version {
    uint32_t record_version;  // 1..2047; this system passes 6
    char text[pordin_version_text_size];
    uint32_t driver_major;  // from record version 2 on
    uint32_t driver_minor;
    uint32_t driver_micro;
    uint32_t driver_build;
};
static_assert(offsetof(pordin_driver_version, text) == 4);
static_assert(offsetof(pordin_driver_version, driver_major) == 260);
constexpr uint32_t pordin_record_version_min = 1;
constexpr uint32_t pordin_record_version_max = 2047;
constexpr uint32_t pordin_driver_version_numbers = 2;  // the record version from which the numbers exist
constexpr uint32_t pordin_driver_version_record = 6;   // what this system passes
int pordin_get_driver_version(pordin_handle* descriptor, pordin_driver_version* record);
int check_driver_compatible(pordin_handle* descriptor, int* compatible);

// Control wrappers: each sets errno to 0, sends its control, probes after ENOTTY and answers the
// control's result; the record is the caller's buffer of the control's size.
int ctl_get_channel_count(HANDLE handle, uint32_t* count);          // zeroes the word first
int ctl_get_channel_count_noprobe(HANDLE handle, uint32_t* count);  // no probe
int ctl_get_channel_info(HANDLE handle, uint32_t channel, void* record);
int ctl_get_channel_state(HANDLE handle, uint32_t channel, void* record);
int ctl_get_pci_location(HANDLE handle, void* record);
int ctl_get_sensor_values(HANDLE handle, void* record);
int ctl_get_sensors(HANDLE handle, void* record);
int ctl_get_api_version(HANDLE handle, void* record);
int ctl_get_board_info(HANDLE handle, void* record);
int ctl_get_board_info_channel(HANDLE handle, uint32_t channel, void* record);
int ctl_get_board_identity(HANDLE handle, void* identity160);
int ctl_get_geometry(HANDLE handle, void* record);
int ctl_get_nand_id(HANDLE handle, void* record);
int ctl_get_zero16(HANDLE handle, void* record);
int ctl_get_device_ident(HANDLE handle, void* record);
int ctl_get_firmware_version(HANDLE handle, void* record);
int read_mid_image(HANDLE handle, void* record);
int ctl_mid_clear(HANDLE handle, const void* mid_address16);
int ctl_get_write_throttling(HANDLE handle, void* record);
int ctl_reload_mid(HANDLE handle);
int ctl_get_usage_stats(HANDLE handle, void* record);
int ctl_lock_enter(HANDLE handle, uint32_t holder);
int ctl_lock_leave(HANDLE handle);
int ctl_lock_query(HANDLE handle, uint32_t* holder);
int ctl_lock_force_leave(HANDLE handle);
int ctl_alert_setpoint(HANDLE handle, void* record);
int ctl_reset_power_peaks(HANDLE handle, uint32_t mask);
int ctl_query_history(HANDLE handle, void* record);
int ctl_get_history(HANDLE handle, void* record);
int ctl_set_history(HANDLE handle, void* record);
int ctl_get_groomer_status(HANDLE handle, void* record);
int ctl_get_lifetime_info(HANDLE handle, void* record);
int ctl_set_lifetime(HANDLE handle, void* record);
int ctl_get_erase_counts(HANDLE handle, void* record);
int ctl_set_erase_counts(HANDLE handle, void* record);
int ctl_get_eb_counters(HANDLE handle, void* record);
int ctl_get_nv_data_dates(HANDLE handle, void* record);
int ctl_get_mid_descriptors(HANDLE handle, void* record);
int ctl_get_smp_versions(HANDLE handle, void* record);
int ctl_get_pcie_link(HANDLE handle, void* record);
int ctl_get_pcie_errors(HANDLE handle, void* record);
int ctl_dump_hw_state(HANDLE handle);
int ctl_set_write_mode(HANDLE handle, void* record);
int ctl_pci_cfg_read(HANDLE handle, void* record);
int ctl_pci_cfg_write(HANDLE handle, void* record);

struct write_regulation_group {
    float average;  // percent: thousandths / 1000
    uint16_t window;
    uint64_t accumulator;
    uint64_t count;
    uint32_t level;  // 0, 10, 20 or 30
};
// Total, lifespan, power, thermal (the record holds them as total, power, thermal, lifespan). On a
// failed control the output is left untouched.
int read_write_regulation(HANDLE handle, write_regulation_group groups[4]);

}  // namespace nrvtools
