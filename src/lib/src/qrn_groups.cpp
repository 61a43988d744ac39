// The card's fetch-group routines, by group number: each sends its control requests and fills every
// attribute of its group. The derived groups are in qrn_derived.cpp, the board records and the option
// ROM in qrn_board.cpp. Offsets are those of the driver's records.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "error.h"
#include "hxl/hxl.h"
#include "nrv/bdev.h"
#include "nrv/groomer.h"
#include "nrv/history.h"
#include "nrv/hw.h"
#include "nrv/ident.h"
#include "nrv/sensors.h"
#include "nrv/version.h"
#include "nrvtools/ctldev.h"
#include "prealloc.h"
#include "qrn_groups.h"

namespace hxl {

// ---- Shared steps ------------------------------------------------------------------------------------

void put_number(qrn_handle& card, uint32_t id, uint64_t value) {
    // Callers pass every integer as 64 bits and the attribute's declared type picks the cache
    // call. Narrowing keeps the low bits, so 0x1FF stored as u8 becomes 0xFF. A type not listed
    // here, such as text, stores nothing.
    switch (attribute_type(id)) {
    case type_u8: card.cache_put_u8(id, static_cast<uint8_t>(value)); break;
    case type_u16: card.cache_put_u16(id, static_cast<uint16_t>(value)); break;
    case type_u32: card.cache_put_u32(id, static_cast<uint32_t>(value)); break;
    case type_u64: card.cache_put_u64(id, value); break;
    case type_timestamp: card.cache_put_timestamp(id, static_cast<int64_t>(value)); break;
    case type_float: card.cache_put_float(id, static_cast<float>(value)); break;
    default: break;
    }
}

// This goes straight to the float cache without looking up the type, so it is for float
// attributes. put_number would drop the fraction before storing.
void put_float(qrn_handle& card, uint32_t id, double value) { card.cache_put_float(id, static_cast<float>(value)); }

void put_text(qrn_handle& card, uint32_t id, const char* text, uint32_t capacity) {
    card.cache_put_string(id, text, capacity);
}

// A driver field may fill its whole width with no terminating zero, so the length is bounded by
// strnlen and the std::string copy supplies the terminator the cache call needs.
void put_field_text(qrn_handle& card, uint32_t id, const void* field, size_t size, uint32_t capacity) {
    const std::string text(static_cast<const char*>(field), strnlen(static_cast<const char*>(field), size));
    card.cache_put_string(id, text.c_str(), capacity);
}

// Sends one request and records its outcome for the group, success or failure alike. Callers
// return at once on a nonzero code and fill attributes only on 0. The buffer must be as large as
// the size encoded in the control number.
int64_t standard_request(qrn_handle& card, uint16_t group, uint32_t portable, void* record, hxl_error* error) {
    const int error_number = card.send_control(portable, record);
    const int64_t code = error_number != 0 ? errno_to_error_code(error_number, nullptr) : HXL_SUCCESS;
    card.record_group_status(group, code, error);
    return code;
}

// Copying with memcpy avoids an unaligned or wrongly typed read from a byte array. The bytes are
// taken in the machine's own order, and the caller must keep offset + 2 within the record.
uint16_t record_u16(const uint8_t* record, size_t offset) {
    uint16_t v;
    memcpy(&v, record + offset, sizeof(v));
    return v;
}
uint32_t record_u32(const uint8_t* record, size_t offset) {
    uint32_t v;
    memcpy(&v, record + offset, sizeof(v));
    return v;
}
// Same rule as the narrower readers, with eight bytes that must lie within the record.
uint64_t record_u64(const uint8_t* record, size_t offset) {
    uint64_t v;
    memcpy(&v, record + offset, sizeof(v));
    return v;
}

// The upper ten bits hold the reading and the low six are dropped. A raw value of 40960 is step
// 640, and 640 * 503.975 / 1024 - 273.15 is about 41.8 degrees.
float sensor_celsius(uint16_t raw) {
    return static_cast<float>((raw >> 6) * 503.975f / 1024.0f - 273.15f);
}
// The same ten bits on a scale of 3 V: a raw value of 21824 is step 341, about 0.999 V.
float sensor_volts(uint16_t raw) { return static_cast<float>((raw >> 6) / 1024.0f * 3.0f); }

namespace {

// A plain array type, so that a local declared with = {} starts as all zeros and the driver gets
// no stale stack bytes in the fields a routine does not set.
template <size_t N>
using record_bytes = uint8_t[N];

// The size comes from the control number itself, so a buffer sized with it matches the request it
// is passed to. It is constexpr because it serves as an array bound.
constexpr size_t size_of(uint32_t portable) { return NRV_IOCTL_SIZE(portable); }

// The library's layout of every record it reads, held against the driver's.
static_assert(offsetof(ctl_board_info, short_name) == 4 && offsetof(ctl_board_info, name) == 296);
// fetch_board_info reads the serial number at 166 and the hardware generation at 295 as bare
// numbers, so a moved field must fail the build here instead of yielding wrong text.
static_assert(offsetof(ctl_board_info, identity_text2) == 166 && offsetof(ctl_board_info, hardware_kind) == 295);
// The two offsets add up: the identity starts at 568 and the adapter position lies 4 further,
// which is the 572 that fetch_board_info reads.
static_assert(offsetof(ctl_board_info, board) == 568 && offsetof(board_identity, adapter_position) == 4);
static_assert(offsetof(ctl_board_info, board_flag) == 888 && offsetof(ctl_board_info, powercut_flush) == 889);
static_assert(offsetof(ctl_board_info, master) == 896 && offsetof(ctl_board_info, pipeline) == 897 &&
              offsetof(ctl_board_info, board_revision) == 898);
// fetch_leb_counts takes two pairs of first LEB and count from here, 44 with 48 for data and 52
// with 56 for metadata.
static_assert(offsetof(ctl_geometry, first_leb) == 44 && offsetof(ctl_geometry, leb_count) == 48 &&
              offsetof(ctl_geometry, word52) == 52 && offsetof(ctl_geometry, word56) == 56);
// alert_setpoint writes and reads these fields by offset, and fetch_sysmon_alert takes the raw
// reading at 16.
static_assert(offsetof(alarm_record, raw) == 16 && offsetof(alarm_record, low) == 20 &&
              offsetof(alarm_record, high) == 22 && offsetof(alarm_record, no_write) == 24);
static_assert(offsetof(version_info, driver_major) == 20 && offsetof(version_info, lebmap_upgrade) == 37);
static_assert(offsetof(ctl_pcie_errors, device_status) == 16);
static_assert(offsetof(ctl_firmware_version, version_min) == 8 && offsetof(ctl_firmware_version, revision_min) == 16);
static_assert(offsetof(ctl_groomer_status, divisors) == 24 && offsetof(ctl_groomer_status, effectiveness) == 36);
static_assert(offsetof(ctl_sensors, aux_max) == 14 && offsetof(ctl_sensors, thermal_throttle) == 44 &&
              offsetof(ctl_sensors, power_level) == 48 && offsetof(ctl_sensors, throttle_percent) == 52);
static_assert(offsetof(ctl_lifetime_info, target_date) == 8);
static_assert(offsetof(ctl_nand_id, device_byte) == 4);
static_assert(offsetof(ctl_nv_data_dates, first_use) == 8);
static_assert(offsetof(ctl_pci_location, vendor_id) == 4 && offsetof(ctl_pci_location, device_id) == 8 &&
              offsetof(ctl_pci_location, subsystem_vendor_id) == 12 && offsetof(ctl_pci_location, subsystem_id) == 14);
static_assert(offsetof(ctl_smp_versions, versions) == 0 && offsetof(smp_versions, controller_app) == 2 &&
              offsetof(smp_versions, controller_boot) == 6);
// fetch_channel_state depends on all four of these for its choice of state, its reasons and its
// progress.
static_assert(offsetof(ctl_channel_state, progress) == 8 && offsetof(ctl_channel_state, log_kind) == 24 &&
              offsetof(ctl_channel_state, minimal_reasons) == 28 && offsetof(ctl_channel_state, minimal) == 32);
static_assert(offsetof(ctl_nv_data_flags, scan_skipped) == 1);
static_assert(offsetof(ctl_usage_stats, channel_counters) == 64 && offsetof(ctl_usage_stats, lifespan_days) == 80);
static_assert(offsetof(nrv_format_info_record, volume_id) == 8 && offsetof(nrv_format_info_record, sector_size) == 24 &&
              offsetof(nrv_format_info_record, sector_count) == 32 && offsetof(nrv_format_info_record, flag_c) == 40);
static_assert(offsetof(nrv_write_throttling_record, power_last_s) == 16 &&
              offsetof(nrv_write_throttling_record, thermal_events) == 24);

// A firmware word packs three ten-bit numbers: major from bit 20, minor from bit 10, micro from
// bit 0. The word 5243911 is 5 * 1048576 + 1 * 1024 + 7, so version 5.1.7.
constexpr uint32_t fw_major_shift = 20, fw_minor_shift = 10, fw_part_mask = 0x3FF;
constexpr uint32_t fw_release_bits = 0xC0000000u;
// Rated endurance is kept in terabytes, and ten to this power turns it into bytes.
constexpr uint32_t usage_rated_tbytes_scale_exp = 12;

// The first word carries the query command in and the state out, so the same buffer serves both
// directions; only its low byte is kept.
int64_t fetch_beacon(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint32_t record[CTL_BEACON_RECORD_SIZE / sizeof(uint32_t)] = {CTL_BEACON_QUERY, 0};
    const int64_t code = standard_request(card, group, NRV_IOCTL_BEACON, record, error);
    if (code == 0) put_number(card, attr::beacon_state, record[0] & 0xFF);
    return code;
}

// The card counts as enabled when its serial number is in the list that prealloc_read_list
// returns. A missing serial number ends the routine before the list is read.
int64_t fetch_prealloc(qrn_handle& card, uint16_t group, hxl_error* error) {
    const int64_t required = card.require_attribute(attr::serial_number, error);
    if (required != 0) return required;
    std::string list, serial;
    const int64_t code = prealloc_read_list(card, &list, &serial, nullptr);
    card.record_group_status(group, code, error);
    if (code == 0) put_number(card, attr::prealloc_enabled, prealloc_listed(list.c_str(), serial.c_str()) ? 1 : 0);
    return code;
}

int64_t fetch_leb_counts(qrn_handle& card, uint16_t group, hxl_error* error) {
    const int64_t required = card.require_attribute(attr::geom_block_max_bytes, error);
    if (required != 0) return required;
    record_bytes<size_of(NRV_IOCTL_GET_GEOMETRY)> r = {};
    const int error_number = card.send_control(NRV_IOCTL_GET_GEOMETRY, r);
    if (error_number != 0) {
        // The request's own error is translated first, then replaced when the card meets state 5,
        // which fetch_channel_state stores for minimal mode: there the failure is due to the state
        // and is reported as such.
        int64_t code = errno_to_error_code(error_number, nullptr);
        if (card.require_qrn_state(5, nullptr) == 0) code = HXL_ERR_INVALID_STATE;
        return card.record_group_status(group, code, error);
    }
    const uint32_t data_total = record_u32(r, 48), metadata_total = record_u32(r, 56);
    // A negative count is a negated errno. The second count is not attempted after a failed first
    // one, whose error is carried over, so one check below covers both.
    const int64_t data_good = count_good_lebs(card.os_handle(), record_u16(r, 44), data_total);
    const int64_t metadata_good = data_good < 0 ? data_good : count_good_lebs(card.os_handle(), record_u16(r, 52), metadata_total);
    // A count that could not be read is the group's error, never a count.
    if (metadata_good < 0) return card.record_group_status(group, errno_to_error_code(static_cast<int>(-metadata_good), nullptr), error);
    card.record_group_status(group, HXL_SUCCESS, error);
    put_number(card, attr::total_data_leb_count, data_total);
    put_number(card, attr::good_data_leb_count, static_cast<uint64_t>(data_good));
    put_number(card, attr::total_metadata_leb_count, metadata_total);
    put_number(card, attr::good_metadata_leb_count, static_cast<uint64_t>(metadata_good));
    put_number(card, attr::total_good_leb_count, static_cast<uint64_t>(data_good + metadata_good));
    // The cast avoids integer division: 990 good of 1000 gives 99.0. With no data LEBs the
    // percentage is left unset, while an absence of metadata LEBs counts as 100 %.
    if (data_total != 0) put_float(card, attr::good_data_leb_pct, static_cast<double>(data_good) / data_total * 100.0);
    put_float(card, attr::good_metadata_leb_pct,
              metadata_total != 0 ? static_cast<double>(metadata_good) / metadata_total * 100.0 : 100.0);
    return HXL_SUCCESS;
}

int64_t fetch_sysmon_alert(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_ALERT_SETPOINT)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_ALERT_SETPOINT, r, error);
    if (code != 0) return code;
    const uint32_t kinds = record_u32(r, 0);
    put_number(card, attr::current_sysmon_alert_type, kinds);
    const uint16_t raw = record_u16(r, 16);
    // One raw field serves both units, so the alarm kind decides how it is converted. Voltage
    // kinds are tested first: kinds 0x3 give volts. If none of the four bits is set, no value is
    // stored.
    if (kinds & 0x6)
        put_float(card, attr::current_sysmon_alert_value, sensor_volts(raw));
    else if (kinds & 0x9)
        put_float(card, attr::current_sysmon_alert_value, sensor_celsius(raw));
    return HXL_SUCCESS;
}

int64_t fetch_device_names(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_BOARD_INFO)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_BOARD_INFO, r, error);
    if (code != 0) return code;
    // An empty name is left unset, which makes routines that require it, such as
    // fetch_device_paths, fail instead of working with an empty string.
    if (r[4] != 0) put_field_text(card, attr::device_name, r + 4, NRV_CTL_NAME_SIZE, 100);
    if (r[296] != 0) put_field_text(card, attr::device_label, r + 296, NRV_DEVICE_NAME_SIZE, 255);
    return HXL_SUCCESS;
}

int64_t fetch_board_info(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_BOARD_INFO)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_BOARD_INFO, r, error);
    if (code != 0) return code;
    const auto port_signed = static_cast<int32_t>(record_u32(r, 572));
    // The position is signed in the record; a negative one is published as port 0 and is also what
    // location_text receives.
    const uint16_t port = port_signed < 0 ? 0 : static_cast<uint16_t>(port_signed);
    put_number(card, attr::port_in_adapter, port);
    char location[50];
    // The location attribute appears only when location_text reports that it wrote a text.
    if (location_text(static_cast<int32_t>(record_u32(r, 568)), port, location, sizeof(location)))
        put_text(card, attr::location_in_adapter, location, sizeof(location));
    // The serial number and the persistent identifier are both filled from the same record field,
    // so the two attributes are equal.
    put_field_text(card, attr::serial_number, r + 166, NRV_IDENTITY_TEXT_SIZE, NRV_IDENTITY_TEXT_SIZE);
    put_field_text(card, attr::persistent_uid, r + 166, NRV_IDENTITY_TEXT_SIZE, NRV_IDENTITY_TEXT_SIZE);
    put_number(card, attr::powerloss_protect_avail, r[888]);
    put_number(card, attr::powerloss_protect_enabled, r[889]);
    put_number(card, attr::hardware_generation, r[295]);
    put_number(card, attr::qrn_capabilities, r[896] != 0 ? 1 : 0);
    put_number(card, attr::virtual_controller_number, r[897]);
    put_number(card, attr::virtual_controller_active_count, r[898]);
    return HXL_SUCCESS;
}

// No control request is sent: both paths are the device name with a prefix. A failure to get the
// name becomes this group's own status.
int64_t fetch_device_paths(qrn_handle& card, uint16_t group, hxl_error* error) {
    const int64_t code = card.require_attribute(attr::device_name, nullptr);
    if (code != 0) return card.record_group_status(group, code, error);
    // The pointer starts at an empty string so that the concatenations below have valid text even
    // if the getter leaves it alone.
    const char* name = "";
    card.cache_get_string(attr::device_name, &name);
    put_text(card, attr::device_path, (std::string("\\\\.\\") + name).c_str(), 1024);
    put_text(card, attr::ctrl_dev_path, (std::string("/dev/") + name).c_str(), 255);
    return card.record_group_status(group, HXL_SUCCESS, error);
}

int64_t fetch_driver_version(qrn_handle& card, uint16_t group, hxl_error* error) {
    auto record = std::make_unique<version_info>();
    memset(record.get(), 0, sizeof(*record));
    // The call reports its reason through errno, which is cleared first so that a value left by
    // earlier code is not translated as this failure.
    errno = 0;
    const int64_t code = nrvtools::get_version_info(card.os_handle(), record.get()) != 0
                             ? errno_to_error_code(errno, nullptr)
                             : HXL_SUCCESS;
    card.record_group_status(group, code, error);
    if (code != 0) return code;
    put_number(card, attr::driver_major_ver, record->driver_major);
    put_number(card, attr::driver_minor_ver, record->driver_minor);
    put_number(card, attr::driver_micro_ver, record->driver_micro);
    put_number(card, attr::driver_build_ver, record->driver_build);
    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u", record->driver_major, record->driver_minor, record->driver_micro);
    put_text(card, attr::driver_version, text, sizeof(text));
    // The 0 stored when the driver's lebmap_clean is zero is what fetch_current_warnings turns
    // into bit 0x400.
    put_number(card, attr::leb_map_present, record->lebmap_clean != 0 ? 1 : 0);
    put_number(card, attr::upgrade_in_progress, record->lebmap_upgrade);
    return HXL_SUCCESS;
}

int64_t fetch_pcie_errors(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_PCIE_ERRORS)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_PCIE_ERRORS, r, error);
    if (code != 0) return code;
    const uint32_t flags = record_u32(r, 16);
    // This attribute covers the whole word, so it is also 1 for a bit outside the four split out
    // below. Flags 0x5, for example, mean correctable and fatal.
    put_number(card, attr::has_pcie_errors, flags != 0 ? 1 : 0);
    put_number(card, attr::has_pcie_correctable_errors, flags & 1);
    put_number(card, attr::has_pcie_nonfatal_errors, (flags >> 1) & 1);
    put_number(card, attr::has_pcie_fatal_errors, (flags >> 2) & 1);
    put_number(card, attr::has_pcie_unrecognized_reqs, (flags >> 3) & 1);
    return HXL_SUCCESS;
}

// The counts follow this header as 32-bit words, one for each LEB.
constexpr size_t erase_count_header = 16;

// The whole table is read once and kept on the card, so choosing another LEB costs only a lookup.
// The total LEB count is required first because it sizes the buffer and bounds the index.
int64_t fetch_selected_erase_count(qrn_handle& card, uint16_t group, hxl_error* error) {
    const int64_t required = card.require_attribute(attr::total_leb_count, error);
    if (required != 0) return required;
    uint32_t n = 0;
    card.cache_get_u32(attr::total_leb_count, &n);
    std::unique_ptr<uint8_t[]>& table = card.erase_count_table();
    if (!table) {
        const size_t bytes = erase_count_header + 4 * static_cast<size_t>(n);
        std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[bytes]);
        if (!fresh) return set_error_code(HXL_ERR_OUT_OF_MEMORY, error);
        memset(fresh.get(), 0, bytes);
        // The driver is told at offset 4 how many counts the buffer has room for.
        memcpy(fresh.get() + 4, &n, sizeof(n));
        const int error_number = card.send_control(NRV_IOCTL_GET_ERASE_COUNTS, fresh.get());
        if (error_number != 0)
            return card.record_group_status(group, errno_to_error_code(error_number, nullptr), error);
        // The table is handed to the card only after the request succeeded, so a failure leaves no
        // half-filled table behind and the next fetch asks again.
        table = std::move(fresh);
    }
    const uint32_t leb = card.selected_leb();
    if (leb >= n) return card.record_group_status(group, HXL_ERR_INVALID_LEB, error);
    // The index was checked against the total just above. LEB 10 is read at 16 + 4 * 10 = 56.
    put_number(card, attr::selected_leb_erase_count, record_u32(table.get(), erase_count_header + 4 * size_t{leb}));
    return HXL_SUCCESS;
}

// The three ids must be passed in the order major, minor, micro; the masks keep each number within
// 0 to 1023.
void put_version_word(qrn_handle& card, uint32_t word, uint32_t major, uint32_t minor, uint32_t micro) {
    put_number(card, major, (word >> fw_major_shift) & fw_part_mask);
    put_number(card, minor, (word >> fw_minor_shift) & fw_part_mask);
    put_number(card, micro, word & fw_part_mask);
}

int64_t fetch_firmware(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_FIRMWARE_VERSION)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_FIRMWARE_VERSION, r, error);
    if (code != 0) return code;
    const uint32_t word = record_u32(r, 0), revision = record_u32(r, 4);
    put_version_word(card, word, attr::fw_current_major_ver, attr::fw_current_minor_ver, attr::fw_current_micro_ver);
    put_number(card, attr::fw_current_revision, revision);
    // Either of the revision's two top bits is enough to mark a release; the revision itself is
    // stored with these bits still in place.
    put_number(card, attr::fw_current_release_status, (revision & fw_release_bits) != 0 ? 1 : 0);
    // These four numbers feed the version text and are then handed to barrier_versions, in the
    // order major, minor, micro, revision.
    const uint32_t current[4] = {(word >> fw_major_shift) & fw_part_mask, (word >> fw_minor_shift) & fw_part_mask,
                                 word & fw_part_mask, revision};
    char text[16];
    // Three parts of at most 1023 take 14 characters and the terminator, so 16 bytes are enough.
    snprintf(text, sizeof(text), "%u.%u.%u", current[0], current[1], current[2]);
    put_text(card, attr::fw_current_version, text, sizeof(text));
    put_number(card, attr::fw_min_revision, record_u32(r, 16));
    put_version_word(card, record_u32(r, 8), attr::fw_min_major_ver, attr::fw_min_minor_ver, attr::fw_min_micro_ver);
    put_version_word(card, record_u32(r, 12), attr::fw_max_major_ver, attr::fw_max_minor_ver, attr::fw_max_micro_ver);
    barrier_versions(card, current);
    return HXL_SUCCESS;
}

int64_t fetch_channel_info(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_CHANNEL_INFO)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_CHANNEL_INFO, r, error);
    if (code != 0) return code;
    put_number(card, attr::total_leb_count, record_u16(r, 8));
    // Plain 32-bit fields are listed as pairs of attribute and offset, so another one needs just a
    // row. Fields of a different width or scale are handled outside the table.
    static const struct {
        uint32_t id;
        size_t offset;
    } words[] = {
        {attr::geom_num_planes, 12}, {attr::geom_num_banks, 24}, {attr::geom_num_data_pads, 28},
        {attr::geom_num_parity_pads, 32}, {attr::geom_num_total_pads, 36}, {attr::geom_block_num_pages, 60},
        {attr::geom_block_max_bytes, 64}, {attr::geom_block_max_bytes_raw, 72}, {attr::geom_physical_page_size, 88},
        {attr::geom_physical_page_oob_size, 92}, {attr::geom_page_max_bytes, 96}, {attr::geom_page_max_bytes_raw, 100},
        {attr::ecc_correctable_bits, 148}, {attr::ecc_hw_correctable_bits, 152}, {attr::ecc_chunk_data_size_bytes, 160},
        {attr::ecc_chunk_size_bytes, 164}, {attr::ecc_expected_bits, 172},
    };
    for (const auto& w : words) put_number(card, w.id, record_u32(r, w.offset));
    // The slice count is a constant, not a field of the record.
    put_number(card, attr::geom_num_slices, 1);
    // The record holds hundredths of a percent.
    put_float(card, attr::reduced_write_threshold_percent, record_u32(r, 176) / 100.0);
    put_float(card, attr::reserve_warning_threshold_percent, record_u32(r, 180) / 100.0);
    put_float(card, attr::readonly_threshold_percent, record_u32(r, 184) / 100.0);
    // One factor is widened before the multiplication because the product soon passes 32 bits:
    // 1000 blocks of 16777216 bytes are 16777216000.
    put_number(card, attr::physical_size_bytes, uint64_t{record_u32(r, 64)} * record_u16(r, 8));
    return HXL_SUCCESS;
}

int64_t fetch_factory_size(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_FORMAT_GEOMETRY)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_FORMAT_GEOMETRY, r, error);
    if (code == 0) put_number(card, attr::factory_size_bytes, record_u64(r, 40));
    return code;
}

// The state is checked before anything is sent, so a card that does not meet state 2 returns that
// error with no request made.
int64_t fetch_groomer(qrn_handle& card, uint16_t group, hxl_error* error) {
    const int64_t state = card.require_qrn_state(2, error);
    if (state != 0) return state;
    record_bytes<size_of(NRV_IOCTL_GET_GROOMER_STATUS)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_GROOMER_STATUS, r, error);
    if (code != 0) return code;
    put_number(card, attr::groomer_enabled, r[0]);
    // A state above 7 is left unset instead of being published as an unknown number.
    if (record_u32(r, 4) <= 7) put_number(card, attr::groomer_state, record_u32(r, 4));
    put_number(card, attr::groomer_low_water, record_u64(r, 8));
    put_number(card, attr::groomer_high_water, record_u64(r, 16));
    put_number(card, attr::groomer_num_samples_a, record_u32(r, 24));
    put_number(card, attr::groomer_num_samples_b, record_u32(r, 28));
    put_number(card, attr::groomer_num_samples_c, record_u32(r, 32));
    // The words are signed hundredths, so they must be cast before the division: -250 becomes
    // -2.5, where the unsigned reading would be above 42 million.
    put_float(card, attr::groomer_effectiveness_avg_a, static_cast<int32_t>(record_u32(r, 36)) / 100.0);
    put_float(card, attr::groomer_effectiveness_avg_b, static_cast<int32_t>(record_u32(r, 40)) / 100.0);
    put_float(card, attr::groomer_effectiveness_avg_c, static_cast<int32_t>(record_u32(r, 44)) / 100.0);
    return HXL_SUCCESS;
}

int64_t fetch_sensors(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_SENSORS)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_SENSORS, r, error);
    if (code != 0) return code;
    put_float(card, attr::temp_internal_deg_c, sensor_celsius(record_u16(r, 0)));
    put_float(card, attr::temp_internal_peak_deg_c, sensor_celsius(record_u16(r, 2)));
    static const struct {
        uint32_t id;
        size_t offset;
    } volts[] = {{attr::vccint_avg_volts, 4}, {attr::vccint_min_volts, 6},  {attr::vccint_peak_volts, 8},
                 {attr::vccaux_avg_volts, 10}, {attr::vccaux_min_volts, 12}, {attr::vccaux_peak_volts, 14}};
    // A raw 0 is taken as no reading and the attribute is left unset; converted, it would look
    // like a real 0 V.
    for (const auto& v : volts)
        if (record_u16(r, v.offset) != 0) put_float(card, v.id, sensor_volts(record_u16(r, v.offset)));
    const uint32_t reason = record_u32(r, 44);
    // Reasons other than 1 and 2 become 0, since fetch_current_warnings takes any nonzero value as
    // throttling.
    put_number(card, attr::thermal_throttle_reason, reason == 1 || reason == 2 ? reason : 0);
    put_number(card, attr::nand_thermal_threshold_deg_c, record_u32(r, 48));
    put_number(card, attr::nand_thermal_deg_c, record_u32(r, 52));
    return HXL_SUCCESS;
}

int64_t fetch_lifetime(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_LIFETIME_INFO)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_LIFETIME_INFO, r, error);
    if (code != 0) return code;
    // The byte is inverted on the way: 0 in the record is published as 1.
    put_number(card, attr::lifetime_ext_enabled, r[0] == 0 ? 1 : 0);
    put_number(card, attr::lifetime_ext_target_date, record_u64(r, 8));
    return HXL_SUCCESS;
}

int64_t fetch_selected_retired(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_LEB_MAP_ENTRY)> r = {};
    const uint16_t leb = static_cast<uint16_t>(card.selected_leb());
    // The record is addressed as in fetch_leb_mapping, with the LEB as 16 bits at offset 4, but
    // here the word at 12 is the one of interest.
    memcpy(r + 4, &leb, sizeof(leb));
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_LEB_MAP_ENTRY, r, error);
    if (code == 0) put_number(card, attr::selected_leb_lwl_retired, record_u32(r, 12) != 0 ? 1 : 0);
    return code;
}

int64_t fetch_nand_id(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_NAND_ID)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_NAND_ID, r, error);
    if (code != 0) return code;
    put_number(card, attr::nand_device_id, r[4]);
    // The position in this list is the published value, so reordering it would change what callers
    // see and a new entry belongs at the end. Code 0xAD gives 2; a code not listed leaves the
    // attribute unset.
    static const uint32_t makers[] = {0x2C, 0xEC, 0xAD, 0x98, 0x89, 0x45};
    for (uint32_t i = 0; i < sizeof(makers) / sizeof(makers[0]); ++i)
        if (record_u32(r, 0) == makers[i]) put_number(card, attr::nand_mfr, i);
    return HXL_SUCCESS;
}

int64_t fetch_nv_dates(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_NV_DATA_DATES)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_NV_DATA_DATES, r, error);
    if (code != 0) return code;
    // Both dates are 64-bit values that put_number hands on according to the attribute's declared
    // type.
    put_number(card, attr::origin_ts, record_u64(r, 0));
    put_number(card, attr::first_use_ts, record_u64(r, 8));
    return HXL_SUCCESS;
}

int64_t fetch_option_rom(qrn_handle& card, uint16_t group, hxl_error* error) {
    // The routine returns whatever recording the status returns, so a failed ROM read reaches both
    // the group and the caller.
    return card.record_group_status(group, read_option_rom(card, nullptr), error);
}

// The group number is not used here; everything is left to read_mid_attributes, including the
// caller's error record.
int64_t fetch_mid(qrn_handle& card, uint16_t, hxl_error* error) { return read_mid_attributes(card, error); }

// The alert setpoint query of one kind: its low and high raw values.
int64_t alert_setpoint(qrn_handle& card, uint16_t group, uint32_t kind, uint16_t* low, uint16_t* high,
                       hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_ALERT_SETPOINT)> r = {};
    memcpy(r, &kind, sizeof(kind));
    // Both limits go in as 0xFFFF and are read back from the same places after the request. Byte
    // 24 is the driver's no_write field, set so that asking does not change the setpoints.
    const uint16_t all = 0xFFFF;
    memcpy(r + 20, &all, 2);
    memcpy(r + 22, &all, 2);
    r[24] = 1;
    const int64_t code = standard_request(card, group, NRV_IOCTL_ALERT_SETPOINT, r, error);
    *low = record_u16(r, 20);
    *high = record_u16(r, 22);
    // Both outputs have been written even on failure, but they hold limits only when the code is
    // 0, so callers check it before converting.
    return code;
}

// Kind 8 is converted as a temperature, in line with fetch_sysmon_alert, where bit 0x8 also
// selects degrees.
int64_t fetch_overtemp_setpoints(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint16_t low, high;
    const int64_t code = alert_setpoint(card, group, 8, &low, &high, error);
    if (code != 0) return code;
    put_float(card, attr::overtemp_setpoint_high_deg_c, sensor_celsius(high));
    put_float(card, attr::overtemp_setpoint_low_deg_c, sensor_celsius(low));
    return HXL_SUCCESS;
}

int64_t fetch_power_setpoint(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint16_t low, high;
    const int64_t code = alert_setpoint(card, group, 16, &low, &high, error);
    // Power is given in thousandths of a watt, not in ten-bit sensor steps, so neither sensor
    // conversion applies: 25000 is 25 W.
    if (code == 0) put_float(card, attr::power_setpoint_high_watts, high / 1000.0);
    return code;
}

int64_t fetch_temp_setpoints(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint16_t low, high;
    const int64_t code = alert_setpoint(card, group, 1, &low, &high, error);
    if (code != 0) return code;
    // One raw limit yields three temperatures. If it converts to 84.5, shutdown is 85, the high
    // setpoint 80 and the warning 80 * 0.9 = 72, which fetch_current_warnings compares with the
    // current reading.
    const float x = sensor_celsius(high) + 0.5f;
    put_float(card, attr::temp_setpoint_shutdown_deg_c, x);
    put_float(card, attr::temp_setpoint_high_deg_c, x - 5.0f);
    put_float(card, attr::temp_internal_warn_deg_c, (x - 5.0f) * 0.9f);
    put_float(card, attr::temp_setpoint_low_deg_c, sensor_celsius(low));
    return HXL_SUCCESS;
}

// The kind, 4, is the same bit that marks this supply's alarm among the alert kinds, so both use
// the voltage scale.
int64_t fetch_vccaux_setpoints(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint16_t low, high;
    const int64_t code = alert_setpoint(card, group, 4, &low, &high, error);
    if (code != 0) return code;
    put_float(card, attr::vccaux_setpoint_high_volts, sensor_volts(high));
    put_float(card, attr::vccaux_setpoint_low_volts, sensor_volts(low));
    return HXL_SUCCESS;
}

// As for the other supply, but with kind 2; mixing up the two numbers would publish one supply's
// limits under the other's name.
int64_t fetch_vccint_setpoints(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint16_t low, high;
    const int64_t code = alert_setpoint(card, group, 2, &low, &high, error);
    if (code != 0) return code;
    put_float(card, attr::vccint_setpoint_high_volts, sensor_volts(high));
    put_float(card, attr::vccint_setpoint_low_volts, sensor_volts(low));
    return HXL_SUCCESS;
}

int64_t fetch_pci_location(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_PCI_LOCATION)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_PCI_LOCATION, r, error);
    if (code != 0) return code;
    put_number(card, attr::pci_bus, r[0]);
    put_number(card, attr::pci_device, r[1]);
    put_number(card, attr::pci_function, r[2]);
    char text[32];
    pci_address_text(r[0], r[1], r[2], text, sizeof(text));
    put_text(card, attr::pci_addr, text, sizeof(text));
    put_number(card, attr::pci_vendor_id, record_u16(r, 4));
    put_number(card, attr::pci_device_id, record_u16(r, 8));
    put_number(card, attr::pci_subsys_vendor_id, record_u16(r, 12));
    put_number(card, attr::pci_subsys_device_id, record_u16(r, 14));
    // Slot 0 is treated as unknown and left unset, while bus, device and function are stored even
    // when 0.
    if (r[3] != 0) put_number(card, attr::pci_slot_num, r[3]);
    return HXL_SUCCESS;
}

// The bytes run from the least significant part to the most, so the ids are taken in that order
// while the text is printed in reverse: bytes 4, 3, 2, 1 give 1.2.3.4.
void put_smp_version(qrn_handle& card, const uint8_t* bytes, uint32_t nano, uint32_t micro, uint32_t minor,
                     uint32_t major, uint32_t text_id) {
    put_number(card, nano, bytes[0]);
    put_number(card, micro, bytes[1]);
    put_number(card, minor, bytes[2]);
    put_number(card, major, bytes[3]);
    // Four parts of at most 255 with three dots and the terminator fill exactly 16 bytes.
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", bytes[3], bytes[2], bytes[1], bytes[0]);
    put_text(card, text_id, text, sizeof(text));
}

int64_t fetch_smp_versions(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_SMP_VERSIONS)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_SMP_VERSIONS, r, error);
    // A zero first byte means there are no versions to publish. The routine then returns the code
    // of 0: success with the attributes unset.
    if (code != 0 || r[0] == 0) return code;
    put_smp_version(card, r + 2, attr::smp_app_nano_ver, attr::smp_app_micro_ver, attr::smp_app_minor_ver,
                    attr::smp_app_major_ver, attr::smp_app_version);
    put_smp_version(card, r + 6, attr::smp_boot_nano_ver, attr::smp_boot_micro_ver, attr::smp_boot_minor_ver,
                    attr::smp_boot_major_ver, attr::smp_boot_version);
    return HXL_SUCCESS;
}

// The driver's minimal-mode reasons with its bits 1 and 2 exchanged; bits above 13 are not the library's.
uint64_t library_reasons(uint32_t driver) {
    // The mask clears bits 1 and 2, which are put back exchanged, and everything above bit 13. A
    // driver word of 0x3 keeps 0x1 and moves 0x2 to 0x4, giving 0x5.
    const uint32_t kept = driver & 0x3FF9u;
    return kept | ((driver & 0x2u) << 1) | ((driver & 0x4u) >> 1);
}

int64_t fetch_channel_state(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_CHANNEL_STATE)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_CHANNEL_STATE, r, error);
    if (code != 0) return code;
    // The order sets the priority: minimal mode wins over everything, then a log kind above 1, and
    // only then is the driver's own state looked up.
    if (r[32] != 0) {
        put_number(card, attr::qrn_state, 5);
        put_number(card, attr::minimal_mode_reason, library_reasons(record_u32(r, 28)));
    } else if (record_u32(r, 24) > 1) {
        put_number(card, attr::qrn_state, 4);
    } else {
        // Indexed by the driver's state, so 7 gives 3 and 10 gives 6. A -1 or a state past the end
        // leaves the attribute unset. The one-byte element type is what lets sizeof serve as the
        // number of entries.
        static const int8_t states[] = {-1, 0, 1, -1, 1, 1, 2, 3, 7, 7, 6};
        const uint32_t driver = record_u32(r, 4);
        if (driver < sizeof(states) && states[driver] >= 0) put_number(card, attr::qrn_state, states[driver]);
    }
    const auto progress = static_cast<int32_t>(record_u32(r, 8));
    // Progress is signed in the record, and zero or a negative number stores nothing.
    if (progress > 0) put_number(card, attr::client_progress_pct, static_cast<uint64_t>(progress));
    return HXL_SUCCESS;
}

int64_t fetch_nv_flags(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_NV_DATA_FLAGS)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_NV_DATA_FLAGS, r, error);
    if (code != 0) return code;
    // Any nonzero byte is published as exactly 1, as for the flag below.
    put_number(card, attr::endurance_meter_reset, r[0] != 0 ? 1 : 0);
    put_number(card, attr::nv_data_scan_skipped, r[1] != 0 ? 1 : 0);
    return HXL_SUCCESS;
}

int64_t fetch_usage(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_USAGE_STATS)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_USAGE_STATS, r, error);
    if (code != 0) return code;
    // The order is the record's layout: entry i is read at 8 * i. Ten entries end at byte 80,
    // where the rated days begin, so inserting or moving one would shift the values after it.
    static const uint32_t words[] = {
        attr::total_physical_bytes_written, attr::total_logical_bytes_written, attr::total_physical_bytes_read,
        attr::total_logical_bytes_read, attr::session_write_ops, attr::session_read_ops, attr::session_erased_bytes,
        attr::session_copied_bytes, attr::ram_usage_current_bytes, attr::ram_usage_peak_bytes};
    for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); ++i) put_number(card, words[i], record_u64(r, 8 * i));
    put_number(card, attr::rated_endurance_days, record_u32(r, 80));
    uint32_t tbytes = 0;
    // The rating comes from another group. Without it only the percentage is missing, and this
    // group still succeeds.
    if (card.require_attribute(attr::rated_endurance_tbytes, nullptr) == 0 &&
        card.cache_get_u32(attr::rated_endurance_tbytes, &tbytes)) {
        double rated = tbytes;
        for (uint32_t i = 0; i < usage_rated_tbytes_scale_exp; ++i) rated *= 10.0;
        // A rating of 0 would divide by zero, so it yields no percentage. With 500 TB written of a
        // rated 2000 TB the result is 75; writing past the rating makes it negative.
        if (rated > 0)
            put_float(card, attr::rated_writes_remaining_percent,
                      (1.0 - static_cast<double>(record_u64(r, 0)) / rated) * 100.0);
    }
    return HXL_SUCCESS;
}

int64_t fetch_library_version(qrn_handle& card, uint16_t group, hxl_error* error) {
    // The text is built into the library, so no request is sent and nothing here can fail before
    // the status is recorded.
    put_text(card, attr::driver_version_detail, NRV_DRIVER_VERSION_TEXT, 512);
    return card.record_group_status(group, HXL_SUCCESS, error);
}

int64_t fetch_format_info(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_FORMAT_INFO)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_FORMAT_INFO, r, error);
    if (code != 0) return code;
    const uint16_t version = record_u16(r, 0);
    if (version != 0) {
        put_number(card, attr::format_version, version);
        char text[37] = "";
        // A failed conversion may leave part of a text, so it is cut to an empty string before it
        // is stored.
        if (nrv_uuid_unparse(r + 8, text) != 0) text[0] = '\0';
        put_text(card, attr::format_uuid, text, sizeof(text));
    }
    const uint64_t k = record_u64(r, 32);
    const uint32_t z = record_u32(r, 24);
    // A record with a version is taken at its word, even with a size of 0. Without a version, the
    // size is published only when both factors are nonzero.
    if (version != 0 || (k != 0 && z != 0)) {
        const uint64_t size = k * z;
        put_number(card, attr::size_bytes, size);
        put_number(card, attr::sector_count, k);
        // A nonzero size also proves z is nonzero, which the division below needs.
        if (size != 0) {
            // The product is formed in double because it may pass 64 bits. The sector size cancels
            // out, leaving 12.701 bytes for each sector: 1500000 sectors need 19.05 MB, stored as
            // 19.
            const auto scaled = static_cast<uint64_t>(static_cast<double>(size) * 12.701);
            put_number(card, attr::prealloc_ram_required_mb, scaled / (uint64_t{z} * 1000000u));
        }
    }
    put_number(card, attr::sector_size_bytes, z);
    // Types other than 1 and 2 become 0, so fetch_reserve can choose its formula from these three
    // values alone.
    put_number(card, attr::eb_index_type, r[2] == 1 || r[2] == 2 ? r[2] : 0);
    put_number(card, attr::ptrim_available, r[3]);
    put_number(card, attr::atomic_writes_available, r[40]);
    return HXL_SUCCESS;
}

// 0 for a level of 0, 1 for the three throttling levels, -1 for a level that means nothing.
int regulation_flag(uint32_t level) { return level == 0 ? 0 : level == 10 || level == 20 || level == 30 ? 1 : -1; }

int64_t fetch_write_regulation(qrn_handle& card, uint16_t group, hxl_error* error) {
    nrvtools::write_regulation_group g[4] = {};
    const int result = nrvtools::read_write_regulation(card.os_handle(), g);
    // The call returns a negated errno instead of setting it, hence the change of sign.
    const int64_t code = result < 0 ? errno_to_error_code(-result, nullptr) : HXL_SUCCESS;
    card.record_group_status(group, code, error);
    if (code != 0) return code;
    // Window, accumulator and count are taken from the first group alone; the other three groups
    // add just an average and a level.
    put_number(card, attr::write_reg_avg_seconds, g[0].window);
    put_number(card, attr::write_reg_update_accumulator, g[0].accumulator);
    put_number(card, attr::write_reg_update_count, g[0].count);
    // Both id lists must follow the order of the groups the driver call fills: total, lifespan,
    // power, thermal.
    const uint32_t averages[4] = {attr::write_reg_total_avg_pct, attr::write_reg_lifespan_avg_pct,
                                  attr::write_reg_power_avg_pct, attr::write_reg_thermal_avg_pct};
    const uint32_t levels[4] = {attr::write_reg_total_level, attr::write_reg_lifespan_level,
                                attr::write_reg_power_level, attr::write_reg_thermal_level};
    for (int i = 0; i < 4; ++i) {
        put_float(card, averages[i], g[i].average);
        const int flag = regulation_flag(g[i].level);
        // A level that regulation_flag does not know gives -1 and is left unset, but its average
        // has already been stored.
        if (flag >= 0) put_number(card, levels[i], static_cast<uint64_t>(flag));
    }
    return HXL_SUCCESS;
}

int64_t fetch_write_throttling(qrn_handle& card, uint16_t group, hxl_error* error) {
    record_bytes<size_of(NRV_IOCTL_GET_WRITE_THROTTLING)> r = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_WRITE_THROTTLING, r, error);
    if (code != 0) return code;
    const uint32_t state = record_u32(r, 0), reason = record_u32(r, 4);
    put_number(card, attr::write_throttling_state, state == 1 || state == 2 ? state : 0);
    // Reasons 1 to 8 pass unchanged and 10 becomes 9; a driver value of 9 or any other gives 0.
    // fetch_current_warnings relies on 5 keeping its number.
    put_number(card, attr::write_throttling_reason, reason >= 1 && reason <= 8 ? reason : reason == 10 ? 9 : 0);
    // The clock is read once so that both ages below are measured from the same moment.
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    put_number(card, attr::write_pwr_throttling_count, record_u64(r, 8));
    // The time of the last event means something only if one was counted; otherwise the age would
    // be the whole time since the epoch.
    if (record_u64(r, 8) != 0) put_number(card, attr::write_pwr_throttling_sec_since_last, now - record_u64(r, 16));
    put_number(card, attr::write_thermal_throttling_count, record_u64(r, 24));
    if (record_u64(r, 24) != 0)
        put_number(card, attr::write_thermal_throttling_sec_since_last, now - record_u64(r, 32));
    return HXL_SUCCESS;
}

// The interface level, asked without the probe that other requests send after ENOTTY.
int64_t fetch_api_version(qrn_handle& card, uint16_t group, hxl_error* error) {
    ctl_api_version record{};
    // The ioctl goes straight to the device, not through send_control, and reports failure as a
    // negative result.
    errno = 0;
    const int result = nrvtools::ctldev_ioctl(card.os_handle(), NRV_IOCTL_GET_API_VERSION, &record);
    const int64_t code = result < 0 ? errno_to_error_code(-result, error) : HXL_SUCCESS;
    card.record_group_status(group, code, error);
    if (code != 0) {
        // A failed query still gives a definite answer, not compatible, while the two version
        // numbers stay unset.
        card.cache_put_u8(attr::ioctl_api_compatible, 0);
        return code;
    }
    card.cache_put_u32(attr::ioctl_api_version_major, record.major);
    card.cache_put_u32(attr::ioctl_api_version_minor, record.minor);
    // Only the major number decides compatibility; a different minor number is accepted.
    card.cache_put_u8(attr::ioctl_api_compatible, record.major == NRV_API_VERSION_MAJOR ? 1 : 0);
    return HXL_SUCCESS;
}

// Ties a group number to its routine, so the table's order carries no meaning.
struct group_entry {
    uint16_t group;
    group_routine routine;
};

// Groups 2 and 22 have no routine: nothing fills the first, the selected-LEB setter the second.
const group_entry routines[] = {
    {1, fetch_api_version},         {3, fetch_beacon},
    {4, fetch_prealloc},            {5, fetch_leb_counts},
    {6, fetch_sysmon_alert},        {7, fetch_device_names},
    {8, fetch_board_info},          {9, fetch_device_paths},
    {10, fetch_driver_version},     {11, fetch_pcie_errors},
    {12, fetch_selected_erase_count}, {13, fetch_current_errors},
    {14, fetch_firmware},           {15, fetch_channel_info},
    {16, fetch_factory_size},       {17, fetch_groomer},
    {18, fetch_sensors},            {19, fetch_reserve},
    {20, fetch_current_info},       {21, fetch_leb_mapping},
    {23, fetch_lifetime},           {24, fetch_selected_retired},
    {25, fetch_nand_id},            {26, fetch_mid},
    {27, fetch_nv_dates},           {28, fetch_option_rom},
    {29, fetch_overtemp_setpoints}, {30, fetch_pci_location},
    {31, fetch_smp_versions},       {32, fetch_power_setpoint},
    {33, fetch_channel_state},      {34, fetch_pcie_link},
    {35, fetch_nv_flags},           {36, fetch_temp_setpoints},
    {37, fetch_usage},              {38, fetch_vccaux_setpoints},
    {39, fetch_vccint_setpoints},   {40, fetch_library_version},
    {41, fetch_format_info},        {42, fetch_current_warnings},
    {43, fetch_write_regulation},   {44, fetch_write_throttling},
};

}  // namespace

// A linear search is enough for a table this short. Groups without a routine and unknown numbers
// give a null pointer, which the caller must test before calling.
group_routine qrn_group_routine(uint16_t group) {
    for (const group_entry& entry : routines)
        if (entry.group == group) return entry.routine;
    return nullptr;
}

}  // namespace hxl
