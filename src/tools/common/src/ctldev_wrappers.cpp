// One function per control a program may send: each sets errno to 0, issues its control, probes after
// ENOTTY and answers the control's result.
#include <errno.h>
#include <string.h>

#include "nrv/hw.h"
#include "nrv/sensors.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/support.h"

namespace nrvtools {

namespace {

// Clearing errno first keeps an ENOTTY left by an earlier call from being taken for this control's
// answer. No buffer length is passed, so record must point to at least as many bytes as the
// control moves. It is null only for controls that carry no record.
int send_checked(HANDLE handle, uint32_t portable, void* record) {
    errno = 0;
    return ctldev_check_enotty(handle, ctldev_ioctl(handle, portable, record));
}

// The one record serves as request and answer: holder goes in with the operation, and the same
// field is read back afterwards. The record is a local, so a caller that passes no holder_out
// loses whatever came back in it.
int send_lock(HANDLE handle, uint32_t operation, int32_t holder, uint32_t* holder_out) {
    ctl_lock_request record{operation, holder};
    const int result = send_checked(handle, NRV_IOCTL_LOCK, &record);
    // Copied only on success, so after a failure the caller's variable keeps its old value.
    if (result >= 0 && holder_out != nullptr) *holder_out = static_cast<uint32_t>(record.holder);
    return result;
}

// A MID request starts with the 16-byte MID address.
constexpr size_t mid_address_size = 16;

// NRV_IOCTL_GET_WRITE_REGULATION: four groups of {u32 thousandths, u16 window, u64, u64}.
constexpr size_t regulation_group_size = 24;
constexpr size_t regulation_groups = 4;
// Offsets within one group. The u32 fills bytes 0 to 3 and the window bytes 4 and 5; bytes 6 and 7
// are skipped so that the two u64 fields start at 8 and 16, and the group ends at 24.
constexpr size_t regulation_window_at = 4;
constexpr size_t regulation_accumulator_at = 8;
constexpr size_t regulation_count_at = 16;
// Four groups of 24 bytes make 96. The build stops if the control's record size changes without
// these offsets being revisited.
static_assert(regulation_group_size * regulation_groups == NRV_IOCTL_SIZE(NRV_IOCTL_GET_WRITE_REGULATION));

// Assembles the number byte by byte, lowest first, so p needs no alignment. Bytes 10 27 (hex) with
// width 2 give 0x10 | 0x27 << 8 = 0x2710, or 10000. The cast comes before the shift because a byte
// would otherwise be shifted as an int, too narrow for the upper bytes. Width must not exceed 8.
uint64_t read_le(const uint8_t* p, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

}  // namespace

int ctl_get_channel_count(HANDLE handle, uint32_t* count) {
    *count = 0;
    // The count was zeroed beforehand, so a control that fails without writing leaves 0 and not
    // the caller's old value.
    return send_checked(handle, NRV_IOCTL_GET_CHANNEL_COUNT, count);
}

// Bypasses send_checked, so an ENOTTY reaches the caller without a probe. Unlike
// ctl_get_channel_count it does not clear count first; the caller must not read it after a failure
// unless it set a value itself.
int ctl_get_channel_count_noprobe(HANDLE handle, uint32_t* count) {
    errno = 0;
    return ctldev_ioctl(handle, NRV_IOCTL_GET_CHANNEL_COUNT, count);
}

// The channel number travels in the first four bytes of the same buffer that receives the answer,
// so whatever the caller had there is overwritten. The remaining bytes are sent as the caller left
// them.
int ctl_get_channel_info(HANDLE handle, uint32_t channel, void* record) {
    memcpy(record, &channel, sizeof(channel));
    return send_checked(handle, NRV_IOCTL_GET_CHANNEL_INFO, record);
}

int ctl_get_channel_state(HANDLE handle, uint32_t channel, void* record) {
    memcpy(record, &channel, sizeof(channel));
    return send_checked(handle, NRV_IOCTL_GET_CHANNEL_STATE, record);
}

int ctl_get_pci_location(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_PCI_LOCATION, record); }
int ctl_get_sensor_values(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_SENSOR_VALUES, record);
}
int ctl_get_sensors(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_SENSORS, record); }
int ctl_get_api_version(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_API_VERSION, record); }
int ctl_get_board_info(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_BOARD_INFO, record); }

// Sends the same control as ctl_get_board_info. The difference is that the channel is written
// here, whereas there the caller's own first four bytes go out as they stand.
int ctl_get_board_info_channel(HANDLE handle, uint32_t channel, void* record) {
    memcpy(record, &channel, sizeof(channel));
    return send_checked(handle, NRV_IOCTL_GET_BOARD_INFO, record);
}

// Asks with an all-zero record and hands back only its board part. The destination must have room
// for sizeof(record.board) bytes and is left untouched on failure.
int ctl_get_board_identity(HANDLE handle, void* identity160) {
    ctl_board_info record{};
    const int result = send_checked(handle, NRV_IOCTL_GET_BOARD_INFO, &record);
    if (result >= 0) memcpy(identity160, &record.board, sizeof(record.board));
    return result;
}

int ctl_get_geometry(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_GEOMETRY, record); }
int ctl_get_nand_id(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_NAND_ID, record); }
int ctl_get_zero16(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_ZERO16, record); }
int ctl_get_device_ident(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_DEVICE_IDENT, record);
}
int ctl_get_firmware_version(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_FIRMWARE_VERSION, record);
}
int read_mid_image(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_MID_IMAGE, record); }

// The caller supplies just the 16 address bytes. They are copied into a zeroed buffer of the
// control's full size, so the rest of the request is zero and the caller's address is never
// written to.
int ctl_mid_clear(HANDLE handle, const void* mid_address16) {
    uint8_t record[NRV_IOCTL_SIZE(NRV_IOCTL_MID_CLEAR)] = {};
    memcpy(record, mid_address16, mid_address_size);
    return send_checked(handle, NRV_IOCTL_MID_CLEAR, record);
}

int ctl_get_write_throttling(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_WRITE_THROTTLING, record);
}
int ctl_reload_mid(HANDLE handle) { return send_checked(handle, NRV_IOCTL_RELOAD_MID, nullptr); }
int ctl_get_usage_stats(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_USAGE_STATS, record); }

int ctl_lock_enter(HANDLE handle, uint32_t holder) {
    return send_lock(handle, CTL_LOCK_ENTER, static_cast<int32_t>(holder), nullptr);
}
// Leaving sends holder 0, so the request does not say who is leaving.
int ctl_lock_leave(HANDLE handle) { return send_lock(handle, CTL_LOCK_LEAVE, 0, nullptr); }
int ctl_lock_query(HANDLE handle, uint32_t* holder) { return send_lock(handle, CTL_LOCK_QUERY, 0, holder); }
int ctl_lock_force_leave(HANDLE handle) { return send_lock(handle, CTL_LOCK_FORCE_LEAVE, 0, nullptr); }

int ctl_alert_setpoint(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_ALERT_SETPOINT, record); }

// The mask is sent from this function's own copy, so nothing written back to it would reach the
// caller.
int ctl_reset_power_peaks(HANDLE handle, uint32_t mask) {
    return send_checked(handle, NRV_IOCTL_RESET_POWER_PEAKS, &mask);
}

int ctl_query_history(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_QUERY_HISTORY, record); }
int ctl_get_history(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_HISTORY, record); }
int ctl_set_history(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_SET_HISTORY, record); }
int ctl_get_groomer_status(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_GROOMER_STATUS, record);
}
int ctl_get_lifetime_info(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_LIFETIME_INFO, record);
}
int ctl_set_lifetime(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_SET_LIFETIME, record); }
int ctl_get_erase_counts(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_ERASE_COUNTS, record);
}
int ctl_set_erase_counts(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_SET_ERASE_COUNTS, record);
}
int ctl_get_eb_counters(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_EB_COUNTERS, record); }
int ctl_get_nv_data_dates(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_NV_DATA_DATES, record);
}
int ctl_get_mid_descriptors(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_MID_DESCRIPTORS, record);
}
int ctl_get_smp_versions(HANDLE handle, void* record) {
    return send_checked(handle, NRV_IOCTL_GET_SMP_VERSIONS, record);
}
int ctl_get_pcie_link(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_PCIE_LINK, record); }
int ctl_get_pcie_errors(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_GET_PCIE_ERRORS, record); }
int ctl_dump_hw_state(HANDLE handle) { return send_checked(handle, NRV_IOCTL_DUMP_HW_STATE, nullptr); }
int ctl_set_write_mode(HANDLE handle, void* record) { return send_checked(handle, NRV_IOCTL_SET_WRITE_MODE, record); }
int ctl_pci_cfg_read(HANDLE handle, void* record) { return send_checked(handle, NRV_WIN_IOCTL_PCI_CFG_READ, record); }
int ctl_pci_cfg_write(HANDLE handle, void* record) { return send_checked(handle, NRV_WIN_IOCTL_PCI_CFG_WRITE, record); }

// Decodes the raw bytes into the caller's four groups, which must all exist. On failure it returns
// before touching any of them.
int read_write_regulation(HANDLE handle, write_regulation_group groups[4]) {
    uint8_t record[NRV_IOCTL_SIZE(NRV_IOCTL_GET_WRITE_REGULATION)] = {};
    const int result = send_checked(handle, NRV_IOCTL_GET_WRITE_REGULATION, record);
    if (result < 0) return result;
    // The driver's record holds total, power, thermal, lifespan; the caller's groups are total, lifespan,
    // power, thermal.
    static constexpr size_t from[regulation_groups] = {CTL_WRITE_REGULATION_TOTAL, CTL_WRITE_REGULATION_LIFESPAN,
                                                       CTL_WRITE_REGULATION_POWER, CTL_WRITE_REGULATION_THERMAL};
    for (size_t i = 0; i < regulation_groups; ++i) {
        // The index picks the driver's group for the caller's slot i. Lifespan, fourth in the
        // driver's order, has index 3 and starts at byte 72, yet lands in groups[1].
        const uint8_t* group = record + from[i] * regulation_group_size;
        const auto thousandths = static_cast<uint32_t>(read_le(group, 4));
        groups[i].average = static_cast<float>(thousandths / 1000.0);
        groups[i].window = static_cast<uint16_t>(read_le(group + regulation_window_at, 2));
        groups[i].accumulator = read_le(group + regulation_accumulator_at, 8);
        groups[i].count = read_le(group + regulation_count_at, 8);
        // The level is taken from the integer thousandths and not from the float average, so
        // rounding cannot shift it: 1250 is stored as 1.25 but judged as 1250.
        groups[i].level = regulation_level(thousandths);
    }
    return result;
}

}  // namespace nrvtools
