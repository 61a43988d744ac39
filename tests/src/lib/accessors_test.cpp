// The accessor family's gates, shape by shape: which object kinds each pair serves (a handle it does not
// serve is refused before anything is fetched into it), the lock on internal attributes, the setters'
// gate, and the values read back in their own width.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "attribute_map.h"
#include "catalogue.h"
#include "lib_probe_handle.h"
#include "qrn_handle.h"
#include "scripted_card.h"

using namespace hxl;

namespace {

// A fetch that stores a value for every attribute the probe maps to the group, then records success.
int64_t fill_group(ProbeHandle& probe, uint16_t group, hxl_error* error) {
    // A group's values are found by asking the probe where each id belongs, so one script can
    // answer for whichever group is requested.
    for (uint32_t id = 1; id < HXL_ATTRIBUTE_COUNT; ++id) {
        uint16_t mapped = 0;
        // The group is compared only when the lookup answered 0. An id with no mapping is skipped
        // before mapped is looked at.
        if (probe.attribute_group(id, &mapped, nullptr) != 0 || mapped != group) continue;
        // The stored number shows which put was used: 8, 16, 32 and 64 for the integer widths. A
        // u32 attribute filled here must later read back as 32.
        switch (attribute_type(id)) {
        case type_u8: probe.cache_put_u8(id, 8); break;
        case type_u16: probe.cache_put_u16(id, 16); break;
        case type_u32: probe.cache_put_u32(id, 32); break;
        case type_u64: probe.cache_put_u64(id, 64); break;
        case type_timestamp: probe.cache_put_timestamp(id, 3); break;
        case type_float: probe.cache_put_float(id, 6.5f); break;
        case type_text: probe.cache_put_string(id, "text", 16); break;
        default: break;
        }
    }
    // The status goes in after the values, and its result becomes the script's own answer. Once it
    // is recorded, a has followed by a get costs one fetch in total.
    return probe.record_group_status(group, HXL_SUCCESS, error);
}

// One has/get pair, with the kinds it accepts. Every other kind the test tries must be refused.
struct ShapeCase {
    const char* shape;
    uint32_t id;
    std::set<uint32_t> served;
    std::function<bool(hxl_handle*, hxl_error*)> has;
    // Getters return different types, so each case wraps its getter in a lambda that drops the
    // value. That gives them all one signature to store here.
    std::function<void(hxl_handle*, hxl_error*)> get;  // the getter, its answer checked through the record
};

// The attribute maps are shared between tests, and some tests free them. SetUp therefore ensures
// all three before each test, and a test that leaves a map freed does not spoil the next one.
class Accessors : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensure_qrn_attribute_maps());
        ASSERT_TRUE(ensure_vsu_attribute_maps());
        ASSERT_TRUE(ensure_disk_attribute_maps());
    }
};

// Each pair meets each kind on a fresh probe, has first and get second. The error code shows who
// was refused, and the fetch count shows that the refusal came before any fetch.
TEST_F(Accessors, EachShapeServesItsKindsAndFetchesIntoNoOther) {
    const std::vector<ShapeCase> cases = {
        {"A", 240, {3, 9}, hxl_has_pci_bus, [](hxl_handle* h, hxl_error* e) { hxl_pci_bus(h, e); }},
        {"B", 266, {0, 2, 3, 9}, hxl_has_product_name, [](hxl_handle* h, hxl_error* e) { hxl_product_name(h, e); }},
        {"D", 5, {0, 2, 3, 4, 9, 17}, hxl_has_board_kind, [](hxl_handle* h, hxl_error* e) { hxl_board_kind(h, e); }},
        {"E", 25, {5, 6, 9, 18, 19, 20, 21}, hxl_has_device_name,
         [](hxl_handle* h, hxl_error* e) { hxl_device_name(h, e); }},
        {"F", 287, {5, 6, 9, 19, 20, 21}, hxl_has_sector_count,
         [](hxl_handle* h, hxl_error* e) { hxl_sector_count(h, e); }},
        {"G", 254, {18, 19}, hxl_has_physical_extent_count,
         [](hxl_handle* h, hxl_error* e) { hxl_physical_extent_count(h, e); }},
        {"H", 183, {1}, hxl_has_ip_address, [](hxl_handle* h, hxl_error* e) { hxl_ip_address(h, e); }},
        {"J", 293, {0, 2, 3, 4, 5, 9, 17}, hxl_has_serial_number,
         [](hxl_handle* h, hxl_error* e) { hxl_serial_number(h, e); }},
        {"M", 7, {0, 2}, hxl_has_bus_amps, [](hxl_handle* h, hxl_error* e) { hxl_bus_amps(h, e); }},
        {"K", 1, {9}, hxl_has_active_media_pct, [](hxl_handle* h, hxl_error* e) { hxl_active_media_pct(h, e); }},
        {"U", 210, {21}, hxl_has_numeric_id, [](hxl_handle* h, hxl_error* e) { hxl_numeric_id(h, e); }},
        {"X", 185, {5}, hxl_has_is_qrn, [](hxl_handle* h, hxl_error* e) { hxl_is_qrn(h, e); }},
    };
    for (const ShapeCase& c : cases) {
        // A kind missing from this list is never tried, so a kind added to a served set must be
        // added here too.
        for (uint32_t kind : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, 17u, 18u, 19u, 20u, 21u}) {
            const bool served = c.served.count(kind) == 1;
            const std::string where = std::string(c.shape) + " kind " + std::to_string(kind);
            // The probe's class maps every attribute, so only the pair's own test can refuse it.
            ProbeHandle probe(kind, 1);
            // The script is set for refused kinds as well, so a fetch that slipped past the gate
            // would succeed and show up in the count.
            probe.script = fill_group;
            probe.set_internal_access(1);  // is_qrn is internal
            hxl_error record{};
            EXPECT_EQ(c.has(&probe, &record), served) << where;
            EXPECT_EQ(record.code, served ? HXL_SUCCESS : HXL_ERR_UNSUPPORTED_METHOD) << where;
            EXPECT_EQ(probe.total_fetches(), served ? 1 : 0) << where;
            c.get(&probe, &record);
            EXPECT_EQ(record.code, served ? HXL_SUCCESS : HXL_ERR_UNSUPPORTED_METHOD) << where;
            // The count is a running total for the probe. It stays at 1 for a served kind because
            // the getter reuses the group that has fetched.
            EXPECT_EQ(probe.total_fetches(), served ? 1 : 0) << where;
        }
        // A null handle gets a code of its own, distinct from the one for a kind the pair does not
        // serve.
        hxl_error record{};
        EXPECT_FALSE(c.has(nullptr, &record));
        EXPECT_EQ(record.code, HXL_ERR_INVALID_HANDLE);
        c.get(nullptr, &record);
        EXPECT_EQ(record.code, HXL_ERR_INVALID_HANDLE);
    }
}

TEST_F(Accessors, InternalAttributesOfTheCardShapeNeedTheCodeOrTheHandlesFlag) {
    ProbeHandle card(kind_qrn, 1);
    card.script = fill_group;
    hxl_error record{};
    EXPECT_FALSE(hxl_has_ecc_expected_bits(&card, &record));
    EXPECT_EQ(record.code, HXL_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(record.message, "ecc_expected_bits is not available.");
    EXPECT_EQ(hxl_ecc_expected_bits(&card, &record), 0u);
    EXPECT_EQ(record.code, HXL_ERR_NOT_AVAILABLE);
    // Neither the has nor the getter fetched, so the lock is tested before the group is requested.
    EXPECT_EQ(card.total_fetches(), 0);

    // The same handle is unlocked, which also shows that the earlier refusals left nothing behind
    // that blocks it.
    card.set_internal_access(1);
    EXPECT_TRUE(hxl_has_ecc_expected_bits(&card, &record));
    // 32 is what fill_group stores for a u32, so the value comes from the fetched group and is not
    // the default 0 seen while locked.
    EXPECT_EQ(hxl_ecc_expected_bits(&card, &record), 32u);
    EXPECT_EQ(card.total_fetches(), 1);

    // An internal class-shape attribute passes without either; only the names stay hidden.
    ProbeHandle other(kind_qrn, 1);
    EXPECT_FALSE(hxl_has_dual_plane_enabled(&other, &record));
    // The answer is false here too, but the one fetch shows that the gate let the call through,
    // unlike the locked attribute above.
    EXPECT_EQ(other.total_fetches(), 1);
    EXPECT_STREQ(record.message, "internal data is not available.");
}

TEST_F(Accessors, ValuesComeBackInTheirOwnWidth) {
    ProbeHandle board(3, 1);
    // The value needs 33 bits. The getter returns the low 32, so 0x123456789 comes back as
    // 0x23456789.
    board.cache_put_u64(5, 0x123456789ull);  // board_kind, an enumeration kept in 64 bits
    // No script is set, so the test puts the value in the cache itself and then records the group
    // as successful for the accessors to read.
    board.record_group_status(1, HXL_SUCCESS, nullptr);
    hxl_error record{};
    EXPECT_EQ(hxl_board_kind(&board, &record), 0x23456789u);
    EXPECT_TRUE(hxl_has_board_kind(&board, &record));

    ProbeHandle card(kind_qrn, 1);
    card.cache_put_u64(50, 0x123456789ull);  // factory_size_bytes
    card.record_group_status(1, HXL_SUCCESS, nullptr);
    // The same number as above survives whole, because this getter returns all 64 bits.
    EXPECT_EQ(hxl_factory_size_bytes(&card, &record), 0x123456789ull);

    // A value missing after a successful fetch reads as the default with code 0; has says why.
    EXPECT_STREQ(hxl_driver_version(&card, &record), "");
    EXPECT_EQ(record.code, HXL_SUCCESS);
    EXPECT_FALSE(hxl_has_driver_version(&card, &record));
    EXPECT_STREQ(record.message, "driver_version is not available.");
    EXPECT_EQ(hxl_active_media_pct(&card, &record), 0.0f);
}

TEST_F(Accessors, TheCardShapeNeedsTheCardMaps) {
    ProbeHandle card(kind_qrn, 1);
    card.script = fill_group;
    // The maps are freed after the probe exists, so the accessors must notice their absence at
    // call time, not when the handle is made.
    free_qrn_attribute_maps();
    hxl_error record{};
    EXPECT_FALSE(hxl_has_active_media_pct(&card, &record));
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    hxl_active_media_pct(&card, &record);
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    EXPECT_EQ(card.total_fetches(), 0);
    ASSERT_TRUE(ensure_qrn_attribute_maps());
    // The same handle works once the maps are back, so the earlier refusals were not remembered.
    EXPECT_TRUE(hxl_has_active_media_pct(&card, &record));
}

TEST_F(Accessors, SettersPassTheCardGateAndTheirClassesSetter) {
    ProbeHandle vsu(kind_vsu, 1);
    hxl_error record{};
    EXPECT_EQ(hxl_set_beacon_state(&vsu, 1, &record), HXL_ERR_UNSUPPORTED_METHOD);
    EXPECT_EQ(hxl_set_beacon_state(nullptr, 1, &record), HXL_ERR_INVALID_HANDLE);
    // This kind passes the setter's gate, and the refusal now comes from the handle's class, with
    // the attribute's number in the message.
    EXPECT_EQ(hxl_set_vsu_state(&vsu, 1, &record), HXL_ERR_NOT_SETTABLE);
    EXPECT_STREQ(record.message, "Attribute 354 is not settable for object probe.");
    // With the maps gone the answer changes from not settable to not available, so availability is
    // tested before the class's setter is reached. They stay freed for the rest of this test.
    free_vsu_attribute_maps();
    EXPECT_EQ(hxl_set_vsu_state(&vsu, 1, &record), HXL_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(record.message, "vsu_state is not available.");

    ProbeHandle card(kind_qrn, 1);
    // The vsu maps are still freed here, yet the code is the one for a wrong kind, so the kind is
    // tested before availability.
    EXPECT_EQ(hxl_set_vsu_state(&card, 1, &record), HXL_ERR_UNSUPPORTED_METHOD);
    // Locked, the selected LEB is not there to set; the probe's class sets nothing.
    EXPECT_EQ(hxl_set_selected_leb(&card, 3, &record), HXL_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(record.message, "selected_leb is not available.");
    card.set_internal_access(1);
    // Unlocking moves the refusal one step on, from the gate to the class's setter.
    EXPECT_EQ(hxl_set_selected_leb(&card, 3, &record), HXL_ERR_NOT_SETTABLE);
    EXPECT_STREQ(record.message, "Attribute 289 is not settable for object probe.");
    EXPECT_EQ(hxl_set_lifetime_ext_target_date(&card, 5, &record), HXL_ERR_NOT_SETTABLE);
}

// This test uses a handle created through the library over a scripted device, not a probe. A
// refused getter returns its type's zero or an empty string, and the record carries the reason.
TEST_F(Accessors, ACardHandleAnswersTheAttributesOfNoClassWithTwenty) {
    ScriptedCards cards;
    ScriptedDevice& device = cards.add("vrc0");
    hxl_handle* card = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(0, &card, nullptr), HXL_SUCCESS);
    hxl_error record{};
    EXPECT_EQ(hxl_bus_amps(card, &record), 0.0f);
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    EXPECT_EQ(hxl_num_expected_qrn(card, &record), 0);
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    EXPECT_STREQ(hxl_ip_address(card, &record), "");
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    EXPECT_EQ(hxl_physical_extent_count(card, &record), 0u);
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    EXPECT_FALSE(hxl_has_numeric_id(card, &record));
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);

    // Locked, an internal card attribute stops at the gate; with the handle's flag it reaches the device.
    const size_t opens = device.opens().size();
    EXPECT_FALSE(hxl_has_ecc_expected_bits(card, &record));
    EXPECT_STREQ(record.message, "ecc_expected_bits is not available.");
    EXPECT_EQ(device.opens().size(), opens);
    card->set_internal_access(1);
    EXPECT_FALSE(hxl_has_ecc_expected_bits(card, &record));
    // The answer is still false, so the one extra open is what proves that the unlocked call got
    // as far as the device.
    EXPECT_EQ(device.opens().size(), opens + 1);
    hxl_destroy(&card, nullptr);
}

}  // namespace
