// The card's computed groups: the three status bit sets, the reserve accounting, the PCIe link rating
// and the LEB map text. Their sources are other groups' attributes and a few control records.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "error.h"
#include "qrn_groups.h"

namespace hxl {

namespace {

// A source attribute as a number, when it can be had; the bit sets pass no error record.
bool source_number(qrn_handle& card, uint32_t id, double* value) {
    // The typed getters are tried in turn until one accepts the attribute, so callers need not
    // know how it is stored. The output is written only when the result is true.
    if (card.require_attribute(id, nullptr) != 0) return false;
    uint8_t b;
    uint16_t h;
    uint32_t w;
    uint64_t q;
    float f;
    if (card.cache_get_u8(id, &b)) *value = b;
    else if (card.cache_get_u16(id, &h)) *value = h;
    else if (card.cache_get_u32(id, &w)) *value = w;
    else if (card.cache_get_u64(id, &q)) *value = static_cast<double>(q);
    else if (card.cache_get_float(id, &f)) *value = f;
    else return false;
    return true;
}

// A source that cannot be had makes the test false, so a comparison with 0 means a zero was really
// read. The short circuit also keeps v from being used before it is set.
bool source_is(qrn_handle& card, uint32_t id, double expected) {
    double v;
    return source_number(card, id, &v) && v == expected;
}
// A missing source counts as not set here, so a failed read leaves the caller's bit clear.
bool source_nonzero(qrn_handle& card, uint32_t id) {
    double v;
    return source_number(card, id, &v) && v != 0;
}
bool source_above_zero(qrn_handle& card, uint32_t id) {
    double v;
    return source_number(card, id, &v) && v > 0;
}

// Bits of 0 are stored like any other value, so a card with no condition to report still gets the
// attribute, and the group is recorded as a success even when some sources were missing.
int64_t store_bits(qrn_handle& card, uint16_t group, uint32_t id, uint64_t bits, hxl_error* error) {
    put_number(card, id, bits);
    return card.record_group_status(group, HXL_SUCCESS, error);
}

// The smallest multiple of the divisor reached above value: the reserve formula's rounding.
constexpr uint32_t packet_reserve_slack = 10015;
constexpr uint32_t index_reserve_slack = 16583;
// Ratios in the channel record are hundredths of a percent, so 10000 is the whole: a word of 50
// stands for 0.5 %.
constexpr uint32_t hundredths = 10000;

}  // namespace

// Each bit is decided on its own, so one unreadable source leaves its bit clear and the others
// still count.
int64_t fetch_current_errors(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint64_t bits = 0;
    if (source_is(card, attr::qrn_state, 6)) bits |= 0x1;
    // fetch_pcie_link rates the link 2, 1 or 0. The 0 is an error here, and the 1 becomes bit 0x4
    // of the warnings.
    if (source_is(card, attr::pcie_bandwidth_compatibility, 0)) bits |= 0x2;
    if (source_is(card, attr::write_throttling_state, 1)) bits |= 0x4;
    if (source_is(card, attr::write_throttling_state, 2)) bits |= 0x8;
    double alarms;
    if (source_number(card, attr::current_sysmon_alert_type, &alarms)) {
        // The alarm kinds are not in the order of the error bits, so they are moved one by one.
        // Kinds 0x9, for example, give 0x10 and 0x20, together 0x30.
        const auto kinds = static_cast<uint32_t>(alarms);
        if (kinds & 0x1) bits |= 0x10;
        if (kinds & 0x8) bits |= 0x20;
        if (kinds & 0x2) bits |= 0x40;
        if (kinds & 0x4) bits |= 0x80;
    }
    // Correctable PCIe errors are left out on purpose of this bit's three sources; any one of the
    // three is enough to set it.
    if (source_nonzero(card, attr::has_pcie_fatal_errors) || source_nonzero(card, attr::has_pcie_nonfatal_errors) ||
        source_nonzero(card, attr::has_pcie_unrecognized_reqs))
        bits |= 0x200;
    return store_bits(card, group, attr::current_errors, bits, error);
}

int64_t fetch_current_info(qrn_handle& card, uint16_t group, hxl_error* error) {
    return store_bits(card, group, attr::current_info, source_above_zero(card, attr::write_reg_power_avg_pct) ? 1 : 0,
                      error);
}

int64_t fetch_current_warnings(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint64_t bits = 0;
    double temperature, warn;
    // The limit comes from fetch_temp_setpoints. If either number is missing the comparison is
    // skipped, but a throttle reason from fetch_sensors can still raise the same bit.
    if ((source_number(card, attr::temp_internal_deg_c, &temperature) &&
         source_number(card, attr::temp_internal_warn_deg_c, &warn) && temperature >= warn) ||
        source_nonzero(card, attr::thermal_throttle_reason))
        bits |= 0x1;
    if (source_is(card, attr::reserve_status, 1)) bits |= 0x2;
    if (source_is(card, attr::pcie_bandwidth_compatibility, 1)) bits |= 0x4;
    // Both facts are needed: a card without the protection, or one whose enabled flag could not be
    // read, raises no warning.
    if (source_nonzero(card, attr::powerloss_protect_avail) && source_is(card, attr::powerloss_protect_enabled, 0))
        bits |= 0x10;
    if (source_above_zero(card, attr::write_reg_thermal_avg_pct)) bits |= 0x40;
    if (source_above_zero(card, attr::write_reg_lifespan_avg_pct)) bits |= 0x80;
    if (source_is(card, attr::qrn_state, 5)) bits |= 0x100;
    // This bit comes from a fresh query with a zeroed record, and a failed request just leaves it
    // clear. Mask 0x10 equals the kind, 16, that fetch_power_setpoint asks about.
    uint8_t alert[NRV_IOCTL_SIZE(NRV_IOCTL_ALERT_SETPOINT)] = {};
    if (card.send_control(NRV_IOCTL_ALERT_SETPOINT, alert) == 0 && (record_u32(alert, 0) & 0x10)) bits |= 0x200;
    if (source_is(card, attr::leb_map_present, 0)) bits |= 0x400;
    if (source_nonzero(card, attr::upgrade_in_progress)) bits |= 0x800;
    // An exhausted reserve is not reported a second time when writes are already throttled with
    // reason 5. If the state or the reason cannot be read, the exception does not apply and the
    // bit is set.
    if (source_is(card, attr::reserve_status, 2)) {
        double state, reason;
        const bool throttled_for_reserve = source_number(card, attr::write_throttling_state, &state) &&
                                           source_number(card, attr::write_throttling_reason, &reason) &&
                                           state != 0 && reason == 5;
        if (!throttled_for_reserve) bits |= 0x1000;
    }
    return store_bits(card, group, attr::current_warnings, bits, error);
}

int64_t fetch_reserve(qrn_handle& card, uint16_t group, hxl_error* error) {
    // All six attributes must be had before any request is sent, though only three are read below.
    // The first one that fails gives the group its status.
    for (uint32_t id : {attr::sector_count, attr::sector_size_bytes, attr::physical_size_bytes, attr::eb_index_type,
                        attr::ptrim_available, attr::atomic_writes_available}) {
        const int64_t code = card.require_attribute(id, nullptr);
        if (code != 0) return card.record_group_status(group, code, error);
    }
    uint64_t s = 0;
    uint32_t z = 0;
    uint64_t t = 0;
    card.cache_get_u64(attr::sector_count, &s);
    card.cache_get_u32(attr::sector_size_bytes, &z);
    card.cache_get_u64(attr::eb_index_type, &t);

    const int64_t opened = card.open(nullptr);
    if (opened != 0) return card.record_group_status(group, opened, error);
    uint8_t info[NRV_IOCTL_SIZE(NRV_IOCTL_GET_CHANNEL_INFO)] = {};
    uint8_t reserve[NRV_IOCTL_SIZE(NRV_IOCTL_GET_RESERVE_STATUS)] = {};
    // The second request is sent only if the first succeeded, so error_number belongs to the first
    // failure. The close comes before the check so that both outcomes release the card.
    int error_number = card.send_control(NRV_IOCTL_GET_CHANNEL_INFO, info);
    if (error_number == 0) error_number = card.send_control(NRV_IOCTL_GET_RESERVE_STATUS, reserve);
    card.close(nullptr);
    if (error_number != 0) return card.record_group_status(group, errno_to_error_code(error_number, nullptr), error);

    // Several of these words are also published by fetch_channel_info: offset 8 as the LEB count,
    // 64 as the block size, 160 as the ECC chunk data size, and 176, 180 and 184 as the three
    // reserve thresholds.
    const uint64_t l = record_u16(info, 8);
    const uint32_t b = record_u32(info, 64), h = record_u32(info, 112), d = record_u32(info, 128);
    const uint32_t u = record_u32(info, 160), r = record_u32(info, 176), w = record_u32(info, 180);
    const uint32_t o = record_u32(info, 184), m = record_u32(info, 188);
    // With no sector size from the format, the record's own word at 128 takes its place.
    const uint32_t p = h + (z != 0 ? z : d);
    const bool sized_index = t != 0 && t != 2;
    // A geometry or format without the sizes the formula divides by gives no reserve figures.
    if (p == 0 || u == 0 || (sized_index && z == 0)) return card.record_group_status(group, HXL_ERR_INVALID_STATE, error);
    // Each division finds how many whole units cover the slack. With b = 1048576, p = 4128 and u =
    // 1024, the first term is 3 * 4128 = 12384 and the second (17 + 1) * 1024 = 18432, which
    // leaves e = 1017760.
    const uint32_t e = b - p * ((p + packet_reserve_slack) / p) - u * ((u + index_reserve_slack) / u + 1);
    // The quotient is made signed before 3 is taken off, so a small one goes negative instead of
    // wrapping. The example above gives 246 - 3 = 243.
    const int64_t v = static_cast<int64_t>(e / p) - 3;

    // With l = 1000 and v = 243 this is 243000. A manufacturer's reserve word of 1000, or 10 %,
    // then leaves 218700, less 2 * 243, so 218214 are required.
    const auto max_physical = static_cast<int64_t>(l) * v;
    // Wide enough for any reserve word: a manufacturer's reserve above 100 % gives a negative count.
    const auto mfr_required = static_cast<int64_t>(static_cast<__int128>(max_physical) *
                                                       (static_cast<int64_t>(hundredths) - static_cast<int64_t>(m)) /
                                                       hundredths -
                                                   2 * static_cast<__int128>(v));
    // A sized index costs 8 bytes for each sector, rounded up to whole sectors: 1000000 sectors of
    // 512 bytes need 15625 more. The check above has already ruled out z = 0 on this path.
    const uint64_t x = sized_index ? s + (8 * s + z - 1) / z : s;
    // The multiplication comes before the division to keep the fraction. For x = 1000000 and r =
    // 50 the threshold is 1005000.
    const uint64_t reduced = x * (r + uint64_t{hundredths}) / hundredths;
    const uint64_t read_only = x * (o + uint64_t{hundredths}) / hundredths;
    const uint64_t available = record_u64(reserve, 0);

    // The unsigned difference is read as signed, so fewer available packets than the threshold
    // give a negative share, which the clamp below turns into 0.
    const auto numerator = static_cast<float>(static_cast<int64_t>(available - reduced));
    const auto denominator = static_cast<float>(static_cast<uint64_t>(mfr_required) - reduced);
    float pct = numerator / denominator * 100.0f;
    // Written as a negated test so that a NaN from 0 / 0 also becomes 0; a plain pct < 0 would let
    // it through.
    if (!(pct >= 0.0f)) pct = 0.0f;
    if (pct > 100.0f) pct = 100.0f;
    // Zero is tested first, since it would also lie below a warning level. With w = 1000 the level
    // is 10 %: 8 % gives 1 and exactly 10 % gives 0.
    const uint64_t status = pct == 0.0f ? 2 : static_cast<float>(w) / 100.0f > pct ? 1 : 0;

    card.record_group_status(group, HXL_SUCCESS, error);
    put_number(card, attr::packets_max_physical, static_cast<uint64_t>(max_physical));
    put_number(card, attr::packets_mfr_required, static_cast<uint64_t>(mfr_required));
    put_number(card, attr::packets_write_reduced_threshold, reduced);
    put_number(card, attr::packets_read_only_threshold, read_only);
    put_number(card, attr::packets_available, available);
    put_float(card, attr::reserve_space_pct, pct);
    put_number(card, attr::reserve_status, status);
    // Byte 10 is published only when bit 0 of byte 8 is set; otherwise the attribute is left
    // unset.
    if (reserve[8] & 1) put_float(card, attr::active_media_pct, reserve[10]);
    return HXL_SUCCESS;
}

int64_t fetch_pcie_link(qrn_handle& card, uint16_t group, hxl_error* error) {
    uint8_t r[NRV_IOCTL_SIZE(NRV_IOCTL_GET_PCIE_LINK)] = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_PCIE_LINK, r, error);
    if (code != 0) return code;
    const uint32_t speed_code = record_u32(r, 28);
    uint32_t speed = 0;
    // Codes 1 to 3 become indexes 0 to 2 into the rate table. Another code leaves the speed
    // attribute unset, and the bandwidth is then computed with index 0, the slowest rate.
    if (speed_code >= 1 && speed_code <= 3) {
        speed = speed_code - 1;
        put_number(card, attr::pcie_link_speed_gtps, speed);
    }
    const uint8_t lanes = r[32];
    put_number(card, attr::pcie_link_lanes, lanes);
    // Group 26 is fetched for the bandwidth the card requires. Its result is ignored, because the
    // 1000 below stands when no figure was found.
    if (!card.group_recorded(26)) card.fetch_group(26, nullptr);
    uint32_t required = 1000;
    card.cache_get_u32(attr::required_pcie_bandwidth_mbps, &required);
    static const float rates[] = {2.5f, 5.0f, 8.0f};
    // The two slower rates use 8b/10b coding, which carries 80 % data; 8 GT/s uses 128b/130b,
    // about 98.5 %.
    const float efficiency = speed == 2 ? 0.9846154f : 0.8f;
    // Bits become bytes and giga becomes mega: 5 GT/s on 4 lanes is 5 * 0.8 * 0.125 * 4 * 1000 =
    // 2000 MB/s. With 0 lanes the result is 0 and neither bandwidth nor rating is stored.
    const float available = rates[speed] * efficiency * 0.125f * lanes * 1000.0f;
    if (available > 0) {
        put_float(card, attr::pcie_bandwidth_mbps, available);
        // 2 means the requirement is met and 1 that at least 250 MB/s is there, the figure for one
        // lane at 2.5 GT/s.
        put_number(card, attr::pcie_bandwidth_compatibility,
                   static_cast<float>(required) <= available ? 2 : available >= 250.0f ? 1 : 0);
    }
    const uint32_t slot_mw = record_u32(r, 36);
    if (slot_mw / 1000.0 > 0) put_float(card, attr::pcie_slot_power_watts, slot_mw / 1000.0);
    return HXL_SUCCESS;
}

namespace {

constexpr size_t leb_entry_status_at = 8;
constexpr size_t leb_entry_masks_at = 16;
// Together with the mask offset this puts the last mask byte at 16 + 24 * 4 - 1 = 111.
constexpr uint32_t leb_entry_mask_words = 24;

// A value missing from the cache reads as 0, which makes the loops over it run no times.
uint32_t exported_u32(qrn_handle& card, uint32_t id) {
    uint32_t v = 0;
    card.cache_get_u32(id, &v);
    return v;
}

}  // namespace

// The map is built as one text: four heading rows, a rule, then one row for each LEB. The card
// stays open throughout, so every early return below has to close it.
int64_t fetch_leb_mapping(qrn_handle& card, uint16_t, hxl_error* error) {
    const int64_t opened = card.open(error);
    if (opened != 0) return opened;
    // The checks below report through an error record and the failure path returns its code, so a
    // caller that passed none gets a temporary one that lives until the return.
    std::unique_ptr<hxl_error> temporary;
    if (error == nullptr) {
        temporary.reset(new (std::nothrow) hxl_error{});
        if (!temporary) {
            card.close(nullptr);
            return HXL_ERR_OUT_OF_MEMORY;
        }
        error = temporary.get();
    }
    if (!hxl_has_total_leb_count(&card, error) || !hxl_has_geom_num_banks(&card, error) ||
        !hxl_has_geom_num_planes(&card, error) || !hxl_has_geom_num_total_pads(&card, error)) {
        card.close(nullptr);
        return error->code;
    }
    const uint32_t lebs = exported_u32(card, attr::total_leb_count);
    const uint32_t banks = exported_u32(card, attr::geom_num_banks);
    const uint32_t planes = exported_u32(card, attr::geom_num_planes);
    const uint32_t pads = exported_u32(card, attr::geom_num_total_pads);

    // Each label is ten characters wide, as is the start of a LEB row (six digits, space, mark,
    // space, bar), so the columns line up.
    std::string rows[5] = {"    Bank |", "   Plane |", "     Pad |", "    Chip |", "----------"};
    char cell[16];
    // The chip number runs on across all three loops. With 2 planes and 4 pads, bank 1, plane 0,
    // pad 2 is chip (1 * 2 + 0) * 4 + 2 = 10.
    uint32_t chip = 0;
    for (uint32_t b = 0; b < banks; ++b)
        for (uint32_t p = 0; p < planes; ++p)
            for (uint32_t k = 0; k < pads; ++k, ++chip) {
                const uint32_t values[4] = {b, p, k, chip};
                for (int i = 0; i < 4; ++i) {
                    snprintf(cell, sizeof(cell), " %2u", values[i]);
                    rows[i] += cell;
                }
                rows[4] += "---";
            }
    std::string text;
    for (const std::string& row : rows) text += row + "\n";

    for (uint32_t leb = 0; leb < lebs; ++leb) {
        snprintf(cell, sizeof(cell), "%6u", leb);
        text += cell;
        uint8_t entry[NRV_IOCTL_SIZE(NRV_IOCTL_GET_LEB_MAP_ENTRY)] = {};
        // The record takes the LEB as 16 bits at offset 4; fetch_channel_info also reads the total
        // from a 16-bit field.
        const auto number = static_cast<uint16_t>(leb);
        memcpy(entry + 4, &number, sizeof(number));
        const int error_number = card.send_control(NRV_IOCTL_GET_LEB_MAP_ENTRY, entry);
        // A failed entry is written into its row and the map goes on, so the function can return
        // success with some rows unavailable.
        if (error_number != 0) {
            text += std::string(" unavailable (") + strerror(error_number) + ")\n";
            continue;
        }
        static const char marks[] = {' ', '*', '!'};
        const uint32_t status = record_u32(entry, leb_entry_status_at);
        text += ' ';
        text += status < sizeof(marks) ? marks[status] : '?';
        text += " |";
        for (uint32_t b = 0; b < banks; ++b)
            for (uint32_t p = 0; p < planes; ++p)
                for (uint32_t k = 0; k < pads; ++k) {
                    // The record holds 24 mask words; a cell past them is not known.
                    const uint64_t word = 2 * uint64_t{b} + p;
                    // Each bank has two words, one for each plane, and each pad one bit: bank 3,
                    // plane 1 is word 7, at offset 16 + 28 = 44. The pad limit also keeps the
                    // shift below within 32 bits.
                    if (word >= leb_entry_mask_words || k >= 32) {
                        text += "  ?";
                        continue;
                    }
                    const uint32_t mask = record_u32(entry, leb_entry_masks_at + 4 * word);
                    snprintf(cell, sizeof(cell), " %2u", (mask >> k) & 1);
                    text += cell;
                }
        text += "\n";
    }
    // The extra byte leaves room for the terminating zero.
    put_text(card, attr::leb_mapping, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    card.close(nullptr);
    return HXL_SUCCESS;
}

}  // namespace hxl
