// The card's fetch groups against a scripted control device: every record filled with bytes that differ
// at every offset, so that a field read from the wrong offset shows, and the conversions, fillers and
// "not available" answers of each group.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalogue.h"
#include "nrv/hw.h"
#include "nrv/mid_walk.h"
#include "nrv/version.h"
#include "qrn_groups.h"
#include "qrn_handle.h"
#include "scripted_card.h"

using namespace hxl;

namespace {

// The byte at an offset of a control's record.
uint8_t pattern(uint32_t portable, size_t offset) {
    // Multiplying by 29, an odd number, is one-to-one modulo 256, so any 256 consecutive offsets
    // of a record hold 256 different bytes, after which the sequence repeats. Neighbouring bytes
    // differ by 29, so a read that is one byte off gives another number. The command number shifts
    // the whole sequence by 7 per step, which also separates records that are read at the same
    // offset.
    return static_cast<uint8_t>(offset * 29 + NRV_IOCTL_NR(portable) * 7 + 3);
}
// Builds the number a little-endian read of the record would give, starting from the highest byte.
// For width 2 the result is pattern(offset + 1) << 8 | pattern(offset). Width may be at most 8;
// beyond that the high bytes would be shifted out of v.
uint64_t pattern_le(uint32_t portable, size_t offset, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | pattern(portable, offset + i);
    return v;
}

// Any cached number of an attribute, whatever its type; false when it is not cached.
bool cached(qrn_handle& card, uint32_t id, uint64_t* out) {
    // Each typed getter fills its own local, and the comma expression copies it to out after the
    // getter has returned true, so out is untouched on a miss. A timestamp is converted to
    // unsigned with its bits kept. Floats and strings fall to the default and count as not cached;
    // real() and text() read those.
    uint8_t b;
    uint16_t h;
    uint32_t w;
    int64_t t;
    uint64_t q;
    switch (attribute_type(id)) {
    case type_u8: return card.cache_get_u8(id, &b) && (*out = b, true);
    case type_u16: return card.cache_get_u16(id, &h) && (*out = h, true);
    case type_u32: return card.cache_get_u32(id, &w) && (*out = w, true);
    case type_timestamp: return card.cache_get_timestamp(id, &t) && (*out = static_cast<uint64_t>(t), true);
    case type_u64: return card.cache_get_u64(id, &q) && (*out = q, true);
    default: return false;
    }
}
// An attribute can be narrower than the field it is read from, so the expected pattern is cut to
// the attribute's type before the comparison. A 4-byte field stored in an 8-bit attribute keeps
// just its lowest byte. Types not listed get all 64 bits, which changes nothing.
uint64_t width_mask(uint32_t id) {
    switch (attribute_type(id)) {
    case type_u8: return 0xFF;
    case type_u16: return 0xFFFF;
    case type_u32: return 0xFFFFFFFFu;
    default: return ~uint64_t{0};
    }
}

// Opens a card on a scripted device whose records are patterned, and lets a test replace single
// fields or whole answers. Data goes from set() into overrides_, from there into the next answer
// of that command, then through the card's fetch groups into its cache, where number(), real() and
// text() read it. A value that is already cached doesn't follow a later set(); refetch() has to
// come between.
class CardGroups : public testing::Test {
protected:
    void SetUp() override {
        device_ = &cards_.add("vrc0");
        // Every record the groups read, patterned, with the overrides a test sets on top.
        for (uint32_t portable :
             {NRV_IOCTL_GET_CHANNEL_INFO, NRV_IOCTL_GET_USAGE_STATS, NRV_IOCTL_GET_PCI_LOCATION,
              NRV_IOCTL_FORMAT_GEOMETRY, NRV_IOCTL_GET_NV_DATA_DATES, NRV_IOCTL_GET_LIFETIME_INFO,
              NRV_IOCTL_GET_WRITE_THROTTLING, NRV_IOCTL_GET_SENSORS, NRV_IOCTL_GET_GROOMER_STATUS,
              NRV_IOCTL_GET_BOARD_INFO, NRV_IOCTL_GET_VERSION_INFO, NRV_IOCTL_GET_FORMAT_INFO,
              NRV_IOCTL_GET_SMP_VERSIONS, NRV_IOCTL_GET_CHANNEL_STATE, NRV_IOCTL_GET_FIRMWARE_VERSION,
              NRV_IOCTL_GET_NAND_ID, NRV_IOCTL_GET_GEOMETRY, NRV_IOCTL_GET_RESERVE_STATUS,
              NRV_IOCTL_GET_PCIE_LINK, NRV_IOCTL_GET_PCIE_ERRORS, NRV_IOCTL_GET_WRITE_REGULATION,
              NRV_IOCTL_GET_NV_DATA_FLAGS, NRV_IOCTL_ALERT_SETPOINT, NRV_IOCTL_BEACON}) {
            // The handler looks up overrides_ and answers_ at each request, not when it is
            // registered, so a test can change both at any time before the read that matters. It
            // runs for a request of one command and answers -14 when the record can't be copied in
            // or out.
            device_->on(portable, [this, portable](ScriptedDevice::Request& r) {
                std::vector<uint8_t> record(NRV_IOCTL_SIZE(portable));
                if (!r.read_record(record.data(), record.size())) return -14;
                // The request is kept before the same buffer is overwritten with the answer. Tests
                // that check what the library sent, such as the beacon and alert setpoint queries,
                // would otherwise see the pattern.
                requests_[portable] = record;
                for (size_t i = 0; i < record.size(); ++i) record[i] = pattern(portable, i);
                for (const auto& [offset, bytes] : overrides_[portable])
                    memcpy(record.data() + offset, bytes.data(), bytes.size());
                // A forced answer returns without writing the record back, so the caller gets the
                // code and no data. The request has been stored in requests_ by then. The entry
                // stays in force until the test changes it, also across refetch().
                if (answers_.count(portable) != 0) return answers_[portable];
                return r.write_record(record.data(), record.size()) ? 0 : -14;
            });
        }
        // A running card unless a test says otherwise: driver state 6, no minimal mode, one log.
        set(NRV_IOCTL_GET_CHANNEL_STATE, 4, uint32_t{6});
        set(NRV_IOCTL_GET_CHANNEL_STATE, 24, uint32_t{1});
        set(NRV_IOCTL_GET_CHANNEL_STATE, 32, uint8_t{0});
        // The card is opened after the handlers and the default channel state are in place, so
        // requests sent while it is being created already get the running card's answers. If this
        // fails, the ASSERT ends SetUp and card_ stays null; the test body is then not run.
        ASSERT_EQ(hxl_qrn_create_by_index(0, &handle_, nullptr), HXL_SUCCESS);
        card_ = as_qrn_handle(handle_);
        card_->set_internal_access(1);
    }
    // Runs before the fixture's members are destroyed, so the handle is released while the
    // scripted device it was opened on still exists.
    void TearDown() override { hxl_destroy(&handle_, nullptr); }

    // The type of the argument decides how many record bytes are replaced, which is why callers
    // spell it out: uint16_t{3} changes two bytes, a plain 3 would change four. A second call at
    // the same offset replaces the earlier bytes completely. Offset plus size must stay within the
    // record, since the handler copies without checking, and overlapping entries are applied in
    // rising order of offset.
    template <typename T>
    void set(uint32_t portable, size_t offset, T value) {
        std::vector<uint8_t> bytes(sizeof(T));
        memcpy(bytes.data(), &value, sizeof(T));
        overrides_[portable][offset] = bytes;
    }
    // Asks for the attribute first, which fetches its group when needed, and then reads the cache.
    // The expectations don't stop the test: a missing attribute is reported with its name and
    // message, and 0 comes back. Meant for numeric attributes; a float or string fails the second
    // expectation.
    uint64_t number(uint32_t id) {
        hxl_error record{};
        EXPECT_EQ(card_->require_attribute(id, &record), HXL_SUCCESS) << catalogue_name(id) << ": " << record.message;
        uint64_t v = 0;
        EXPECT_TRUE(cached(*card_, id, &v)) << catalogue_name(id);
        return v;
    }
    float real(uint32_t id) {
        hxl_error record{};
        EXPECT_EQ(card_->require_attribute(id, &record), HXL_SUCCESS) << catalogue_name(id) << ": " << record.message;
        float v = -1;
        EXPECT_TRUE(card_->cache_get_float(id, &v)) << catalogue_name(id);
        return v;
    }
    // The text is copied into the returned string, so the result stays valid when the cache is
    // cleared or the attribute is stored again.
    std::string text(uint32_t id) {
        hxl_error record{};
        EXPECT_EQ(card_->require_attribute(id, &record), HXL_SUCCESS) << catalogue_name(id) << ": " << record.message;
        const char* t = "";
        EXPECT_TRUE(card_->cache_get_string(id, &t)) << catalogue_name(id);
        return t;
    }
    // Goes through the same path as number(), so it can send requests and fill the cache too. Any
    // failure counts as not available, whatever its code; tests that care about the code call the
    // card directly.
    bool available(uint32_t id) { return card_->require_attribute(id, nullptr) == HXL_SUCCESS; }
    // Only empties the cache; the requests go out with the next attribute that is read. Overrides
    // and forced answers stay as they are, while values a test has put into the cache by hand are
    // lost and must be put there again.
    void refetch() { card_->clear_cache(); }

    ScriptedCards cards_;
    // Points at the device held by cards_, which owns it for the life of the fixture.
    ScriptedDevice* device_ = nullptr;
    hxl_handle* handle_ = nullptr;
    qrn_handle* card_ = nullptr;
    // Command, then offset in its record, then the bytes laid over the pattern there.
    std::map<uint32_t, std::map<size_t, std::vector<uint8_t>>> overrides_;
    std::map<uint32_t, int> answers_;
    // Holds the last request of each patterned command, one per command. Indexing into an entry is
    // valid only after that command has been sent, since looking up an unsent one yields an empty
    // vector.
    std::map<uint32_t, std::vector<uint8_t>> requests_;
};

TEST_F(CardGroups, FieldsCopiedFromTheirRecordsComeFromTheirOwnOffsets) {
    struct Field {
        uint32_t id;
        uint32_t portable;
        size_t offset, width;
    };
    // Each row says which bytes of which record an attribute must equal. The vendor id, for
    // example, is the two bytes at 4 and 5 of the location record, with byte 5 as the high one.
    // Attributes that read like switches, such as groomer_enabled, are also expected to carry the
    // raw byte and not a 0 or 1.
    const Field fields[] = {
        {attr::total_leb_count, NRV_IOCTL_GET_CHANNEL_INFO, 8, 2},
        {attr::geom_num_planes, NRV_IOCTL_GET_CHANNEL_INFO, 12, 4},
        {attr::geom_num_banks, NRV_IOCTL_GET_CHANNEL_INFO, 24, 4},
        {attr::geom_num_data_pads, NRV_IOCTL_GET_CHANNEL_INFO, 28, 4},
        {attr::geom_num_parity_pads, NRV_IOCTL_GET_CHANNEL_INFO, 32, 4},
        {attr::geom_num_total_pads, NRV_IOCTL_GET_CHANNEL_INFO, 36, 4},
        {attr::geom_block_num_pages, NRV_IOCTL_GET_CHANNEL_INFO, 60, 4},
        {attr::geom_block_max_bytes, NRV_IOCTL_GET_CHANNEL_INFO, 64, 4},
        {attr::geom_block_max_bytes_raw, NRV_IOCTL_GET_CHANNEL_INFO, 72, 4},
        {attr::geom_physical_page_size, NRV_IOCTL_GET_CHANNEL_INFO, 88, 4},
        {attr::geom_physical_page_oob_size, NRV_IOCTL_GET_CHANNEL_INFO, 92, 4},
        {attr::geom_page_max_bytes, NRV_IOCTL_GET_CHANNEL_INFO, 96, 4},
        {attr::geom_page_max_bytes_raw, NRV_IOCTL_GET_CHANNEL_INFO, 100, 4},
        {attr::ecc_correctable_bits, NRV_IOCTL_GET_CHANNEL_INFO, 148, 4},
        {attr::ecc_hw_correctable_bits, NRV_IOCTL_GET_CHANNEL_INFO, 152, 4},
        {attr::ecc_chunk_data_size_bytes, NRV_IOCTL_GET_CHANNEL_INFO, 160, 4},
        {attr::ecc_chunk_size_bytes, NRV_IOCTL_GET_CHANNEL_INFO, 164, 4},
        {attr::ecc_expected_bits, NRV_IOCTL_GET_CHANNEL_INFO, 172, 4},
        {attr::total_physical_bytes_written, NRV_IOCTL_GET_USAGE_STATS, 0, 8},
        {attr::total_logical_bytes_written, NRV_IOCTL_GET_USAGE_STATS, 8, 8},
        {attr::total_physical_bytes_read, NRV_IOCTL_GET_USAGE_STATS, 16, 8},
        {attr::total_logical_bytes_read, NRV_IOCTL_GET_USAGE_STATS, 24, 8},
        {attr::session_write_ops, NRV_IOCTL_GET_USAGE_STATS, 32, 8},
        {attr::session_read_ops, NRV_IOCTL_GET_USAGE_STATS, 40, 8},
        {attr::session_erased_bytes, NRV_IOCTL_GET_USAGE_STATS, 48, 8},
        {attr::session_copied_bytes, NRV_IOCTL_GET_USAGE_STATS, 56, 8},
        {attr::ram_usage_current_bytes, NRV_IOCTL_GET_USAGE_STATS, 64, 8},
        {attr::ram_usage_peak_bytes, NRV_IOCTL_GET_USAGE_STATS, 72, 8},
        {attr::rated_endurance_days, NRV_IOCTL_GET_USAGE_STATS, 80, 4},
        {attr::pci_bus, NRV_IOCTL_GET_PCI_LOCATION, 0, 1},
        {attr::pci_device, NRV_IOCTL_GET_PCI_LOCATION, 1, 1},
        {attr::pci_function, NRV_IOCTL_GET_PCI_LOCATION, 2, 1},
        {attr::pci_slot_num, NRV_IOCTL_GET_PCI_LOCATION, 3, 1},
        {attr::pci_vendor_id, NRV_IOCTL_GET_PCI_LOCATION, 4, 2},
        {attr::pci_device_id, NRV_IOCTL_GET_PCI_LOCATION, 8, 2},
        {attr::pci_subsys_vendor_id, NRV_IOCTL_GET_PCI_LOCATION, 12, 2},
        {attr::pci_subsys_device_id, NRV_IOCTL_GET_PCI_LOCATION, 14, 2},
        {attr::factory_size_bytes, NRV_IOCTL_FORMAT_GEOMETRY, 40, 8},
        {attr::origin_ts, NRV_IOCTL_GET_NV_DATA_DATES, 0, 8},
        {attr::first_use_ts, NRV_IOCTL_GET_NV_DATA_DATES, 8, 8},
        {attr::lifetime_ext_target_date, NRV_IOCTL_GET_LIFETIME_INFO, 8, 8},
        {attr::write_pwr_throttling_count, NRV_IOCTL_GET_WRITE_THROTTLING, 8, 8},
        {attr::write_thermal_throttling_count, NRV_IOCTL_GET_WRITE_THROTTLING, 24, 8},
        {attr::nand_thermal_threshold_deg_c, NRV_IOCTL_GET_SENSORS, 48, 4},
        {attr::nand_thermal_deg_c, NRV_IOCTL_GET_SENSORS, 52, 4},
        {attr::groomer_low_water, NRV_IOCTL_GET_GROOMER_STATUS, 8, 8},
        {attr::groomer_high_water, NRV_IOCTL_GET_GROOMER_STATUS, 16, 8},
        {attr::groomer_num_samples_a, NRV_IOCTL_GET_GROOMER_STATUS, 24, 4},
        {attr::groomer_num_samples_b, NRV_IOCTL_GET_GROOMER_STATUS, 28, 4},
        {attr::groomer_num_samples_c, NRV_IOCTL_GET_GROOMER_STATUS, 32, 4},
        {attr::groomer_enabled, NRV_IOCTL_GET_GROOMER_STATUS, 0, 1},
        {attr::hardware_generation, NRV_IOCTL_GET_BOARD_INFO, 295, 1},
        {attr::powerloss_protect_avail, NRV_IOCTL_GET_BOARD_INFO, 888, 1},
        {attr::powerloss_protect_enabled, NRV_IOCTL_GET_BOARD_INFO, 889, 1},
        {attr::virtual_controller_number, NRV_IOCTL_GET_BOARD_INFO, 897, 1},
        {attr::virtual_controller_active_count, NRV_IOCTL_GET_BOARD_INFO, 898, 1},
        {attr::driver_major_ver, NRV_IOCTL_GET_VERSION_INFO, 20, 4},
        {attr::driver_minor_ver, NRV_IOCTL_GET_VERSION_INFO, 24, 4},
        {attr::driver_micro_ver, NRV_IOCTL_GET_VERSION_INFO, 28, 4},
        {attr::driver_build_ver, NRV_IOCTL_GET_VERSION_INFO, 32, 4},
        {attr::upgrade_in_progress, NRV_IOCTL_GET_VERSION_INFO, 37, 1},
        {attr::format_version, NRV_IOCTL_GET_FORMAT_INFO, 0, 2},
        {attr::sector_size_bytes, NRV_IOCTL_GET_FORMAT_INFO, 24, 4},
        {attr::sector_count, NRV_IOCTL_GET_FORMAT_INFO, 32, 8},
        {attr::ptrim_available, NRV_IOCTL_GET_FORMAT_INFO, 3, 1},
        {attr::atomic_writes_available, NRV_IOCTL_GET_FORMAT_INFO, 40, 1},
        {attr::smp_app_nano_ver, NRV_IOCTL_GET_SMP_VERSIONS, 2, 1},
        {attr::smp_app_micro_ver, NRV_IOCTL_GET_SMP_VERSIONS, 3, 1},
        {attr::smp_app_minor_ver, NRV_IOCTL_GET_SMP_VERSIONS, 4, 1},
        {attr::smp_app_major_ver, NRV_IOCTL_GET_SMP_VERSIONS, 5, 1},
        {attr::smp_boot_nano_ver, NRV_IOCTL_GET_SMP_VERSIONS, 6, 1},
        {attr::smp_boot_micro_ver, NRV_IOCTL_GET_SMP_VERSIONS, 7, 1},
        {attr::smp_boot_minor_ver, NRV_IOCTL_GET_SMP_VERSIONS, 8, 1},
        {attr::smp_boot_major_ver, NRV_IOCTL_GET_SMP_VERSIONS, 9, 1},
        {attr::nand_device_id, NRV_IOCTL_GET_NAND_ID, 4, 1},
        {attr::fw_current_revision, NRV_IOCTL_GET_FIRMWARE_VERSION, 4, 4},
        {attr::fw_min_revision, NRV_IOCTL_GET_FIRMWARE_VERSION, 16, 4},
    };
    // Byte 0 of the pattern is the command number times 7 plus 3, modulo 256, and it could come
    // out as 0. The test stops here in that case, because the eight smp rows of the table would
    // then fail for a reason unrelated to their offsets.
    ASSERT_NE(pattern(NRV_IOCTL_GET_SMP_VERSIONS, 0), 0);  // the versions are present
    for (const Field& f : fields)
        EXPECT_EQ(number(f.id), pattern_le(f.portable, f.offset, f.width) & width_mask(f.id)) << catalogue_name(f.id);
    EXPECT_EQ(number(attr::geom_num_slices), 1u);
    // The three thresholds are held in hundredths of a percent, so a record value of 500 reads as
    // 5.0.
    EXPECT_FLOAT_EQ(real(attr::reduced_write_threshold_percent), pattern_le(NRV_IOCTL_GET_CHANNEL_INFO, 176, 4) / 100.0f);
    EXPECT_FLOAT_EQ(real(attr::reserve_warning_threshold_percent), pattern_le(NRV_IOCTL_GET_CHANNEL_INFO, 180, 4) / 100.0f);
    EXPECT_FLOAT_EQ(real(attr::readonly_threshold_percent), pattern_le(NRV_IOCTL_GET_CHANNEL_INFO, 184, 4) / 100.0f);
    // Block bytes times LEB count. Both factors are 64-bit here, so the product of a 32-bit and a
    // 16-bit field can't overflow, while in 32 bits it would.
    EXPECT_EQ(number(attr::physical_size_bytes),
              pattern_le(NRV_IOCTL_GET_CHANNEL_INFO, 64, 4) * pattern_le(NRV_IOCTL_GET_CHANNEL_INFO, 8, 2));
    // Compares just the lengths of the two texts, not their contents. The bound of 129 keeps the
    // count finite on a patterned text.
    EXPECT_EQ(text(attr::serial_number).size(), strnlen(text(attr::persistent_uid).c_str(), 129));
    // The requests that carry something: the channel, the beacon query, the alert setpoint queries.
    EXPECT_EQ(requests_[NRV_IOCTL_GET_CHANNEL_INFO][0], 0);
    // Reading the attribute sends the beacon query, so this line has to come before the check of
    // the stored request. The answer is the pattern byte at the same offset where the request
    // carried CTL_BEACON_QUERY.
    EXPECT_EQ(number(attr::beacon_state), pattern(NRV_IOCTL_BEACON, 0));
    EXPECT_EQ(requests_[NRV_IOCTL_BEACON][0], CTL_BEACON_QUERY);
}

TEST_F(CardGroups, ConversionsOfTheSensorAndSetpointRecords) {
    set(NRV_IOCTL_GET_SENSORS, 0, uint16_t{0xA000});
    set(NRV_IOCTL_GET_SENSORS, 4, uint16_t{0x8000});
    set(NRV_IOCTL_GET_SENSORS, 14, uint16_t{0});
    set(NRV_IOCTL_GET_SENSORS, 44, uint32_t{2});
    // A sensor reading holds its value in the upper 10 of 16 bits, hence the shift by 6. 0xA000
    // gives 640, and 640 * 503.975 / 1024 - 273.15 is about 41.8 degrees. The voltage scale is 3 V
    // over 1024 steps: 0x8000 gives 512 and so 1.5 V.
    EXPECT_FLOAT_EQ(real(attr::temp_internal_deg_c), (0xA000 >> 6) * 503.975f / 1024.0f - 273.15f);
    EXPECT_FLOAT_EQ(real(attr::vccint_avg_volts), (0x8000 >> 6) / 1024.0f * 3.0f);
    EXPECT_FALSE(available(attr::vccaux_peak_volts));  // a zero peak is no reading
    EXPECT_TRUE(available(attr::vccaux_min_volts));
    EXPECT_EQ(number(attr::thermal_throttle_reason), 2u);

    // The setpoint queries send their kind with both values all ones and the no-write flag.
    set(NRV_IOCTL_ALERT_SETPOINT, 20, uint16_t{0x9000});
    set(NRV_IOCTL_ALERT_SETPOINT, 22, uint16_t{0xB000});
    // 0xB000 >> 6 is 704, which converts to about 73.3 degrees, and the added half degree makes
    // about 73.8. The shutdown setpoint is this value, the high setpoint lies 5 degrees below at
    // about 68.8, and the internal warning is 0.9 times the high setpoint, about 61.9.
    const float high = (0xB000 >> 6) * 503.975f / 1024.0f - 273.15f + 0.5f;
    EXPECT_FLOAT_EQ(real(attr::temp_setpoint_shutdown_deg_c), high);
    EXPECT_FLOAT_EQ(real(attr::temp_setpoint_high_deg_c), high - 5);
    EXPECT_FLOAT_EQ(real(attr::temp_internal_warn_deg_c), (high - 5) * 0.9f);
    // A reference into requests_, not a copy: the next alert setpoint request overwrites what it
    // shows. The checks of the temperature query therefore stand before the power setpoint is
    // read.
    const std::vector<uint8_t>& query = requests_[NRV_IOCTL_ALERT_SETPOINT];
    EXPECT_EQ(query[0], 1);
    EXPECT_EQ(query[20] & query[21] & query[22] & query[23], 0xFF);
    EXPECT_EQ(query[24], 1);
    // Unlike temperatures and voltages, the power setpoint uses all 16 bits, in thousandths:
    // 0xB000 is 45056, so 45.056 W. It comes from a query of its own, with kind 16 in the first
    // byte.
    EXPECT_FLOAT_EQ(real(attr::power_setpoint_high_watts), 0xB000 / 1000.0f);
    EXPECT_EQ(requests_[NRV_IOCTL_ALERT_SETPOINT][0], 16);
    // The low setpoint is the value at offset 20 and the high one the value at 22. 0x9000 >> 6 is
    // 576, which gives 1.6875 V.
    EXPECT_FLOAT_EQ(real(attr::vccint_setpoint_low_volts), (0x9000 >> 6) / 1024.0f * 3.0f);
}

TEST_F(CardGroups, QuirkyMappingsOfStatesReasonsAndCodes) {
    // State 6 alone is not enough to tell the answer: it reads as 2 with log kind 0, as 4 with log
    // kind 2, and as 5 when the minimal flag is set as well. States 3 and 11 have no counterpart.
    // The numbers are not in the driver's order either: 9 becomes 7 and 10 becomes 6.
    struct Case {
        uint32_t driver_state;
        uint8_t minimal;
        uint32_t log_kind;
        int64_t qrn_state;  // -1: not stored
    } states[] = {{1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 0, -1}, {6, 0, 0, 2}, {7, 0, 0, 3}, {9, 0, 0, 7},
                  {10, 0, 0, 6}, {11, 0, 0, -1}, {6, 0, 2, 4}, {6, 1, 2, 5}};
    // The cache is cleared for each case, since the state cached by the case before would answer
    // otherwise. After the loop the card stays as the last case left it, in minimal mode with the
    // reason bits set, and the reason check below the loop reads that.
    for (const Case& c : states) {
        refetch();
        set(NRV_IOCTL_GET_CHANNEL_STATE, 4, c.driver_state);
        set(NRV_IOCTL_GET_CHANNEL_STATE, 24, c.log_kind);
        set(NRV_IOCTL_GET_CHANNEL_STATE, 32, c.minimal);
        set(NRV_IOCTL_GET_CHANNEL_STATE, 28, uint32_t{0x4000 | 0x2 | 0x1});
        set(NRV_IOCTL_GET_CHANNEL_STATE, 8, int32_t{-1});
        if (c.qrn_state < 0) {
            EXPECT_FALSE(available(attr::qrn_state)) << c.driver_state;
        } else {
            EXPECT_EQ(number(attr::qrn_state), static_cast<uint64_t>(c.qrn_state)) << c.driver_state;
        }
        // The progress field was set to -1, which must come out as no value instead of a huge or
        // negative percentage.
        EXPECT_FALSE(available(attr::client_progress_pct));
    }
    // Reason bits 0x2 and 0x4 change places; 0x4000 is dropped.
    EXPECT_EQ(number(attr::minimal_mode_reason), 0x5u);

    // Unknown throttling states and reasons read as 0, where an unknown card state is left out.
    // State 3 and reasons 9 and 11 become 0, while reason 10 arrives as 9, so the driver's 9 and
    // the library's 9 are different things.
    struct Throttle {
        uint32_t state, reason;
        uint64_t library_state, library_reason;
    } throttles[] = {{1, 1, 1, 1}, {2, 8, 2, 8}, {3, 9, 0, 0}, {0, 10, 0, 9}, {1, 11, 1, 0}};
    for (const Throttle& t : throttles) {
        refetch();
        set(NRV_IOCTL_GET_WRITE_THROTTLING, 0, t.state);
        set(NRV_IOCTL_GET_WRITE_THROTTLING, 4, t.reason);
        EXPECT_EQ(number(attr::write_throttling_state), t.library_state) << t.state;
        EXPECT_EQ(number(attr::write_throttling_reason), t.library_reason) << t.reason;
    }
    // Code 0x2C maps to 0, so 0 is a real maker here and can't double as the answer for an unknown
    // code. That is why 0x01 must leave the attribute unavailable.
    struct Maker {
        uint32_t code;
        int64_t mfr;
    } makers[] = {{0x2C, 0}, {0xEC, 1}, {0xAD, 2}, {0x98, 3}, {0x89, 4}, {0x45, 5}, {0x01, -1}};
    for (const Maker& m : makers) {
        refetch();
        set(NRV_IOCTL_GET_NAND_ID, 0, m.code);
        if (m.mfr < 0)
            EXPECT_FALSE(available(attr::nand_mfr));
        else
            EXPECT_EQ(number(attr::nand_mfr), static_cast<uint64_t>(m.mfr));
    }
}

TEST_F(CardGroups, FirmwareWordsAndTheBarrierVersions) {
    // The version word packs three numbers: the major one from bit 20 up, then two of 10 bits
    // each. 513 needs all 10 bits of the last field, so a field cut one bit short or read from the
    // wrong place shows in "2.7.513".
    const uint32_t word = 2u << 20 | 7u << 10 | 513u;
    set(NRV_IOCTL_GET_FIRMWARE_VERSION, 0, word);
    // The two top bits of the revision word are not part of the number. All three words mean
    // revision 17349, one below the barrier 17350, so the barrier attributes are present each
    // time. The release status becomes 1 as soon as one of those bits is set.
    for (uint32_t revision : {17349u, 17349u | 0x40000000u, 17349u | 0x80000000u}) {
        refetch();
        set(NRV_IOCTL_GET_FIRMWARE_VERSION, 4, revision);
        EXPECT_EQ(text(attr::fw_current_version), "2.7.513");
        EXPECT_EQ(number(attr::fw_current_release_status), revision > 0x3FFFFFFF ? 1u : 0u);
        EXPECT_EQ(text(attr::driver_barrier_version), "1.2.4.0");
        EXPECT_EQ(number(attr::fw_barrier_revision), 17350u);
        EXPECT_EQ(number(attr::fw_barrier_micro_ver), 2u);
    }
    refetch();
    set(NRV_IOCTL_GET_FIRMWARE_VERSION, 4, uint32_t{17350 | 0x80000000u});
    // Revision 17350 has reached the barrier, so there is none left to report. The top bit is set
    // on purpose: compared as a whole, the word would be far from 17350.
    EXPECT_FALSE(available(attr::fw_barrier_revision));
    EXPECT_EQ(text(attr::driver_barrier_version), "");  // emptied by the cache clear, not stored again
}

TEST_F(CardGroups, LebCountsRecordTheErrorOfAFailedGoodCount) {
    set(NRV_IOCTL_GET_GEOMETRY, 44, uint16_t{3});
    set(NRV_IOCTL_GET_GEOMETRY, 48, uint32_t{40});
    set(NRV_IOCTL_GET_GEOMETRY, 52, uint16_t{1});
    set(NRV_IOCTL_GET_GEOMETRY, 56, uint32_t{0});
    // Logs the first LEB and count of each range the library asks about. The handler holds this
    // and good_answer by reference, so changing good_answer later in the test changes the
    // following answers, and neither may be used after the body returns.
    std::vector<std::pair<uint16_t, uint32_t>> ranges;
    int good_answer = 0;
    device_->on(NRV_IOCTL_COUNT_GOOD_LEBS, [&](ScriptedDevice::Request& r) {
        uint8_t record[16];
        if (!r.read_record(record, sizeof(record))) return -14;
        uint16_t first;
        uint32_t count;
        memcpy(&first, record + 4, 2);
        memcpy(&count, record + 8, 4);
        // Logged before the forced answer is looked at, so refused ranges are recorded too.
        ranges.push_back({first, count});
        if (good_answer != 0) return good_answer;
        // An eighth of the range is bad, rounded down. For the 40 data LEBs that is 5, so 35 are
        // good, or 87.5 %. An empty range gives 0 without a special case.
        const uint32_t good = count - count / 8;
        memcpy(record + 12, &good, 4);
        return r.write_record(record, sizeof(record)) ? 0 : -14;
    });
    EXPECT_EQ(number(attr::good_data_leb_count), 35u);
    EXPECT_FLOAT_EQ(real(attr::good_data_leb_pct), 87.5f);
    EXPECT_EQ(number(attr::total_good_leb_count), 35u);
    EXPECT_FLOAT_EQ(real(attr::good_metadata_leb_pct), 100.0f);  // no metadata LEBs
    // Four attributes were read, yet there were two requests, data range first and then metadata:
    // one fetch fills the whole group. The empty metadata range is asked about as well.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], (std::pair<uint16_t, uint32_t>{3, 40}));
    EXPECT_EQ(ranges[1], (std::pair<uint16_t, uint32_t>{1, 0}));

    // The driver refuses a range: the group records that error and stores no count.
    refetch();
    good_answer = -22;
    hxl_error record{};
    // Two codes are involved. The caller of require_attribute learns that a required value is
    // missing, while the driver's refusal is kept as the status of group 5 and comes out through
    // report_group_status. The total is missing too, although the geometry it belongs with was
    // answered.
    EXPECT_EQ(card_->require_attribute(attr::good_data_leb_count, &record), HXL_ERR_MISSING_REQUIRED);
    EXPECT_FALSE(available(attr::total_data_leb_count));
    EXPECT_EQ(card_->report_group_status(5, &record), HXL_ERR_INVALID_INPUT);

    // A failed geometry of a card in minimal mode is error 8.
    refetch();
    // This failure stays in force for both fetches below. The same failed request gives a device
    // error on a running card and an invalid state once the minimal flag is set, so the channel
    // state decides which code the caller sees.
    answers_[NRV_IOCTL_GET_GEOMETRY] = -5;
    EXPECT_EQ(card_->fetch_group(5, nullptr), HXL_ERR_DEVICE_IO);
    refetch();
    set(NRV_IOCTL_GET_CHANNEL_STATE, 32, uint8_t{1});
    EXPECT_EQ(card_->fetch_group(5, &record), HXL_ERR_INVALID_STATE);
}

TEST_F(CardGroups, WriteRegulationGroupsAreTakenInTheDriversOrder) {
    // The record: total, power, thermal, lifespan.
    const uint32_t thousandths[4] = {1000, 2500, 0, 12000};
    // The record is four groups of 24 bytes: the average in thousandths of a percent at 0, the
    // seconds at 4, and two 64-bit counters at 8 and 16. Seconds and counters differ per group, so
    // the later checks show which group they were taken from.
    for (size_t g = 0; g < 4; ++g) {
        set(NRV_IOCTL_GET_WRITE_REGULATION, 24 * g, thousandths[g]);
        set(NRV_IOCTL_GET_WRITE_REGULATION, 24 * g + 4, static_cast<uint16_t>(60 + g));
        set(NRV_IOCTL_GET_WRITE_REGULATION, 24 * g + 8, uint64_t{100 + g});
        set(NRV_IOCTL_GET_WRITE_REGULATION, 24 * g + 16, uint64_t{200 + g});
    }
    EXPECT_FLOAT_EQ(real(attr::write_reg_total_avg_pct), 1.0f);
    EXPECT_FLOAT_EQ(real(attr::write_reg_power_avg_pct), 2.5f);
    EXPECT_FLOAT_EQ(real(attr::write_reg_thermal_avg_pct), 0.0f);
    EXPECT_FLOAT_EQ(real(attr::write_reg_lifespan_avg_pct), 12.0f);
    EXPECT_EQ(number(attr::write_reg_thermal_level), 0u);
    EXPECT_EQ(number(attr::write_reg_lifespan_level), 1u);
    // The shared figures come from the first group, the total: 60 seconds, 100 and 200. Had
    // another group been used, the numbers would be higher by its index.
    EXPECT_EQ(number(attr::write_reg_avg_seconds), 60u);
    EXPECT_EQ(number(attr::write_reg_update_accumulator), 100u);
    EXPECT_EQ(number(attr::write_reg_update_count), 200u);
    EXPECT_EQ(number(attr::current_info), 1u);  // the power average is above 0
}

TEST_F(CardGroups, LocationAndPciAddressTexts) {
    // There are two ways to have no location. Codes 0, 7 and 16 make the function return false,
    // while codes outside the range, 17 and -3, return true with an empty text. Code 14 is present
    // as "Unknown" and shows no port number.
    struct Case {
        int32_t code;
        uint16_t port;
        const char* text;  // null: not present
    } cases[] = {{4, 5, "1 Upper"}, {4, 2, "2 Lower"}, {2, 1, "1 Lower"}, {3, 0, "0 Upper"}, {14, 7, "Unknown"},
                 {12, 3, "3 Center"}, {7, 1, nullptr}, {0, 0, nullptr}, {16, 0, nullptr}, {17, 4, ""}, {-3, 1, ""}};
    for (const Case& c : cases) {
        // Starts as "x" so that an empty result has to be written by the function; a buffer left
        // untouched would not pass for it.
        char text[50] = "x";
        EXPECT_EQ(location_text(c.code, c.port, text, sizeof(text)), c.text != nullptr) << c.code;
        if (c.text != nullptr) EXPECT_STREQ(text, c.text) << c.code;
    }
    char pci[32];
    // Bus and device are written as two hex digits and the function as one, so bus 11 becomes
    // "0b".
    pci_address_text(11, 0, 1, pci, sizeof(pci));
    EXPECT_STREQ(pci, "0b:00.1");
    set(NRV_IOCTL_GET_BOARD_INFO, 568, int32_t{7});
    set(NRV_IOCTL_GET_BOARD_INFO, 572, int32_t{-4});
    // Location code 7 has no text, so the attribute is left out, but a negative port is stored as
    // 0 and not dropped.
    EXPECT_FALSE(available(attr::location_in_adapter));
    EXPECT_EQ(number(attr::port_in_adapter), 0u);
    set(NRV_IOCTL_GET_PCI_LOCATION, 0, uint32_t{0x00020111});  // bus 0x11, device 1, function 2, no slot
    EXPECT_EQ(text(attr::pci_addr), "11:01.2");
    EXPECT_FALSE(available(attr::pci_slot_num));
}

TEST_F(CardGroups, SelectedLebGroupsReadTheTableOnceAndTheEntryPerSelection) {
    set(NRV_IOCTL_GET_CHANNEL_INFO, 8, uint16_t{4});
    int tables = 0;
    // The table has a variable length, a 16-byte header and 4 bytes per LEB, so it is written to
    // the caller's address directly and not as a fixed-size record. The caller gives the number of
    // entries at offset 4. LEB n gets the count 1000 + n, which makes each result show which entry
    // was picked.
    device_->on(NRV_IOCTL_GET_ERASE_COUNTS, [&](ScriptedDevice::Request& r) {
        uint8_t header[16];
        if (!r.read_record(header, sizeof(header))) return -14;
        uint32_t n;
        memcpy(&n, header + 4, 4);
        std::vector<uint8_t> table(16 + 4 * size_t{n});
        memcpy(table.data(), header, 16);
        for (uint32_t leb = 0; leb < n; ++leb) {
            const uint32_t count = 1000 + leb;
            memcpy(table.data() + 16 + 4 * leb, &count, 4);
        }
        ++tables;
        return r.write_user(r.out_address(), table.data(), table.size()) ? 0 : -14;
    });
    uint32_t retired_leb = 0;
    // Marks LEB 2 alone as retired and remembers which LEB was asked about, so the test can tell a
    // new request from a cached answer.
    device_->on(NRV_IOCTL_GET_LEB_MAP_ENTRY, [&](ScriptedDevice::Request& r) {
        uint8_t record[112];
        if (!r.read_record(record, sizeof(record))) return -14;
        uint16_t leb;
        memcpy(&leb, record + 4, 2);
        retired_leb = leb;
        const uint32_t flag = leb == 2 ? 1 : 0;
        memcpy(record + 12, &flag, 4);
        return r.write_record(record, sizeof(record)) ? 0 : -14;
    });
    EXPECT_EQ(number(attr::selected_leb_erase_count), 1000u);
    EXPECT_EQ(number(attr::selected_leb_lwl_retired), 0u);
    ASSERT_EQ(hxl_set_selected_leb(handle_, 2, nullptr), HXL_SUCCESS);
    // Taken from the table that is already cached: the selection changed, yet the count of table
    // reads stays at 1.
    EXPECT_EQ(number(attr::selected_leb_erase_count), 1002u);
    // The retired flag keeps the LEB of its first read until the cache is cleared.
    EXPECT_EQ(number(attr::selected_leb_lwl_retired), 0u);
    EXPECT_EQ(retired_leb, 0u);
    EXPECT_EQ(tables, 1);
    // The card has LEBs 0 to 3. Setting the selection to 4 succeeds, because the number is checked
    // against the LEB count only when the group is fetched.
    ASSERT_EQ(hxl_set_selected_leb(handle_, 4, nullptr), HXL_SUCCESS);
    hxl_error record{};
    EXPECT_EQ(card_->fetch_group(12, &record), HXL_ERR_INVALID_LEB);
    EXPECT_STREQ(record.message, "Selected LEB is invalid / out of range.");
    refetch();
    ASSERT_EQ(hxl_set_selected_leb(handle_, 3, nullptr), HXL_SUCCESS);
    EXPECT_EQ(number(attr::selected_leb_erase_count), 1003u);
    EXPECT_EQ(tables, 2);  // the table goes with the cache
    ASSERT_EQ(hxl_set_selected_leb(handle_, 2, nullptr), HXL_SUCCESS);
    refetch();
    // The flag now belongs to LEB 2 because the cache was cleared after the selection changed.
    // Without that clear it would still be the answer for the LEB read before.
    EXPECT_EQ(number(attr::selected_leb_lwl_retired), 1u);
    EXPECT_EQ(retired_leb, 2u);
}

TEST_F(CardGroups, AlarmsNamesPathsAndTheSmallRecords) {
    // The alarm value: a temperature for kinds 1 and 8, a voltage for 2 and 4, the voltage winning.
    struct Alarm {
        uint32_t kinds;
        bool volts;
    } alarms[] = {{1, false}, {8, false}, {2, true}, {4, true}, {9 | 4, true}};
    // The same reading is converted in two ways. 0x9040 >> 6 is 577, which is about 1.69 V or
    // about 10.8 degrees. The last case has temperature and voltage kinds set together and must
    // give the voltage.
    for (const Alarm& a : alarms) {
        refetch();
        set(NRV_IOCTL_ALERT_SETPOINT, 0, a.kinds);
        set(NRV_IOCTL_ALERT_SETPOINT, 16, uint16_t{0x9040});
        const float expected = a.volts ? (0x9040 >> 6) / 1024.0f * 3.0f : (0x9040 >> 6) * 503.975f / 1024.0f - 273.15f;
        EXPECT_FLOAT_EQ(real(attr::current_sysmon_alert_value), expected) << a.kinds;
    }
    refetch();
    set(NRV_IOCTL_ALERT_SETPOINT, 0, uint32_t{0});
    EXPECT_FALSE(available(attr::current_sysmon_alert_value));

    set(NRV_IOCTL_GET_BOARD_INFO, 4, std::array<char, 5>{'v', 'r', 'c', '0', 0});
    set(NRV_IOCTL_GET_BOARD_INFO, 296, uint8_t{0});
    EXPECT_EQ(text(attr::device_name), "vrc0");
    EXPECT_FALSE(available(attr::device_label));  // an empty text is not stored
    // Both paths are made from the device name in the board record: the first in the Windows
    // device form, the second as the node under /dev.
    EXPECT_EQ(text(attr::device_path), "\\\\.\\vrc0");
    EXPECT_EQ(text(attr::ctrl_dev_path), "/dev/vrc0");

    set(NRV_IOCTL_GET_PCIE_ERRORS, 16, uint32_t{0x9});
    EXPECT_EQ(number(attr::has_pcie_errors), 1u);
    EXPECT_EQ(number(attr::has_pcie_correctable_errors), 1u);
    EXPECT_EQ(number(attr::has_pcie_nonfatal_errors), 0u);
    EXPECT_EQ(number(attr::has_pcie_unrecognized_reqs), 1u);
    set(NRV_IOCTL_GET_NV_DATA_FLAGS, 0, uint16_t{0x0200});
    EXPECT_EQ(number(attr::endurance_meter_reset), 0u);
    EXPECT_EQ(number(attr::nv_data_scan_skipped), 1u);
    set(NRV_IOCTL_GET_LIFETIME_INFO, 0, uint8_t{0});
    // The sense is reversed against the record: the byte was set to 0 and the attribute reads 1.
    EXPECT_EQ(number(attr::lifetime_ext_enabled), 1u);
    EXPECT_EQ(text(attr::driver_version_detail), NRV_DRIVER_VERSION_TEXT);
    // A failed request is the group's code, and leaves its values alone.
    answers_[NRV_IOCTL_GET_PCI_LOCATION] = -13;
    hxl_error record{};
    EXPECT_EQ(card_->fetch_group(30, &record), HXL_ERR_PERMISSION_DENIED);
    EXPECT_FALSE(available(attr::pci_bus));
}

TEST_F(CardGroups, FormatSizesAndTheEnduranceLeft) {
    set(NRV_IOCTL_GET_FORMAT_INFO, 0, uint16_t{0});
    set(NRV_IOCTL_GET_FORMAT_INFO, 2, uint8_t{7});
    set(NRV_IOCTL_GET_FORMAT_INFO, 24, uint32_t{4096});
    set(NRV_IOCTL_GET_FORMAT_INFO, 32, uint64_t{1000000});
    EXPECT_FALSE(available(attr::format_version));
    EXPECT_FALSE(available(attr::format_uuid));
    EXPECT_EQ(number(attr::size_bytes), 4096000000u);
    // Works out to 12: the size in bytes times 12.701, divided by 4096000000, with the fraction
    // cut off.
    EXPECT_EQ(number(attr::prealloc_ram_required_mb), static_cast<uint64_t>(4096000000.0 * 12.701) / 4096000000u);
    EXPECT_EQ(number(attr::eb_index_type), 0u);  // 7 is no index type
    refetch();
    set(NRV_IOCTL_GET_FORMAT_INFO, 32, uint64_t{0});
    // With no sectors there is no size to report, but the sector size of the same record is still
    // stored.
    EXPECT_FALSE(available(attr::size_bytes));
    EXPECT_EQ(number(attr::sector_size_bytes), 4096u);

    // Puts the rating into the cache by hand and records group 26 as fetched, so that the
    // manufacturing data, which this fixture doesn't serve, is not requested. It has to follow the
    // refetch() above. 500 GB written of 2 TB rated is a quarter, which leaves 75 %.
    card_->cache_put_u32(attr::rated_endurance_tbytes, 2);
    card_->record_group_status(26, HXL_SUCCESS, nullptr);
    set(NRV_IOCTL_GET_USAGE_STATS, 0, uint64_t{500000000000});
    EXPECT_FLOAT_EQ(real(attr::rated_writes_remaining_percent), 75.0f);
}

// ---- Manufacturing data ------------------------------------------------------------------------------

struct MidImage {
    std::vector<uint8_t> bytes;
    // Appends one group: format byte, id, 16-bit length, the fields, and a CRC, low bytes first.
    // The length counts the fields and the 2 CRC bytes but not the 4 bytes in front, and the CRC
    // covers the fields alone. One field with the text "AB" is a body of 4 bytes, a length of 6
    // and 10 bytes in all. A field value may have at most 255 bytes, as its size is a single byte.
    void group(uint8_t id, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& fields) {
        std::vector<uint8_t> body;
        for (const auto& [field, value] : fields) {
            body.push_back(field);
            body.push_back(static_cast<uint8_t>(value.size()));
            body.insert(body.end(), value.begin(), value.end());
        }
        const uint16_t length = static_cast<uint16_t>(body.size() + 2);
        const uint16_t crc = crc16_ccitt(body.data(), static_cast<uint16_t>(body.size()));
        bytes.insert(bytes.end(), {MID_GROUP_FORMAT, id, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes.push_back(static_cast<uint8_t>(crc));
        bytes.push_back(static_cast<uint8_t>(crc >> 8));
    }
};
// Leaves out the terminating zero; the field's size byte gives the length.
std::vector<uint8_t> str(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// Adds the manufacturing data to the patterned card. The library reads a list of descriptors, then
// an image by descriptor, and descriptors_ records which images it asked for and in what order.
class MidGroups : public CardGroups {
protected:
    void serve(const MidImage& first, const MidImage& second) {
        device_->on(NRV_IOCTL_GET_MID_DESCRIPTORS, [](ScriptedDevice::Request& r) {
            uint8_t record[128];
            // The 128 bytes are eight descriptors of 16 bytes, each filled with its own number.
            // The first byte of an image request then tells which descriptor the library copied
            // into it.
            for (int i = 0; i < 128; ++i) record[i] = static_cast<uint8_t>(i / 16);  // descriptor number
            return r.write_record(record, sizeof(record)) ? 0 : -14;
        });
        // Both images are captured by value, so a test may go on changing its own copy, or pass a
        // temporary, after the call. Calling serve() again puts new images in place.
        device_->on(NRV_IOCTL_MID_IMAGE, [this, first, second](ScriptedDevice::Request& r) {
            std::vector<uint8_t> record(1056);
            if (!r.read_record(record.data(), record.size())) return -14;
            descriptors_.push_back(record[0]);
            // Descriptor 3 gets the first image and every other one the second. The image follows
            // a 32-byte head in the 1056-byte record, so its groups may take up to 1024 bytes; the
            // rest is filled with 0xFF.
            const MidImage& image = record[0] == 3 ? first : second;
            std::fill(record.begin() + 32, record.end(), 0xFF);
            std::copy(image.bytes.begin(), image.bytes.end(), record.begin() + 32);
            return r.write_record(record.data(), record.size()) ? 0 : -14;
        });
    }
    std::vector<uint8_t> descriptors_;
};

TEST_F(MidGroups, ProductBoardAndControllerFieldsFillTheirAttributes) {
    MidImage image;
    image.group(1, {{1, str("Quarneta 3200")}, {4, str("AB-123_X")}, {8, str("674")}, {10, str("NRV-77")}});
    image.group(2, {{1, str("SERIAL-FROM-MID")}, {3, {16, 0}}, {6, {0xD0, 0x07}}, {7, {1}}, {8, {2}}, {9, {1}}});
    image.group(3, {{1, {0xE8, 0x03, 0, 0}}, {4, {1}}, {11, {5, 0}}, {15, {0x0B}}, {24, {3}}});
    serve(image, MidImage{});
    EXPECT_EQ(text(attr::product_name), "Quarneta 3200");
    EXPECT_EQ(text(attr::part_number_pa), "AB-123_X");
    // The legacy form drops the dash and ends before the underscore, so "AB-123_X" becomes
    // "AB123".
    EXPECT_EQ(text(attr::part_number_legacy), "AB123");
    EXPECT_EQ(number(attr::oem), 7u);
    EXPECT_EQ(text(attr::nrv_serial_number), "NRV-77");
    // The board field holds 16 and the attribute is one less. The next test stores 0 there, which
    // leaves the attribute unavailable.
    EXPECT_EQ(number(attr::board_kind), 15u);
    // Multi-byte fields are low byte first: D0 07 is 0x07D0, or 2000. The shipped capacity E8 03
    // 00 00 is likewise 1000, counted in millions of bytes.
    EXPECT_EQ(number(attr::required_pcie_bandwidth_mbps), 2000u);
    EXPECT_EQ(number(attr::powercut_holdup_type), 2u);
    EXPECT_EQ(number(attr::external_power_requirement), 2u);
    EXPECT_EQ(number(attr::has_adapter), 1u);
    EXPECT_EQ(number(attr::shipped_capacity_bytes), 1000u * 1000000u);
    EXPECT_EQ(number(attr::dual_plane_enabled), 1u);
    EXPECT_EQ(number(attr::leb_range_base), 5u);
    EXPECT_EQ(number(attr::nand_module_mask), 0x0Bu);
    // Counted from the mask: 0x0B has bits 0, 1 and 3 set, so three modules.
    EXPECT_EQ(number(attr::nand_module_count), 3u);
    EXPECT_EQ(number(attr::virtual_controller_configured_count), 3u);
    EXPECT_FALSE(available(attr::lifetime_ext_days));
    // The serial number is the board information's, never the manufacturing data's.
    const std::string serial = text(attr::serial_number);
    EXPECT_NE(serial, "SERIAL-FROM-MID");
    // The first image held a controller group, so the second image was not asked for.
    EXPECT_EQ(descriptors_, std::vector<uint8_t>({3}));
    // With a wide link the card is rated against the board's 2000 MB/s.
    set(NRV_IOCTL_GET_PCIE_LINK, 28, uint32_t{2});
    set(NRV_IOCTL_GET_PCIE_LINK, 32, uint8_t{4});
    EXPECT_FLOAT_EQ(real(attr::pcie_bandwidth_mbps), 2000.0f);
    EXPECT_EQ(number(attr::pcie_bandwidth_compatibility), 2u);
}

TEST_F(MidGroups, ALaterBoardPartNumberIsCutToTheFirstCapacityAndBadGroupsEndTheWalk) {
    MidImage image;
    image.group(1, {{4, str("AB-123_X")}, {8, str("5")}, {8, str("2")}});
    image.group(2, {{5, str("LONGER-PART")}, {3, {0, 0}}, {7, {3}}});
    // Copied before the controller group is added, so that the second half of the test can add its
    // own damaged one behind the same product and board groups.
    MidImage broken = image;
    image.group(3, {{2, {0, 2}}});
    serve(image, MidImage{});
    // The entry keeps the capacity of its first store, "AB123" and its end: the board's text is cut.
    EXPECT_EQ(text(attr::part_number_legacy), "LONGE");
    EXPECT_FALSE(available(attr::oem) && number(attr::oem) == 2);  // an unknown number stops field 8
    EXPECT_FALSE(available(attr::board_kind));
    EXPECT_FALSE(available(attr::powercut_holdup_type));
    EXPECT_EQ(number(attr::dual_plane_enabled), 0u);  // filled in after the controller group

    // A controller group with a bad CRC: the walk ends there, the controller-only read follows.
    broken.group(3, {{2, {0, 2}}});
    // The last byte of the image is the high byte of the controller group's CRC. Inverting it is
    // certain to change the checksum while the length and the fields stay readable.
    broken.bytes[broken.bytes.size() - 1] ^= 0xFF;
    MidImage second;
    second.group(3, {{2, {0, 2}}});
    serve(broken, second);
    refetch();
    descriptors_.clear();
    EXPECT_EQ(number(attr::shipped_sector_size_bytes), 512u);
    // Descriptor 3 first, then 1 for the controller data that the damaged group failed to give.
    // The sector size of 512 comes from that second image.
    EXPECT_EQ(descriptors_, std::vector<uint8_t>({3, 1}));
}

TEST_F(MidGroups, WithoutAControllerGroupTheGroupSucceedsEmpty) {
    MidImage image;
    image.group(1, {{1, str("Only product")}});
    serve(image, MidImage{});
    EXPECT_EQ(card_->fetch_group(26, nullptr), HXL_SUCCESS);
    EXPECT_EQ(text(attr::product_name), "Only product");
    EXPECT_FALSE(available(attr::nand_module_mask));
    // No board bandwidth: a link is rated against 1000 MB/s.
    set(NRV_IOCTL_GET_PCIE_LINK, 28, uint32_t{2});
    set(NRV_IOCTL_GET_PCIE_LINK, 32, uint8_t{2});
    // Two lanes at 500 MB/s make exactly 1000, so meeting the requirement exactly counts as fully
    // compatible.
    EXPECT_EQ(number(attr::pcie_bandwidth_compatibility), 2u);
}

// ---- Derived groups ----------------------------------------------------------------------------------

TEST_F(CardGroups, PcieLinkRatings) {
    // Speed code 2 is worth 500 MB/s per lane and code 1 half of that. The unknown code 9 is rated
    // like code 1, but its speed is not stored. Compatibility is 2 when the bandwidth reaches the
    // required figure and 1 below it, so 250 against 300 gives 1.
    struct Case {
        uint32_t required;  // 0: no board record
        uint32_t speed_code;
        uint8_t lanes;
        float available;
        uint64_t compatibility;
        bool speed_known;
    } cases[] = {{2000, 2, 4, 2000.0f, 2, true}, {2000, 2, 2, 1000.0f, 1, true}, {2000, 2, 1, 500.0f, 1, true},
                 {2000, 1, 1, 250.0f, 1, true},  {2000, 9, 1, 250.0f, 1, false}, {300, 1, 1, 250.0f, 1, true}};
    for (const Case& c : cases) {
        refetch();
        // Stands in for the board record and must follow the refetch(), which would wipe it.
        // Recording group 26 as done keeps the card from fetching it and missing the seeded value.
        card_->cache_put_u32(attr::required_pcie_bandwidth_mbps, c.required);
        card_->record_group_status(26, HXL_SUCCESS, nullptr);
        set(NRV_IOCTL_GET_PCIE_LINK, 28, c.speed_code);
        set(NRV_IOCTL_GET_PCIE_LINK, 32, c.lanes);
        set(NRV_IOCTL_GET_PCIE_LINK, 36, uint32_t{25000});
        EXPECT_FLOAT_EQ(real(attr::pcie_bandwidth_mbps), c.available) << c.lanes;
        EXPECT_EQ(number(attr::pcie_bandwidth_compatibility), c.compatibility) << c.lanes;
        EXPECT_EQ(available(attr::pcie_link_speed_gtps), c.speed_known);
        EXPECT_FLOAT_EQ(real(attr::pcie_slot_power_watts), 25.0f);
    }
}

TEST_F(CardGroups, StatusBitSets) {
    set(NRV_IOCTL_ALERT_SETPOINT, 0, uint32_t{8});  // over-temperature only
    set(NRV_IOCTL_GET_PCIE_ERRORS, 16, uint32_t{0x2});
    set(NRV_IOCTL_GET_WRITE_THROTTLING, 0, uint32_t{2});
    set(NRV_IOCTL_GET_PCIE_LINK, 28, uint32_t{3});
    set(NRV_IOCTL_GET_PCIE_LINK, 32, uint8_t{16});
    // Three conditions, the alarm, the PCIe error and the write throttling, each add a bit, 0x228
    // together. The link was set to 16 lanes so that it adds none.
    EXPECT_EQ(number(attr::current_errors), 0x20u | 0x8u | 0x200u);

    // A reserve of exactly 0 % warns unless writes are throttled for reason 5.
    refetch();
    // Seeds the reserve status and marks group 19 as fetched, so the warnings use this value
    // without the reserve being worked out from the records. The same seed is repeated after the
    // next clear, and the throttling reason is what decides about bit 0x1000.
    card_->cache_put_u64(attr::reserve_status, 2);
    card_->record_group_status(19, HXL_SUCCESS, nullptr);
    set(NRV_IOCTL_GET_WRITE_THROTTLING, 4, uint32_t{5});
    EXPECT_EQ(number(attr::current_warnings) & 0x1000, 0u);
    refetch();
    card_->cache_put_u64(attr::reserve_status, 2);
    card_->record_group_status(19, HXL_SUCCESS, nullptr);
    set(NRV_IOCTL_GET_WRITE_THROTTLING, 4, uint32_t{4});
    set(NRV_IOCTL_ALERT_SETPOINT, 0, uint32_t{0x10});
    const uint64_t warnings = number(attr::current_warnings);
    EXPECT_EQ(warnings & 0x1000, 0x1000u);
    EXPECT_EQ(warnings & 0x200, 0x200u);  // the power alarm of its own query
}

TEST_F(CardGroups, ReserveAccountingAndItsZeroDivisors) {
    // A formatted card: 1000 sectors of 512 bytes, index type 1.
    set(NRV_IOCTL_GET_FORMAT_INFO, 0, uint16_t{5});
    set(NRV_IOCTL_GET_FORMAT_INFO, 2, uint8_t{1});
    set(NRV_IOCTL_GET_FORMAT_INFO, 24, uint32_t{512});
    set(NRV_IOCTL_GET_FORMAT_INFO, 32, uint64_t{1000});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 8, uint16_t{100});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 64, uint32_t{1 << 20});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 112, uint32_t{64});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 160, uint32_t{4096});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 176, uint32_t{500});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 180, uint32_t{2000});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 184, uint32_t{100});
    set(NRV_IOCTL_GET_CHANNEL_INFO, 188, uint32_t{300});
    set(NRV_IOCTL_GET_RESERVE_STATUS, 0, uint64_t{200000});
    set(NRV_IOCTL_GET_RESERVE_STATUS, 8, uint8_t{1});
    set(NRV_IOCTL_GET_RESERVE_STATUS, 10, uint8_t{97});
    // P = 576; E = 2^20 - 576 * 18 - 4096 * 6 = 1013632; V = 1759 - 3 = 1756.
    const uint64_t v = 1756;
    EXPECT_EQ(number(attr::packets_max_physical), 100 * v);
    // 100 LEBs of 1756 packets are 175600. The manufacturer's reserve of 300 hundredths leaves 97
    // % of that, 170332, and two LEBs' worth, 3512, comes off: 166820.
    EXPECT_EQ(number(attr::packets_mfr_required), 100 * v * 9700 / 10000 - 2 * v);
    // The 1000 data sectors plus 8 bytes of index for each, rounded up to whole 512-byte sectors:
    // 8000 bytes need 16, so 1016. With 5 % and 1 % added and the fraction cut, the two thresholds
    // are 1066 and 1026.
    const uint64_t x = 1000 + (8 * 1000 + 511) / 512;
    EXPECT_EQ(number(attr::packets_write_reduced_threshold), x * 10500 / 10000);
    EXPECT_EQ(number(attr::packets_read_only_threshold), x * 10100 / 10000);
    EXPECT_EQ(number(attr::packets_available), 200000u);
    EXPECT_FLOAT_EQ(real(attr::reserve_space_pct), 100.0f);  // clamped
    EXPECT_EQ(number(attr::reserve_status), 0u);
    EXPECT_FLOAT_EQ(real(attr::active_media_pct), 97.0f);

    // Below the manufacturer's reserve the percentage is the share of the way down to it.
    refetch();
    set(NRV_IOCTL_GET_RESERVE_STATUS, 0, uint64_t{150000});
    const uint64_t reduced = x * 10500 / 10000, required = 100 * v * 9700 / 10000 - 2 * v;
    // The share of the way from the reduced-write threshold, 0 %, up to the manufacturer's figure,
    // 100 %: 148934 of 165754, about 89.85 %. The difference is cast to signed before it becomes a
    // float, so a count below the threshold would give a negative share and not a huge one.
    const float pct = static_cast<float>(static_cast<int64_t>(150000 - reduced)) / static_cast<float>(required - reduced) * 100.0f;
    EXPECT_FLOAT_EQ(real(attr::reserve_space_pct), pct);
    EXPECT_EQ(number(attr::reserve_status), 0u);  // 20 % warning threshold, below the percentage

    // Divisors of 0 refuse the figures instead of dividing by them.
    for (auto zero : {std::pair<size_t, uint32_t>{160, 0}, {112, 0}}) {
        refetch();
        set(NRV_IOCTL_GET_CHANNEL_INFO, zero.first, zero.second);
        // Overrides last from one round to the next, so this round has to put the chunk size of
        // 4096 back. Otherwise the zero left by the first round would still be the divisor that
        // fails.
        if (zero.first == 112) {
            set(NRV_IOCTL_GET_FORMAT_INFO, 24, uint32_t{0});
            set(NRV_IOCTL_GET_CHANNEL_INFO, 128, uint32_t{0});
            set(NRV_IOCTL_GET_CHANNEL_INFO, 160, uint32_t{4096});
        }
        hxl_error record{};
        EXPECT_EQ(card_->fetch_group(19, &record), HXL_ERR_INVALID_STATE) << zero.first;
        EXPECT_FALSE(available(attr::packets_max_physical));
        EXPECT_FALSE(available(attr::reserve_status));
    }
    // A missing source is the group's code.
    refetch();
    answers_[NRV_IOCTL_GET_FORMAT_INFO] = -19;
    hxl_error record{};
    // The driver's own code for the format request is not passed on; group 19 reports that a value
    // it needs is missing.
    EXPECT_EQ(card_->fetch_group(19, &record), HXL_ERR_MISSING_REQUIRED);
    EXPECT_FALSE(available(attr::reserve_space_pct));
}

class LebMap : public CardGroups {
protected:
    // Sets the size of the map and scripts its entries. LEB 2 is refused, and the others get their
    // own number as status, so one map shows the different line forms. The 24 mask words start at
    // offset 16 and fill the 112-byte record to its end, two words per bank, one for each plane.
    void geometry(uint32_t lebs, uint32_t banks, uint32_t planes, uint32_t pads) {
        set(NRV_IOCTL_GET_CHANNEL_INFO, 8, static_cast<uint16_t>(lebs));
        set(NRV_IOCTL_GET_CHANNEL_INFO, 24, banks);
        set(NRV_IOCTL_GET_CHANNEL_INFO, 12, planes);
        set(NRV_IOCTL_GET_CHANNEL_INFO, 36, pads);
        device_->on(NRV_IOCTL_GET_LEB_MAP_ENTRY, [](ScriptedDevice::Request& r) {
            uint8_t record[112];
            if (!r.read_record(record, sizeof(record))) return -14;
            uint16_t leb;
            memcpy(&leb, record + 4, 2);
            if (leb == 2) return -5;
            const uint32_t status = leb;
            memcpy(record + 8, &status, 4);
            for (uint32_t w = 0; w < 24; ++w) {
                const uint32_t mask = w % 2 == 0 ? 0x1u : 0x2u;  // pad 0 in plane 0, pad 1 in plane 1
                memcpy(record + 16 + 4 * w, &mask, 4);
            }
            return r.write_record(record, sizeof(record)) ? 0 : -14;
        });
    }
    // Splits the map into lines without their newlines. Text after the last newline is dropped, so
    // a last line that isn't ended would show up as a missing line.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        const std::string all = text(attr::leb_mapping);
        size_t from = 0;
        for (size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', from)) {
            out.push_back(all.substr(from, nl - from));
            from = nl + 1;
        }
        return out;
    }
};

TEST_F(LebMap, TheTextHasAHeaderAndALinePerLeb) {
    geometry(5, 1, 2, 2);
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 5u + 5u);
    EXPECT_EQ(l[0], "    Bank |  0  0  0  0");
    EXPECT_EQ(l[1], "   Plane |  0  0  1  1");
    EXPECT_EQ(l[2], "     Pad |  0  1  0  1");
    EXPECT_EQ(l[3], "    Chip |  0  1  2  3");
    EXPECT_EQ(l[4], "----------------------");
    EXPECT_EQ(l[0].size(), 8u + 2u + 4u * 3u);
    // Columns run through the pads of plane 0 and then those of plane 1. Plane 0 has pad 0 marked
    // and plane 1 has pad 1, which gives 1 0 0 1. Status 0 leaves the mark blank, 1 shows a star
    // and 3 a question mark.
    EXPECT_EQ(l[5], "     0   |  1  0  0  1");
    EXPECT_EQ(l[6], "     1 * |  1  0  0  1");
    EXPECT_EQ(l[7].substr(0, 20), "     2 unavailable (");
    EXPECT_EQ(l[8].substr(0, 9), "     3 ? ");
    // The text is built again at every request: no status is recorded.
    EXPECT_FALSE(card_->group_recorded(21));
}

TEST_F(LebMap, CellsPastTheRecordsMaskWordsAreUnknown) {
    geometry(1, 13, 2, 1);  // banks 12 and up would need words 24 and 25
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 6u);
    const std::string& line = l[5];
    EXPECT_EQ(line.substr(0, 9), "     0   ");
    // Each cell is 3 characters wide, so the last six are the two planes of bank 12. The six
    // before them belong to bank 11, whose words 22 and 23 are the last in the record: pad 0 is
    // marked in the first and not in the second.
    EXPECT_EQ(line.substr(line.size() - 6), "  ?  ?");
    EXPECT_EQ(line.substr(line.size() - 12, 6), "  1  0");
}

}  // namespace
