// The card handle against scripted control devices: names and numbers, the counted open, the creation,
// copy, iteration and comparison exports, the setters and what they send, the register window, and the
// preallocation list's edits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "attribute_map.h"
#include "lib_probe_handle.h"
#include "nrv/hw.h"
#include "nrv/params.h"
#include "prealloc.h"
#include "qrn_handle.h"
#include "scripted_card.h"

using namespace hxl;

namespace {

// The NTSTATUS value a scripted device answers its open with; the library is expected to turn it
// into HXL_ERR_PERMISSION_DENIED.
constexpr uint32_t status_access_denied = 0xC0000022u;

// EXPECT_NE records a failure but does not stop, so a handle of another class would still be
// returned as null and dereferenced by the caller. Pass it card handles.
qrn_handle* card_of(hxl_handle* handle) {
    qrn_handle* card = as_qrn_handle(handle);
    EXPECT_NE(card, nullptr);
    return card;
}

// Calls other than the channel count that every open reads.
size_t controls(const ScriptedDevice& device) {
    // Tests compare this figure before and after a call, so the control that comes with an open
    // does not hide whether the call itself sent something.
    return device.calls().size() - ScriptedCards::count(device, NRV_IOCTL_GET_CHANNEL_COUNT);
}

TEST(CardHandle, NamesAndNumbersGiveTheIndexAndThePath) {
    ScriptedCards cards;
    cards.add("vrc7");
    hxl_handle* by_name = nullptr;
    hxl_error record{};
    ASSERT_EQ(hxl_qrn_create_by_name("/dev/vrc7", &by_name, &record), HXL_SUCCESS) << record.message;
    EXPECT_EQ(card_of(by_name)->index(), 7u);
    EXPECT_STREQ(card_of(by_name)->control_device_path(), "/dev/vrc7");
    EXPECT_FALSE(hxl_is_handle_open(by_name, nullptr));  // handed over closed

    hxl_handle* by_number = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(7, &by_number, &record), HXL_SUCCESS);
    // A handle made from a number keeps an empty path(), while its control device path is still
    // derived from the index: 7 gives "/dev/vrc7".
    EXPECT_EQ(card_of(by_number)->path(), "");
    EXPECT_STREQ(card_of(by_number)->control_device_path(), "/dev/vrc7");

    // The Windows device prefix is accepted as well and leads to the same index as the /dev form.
    hxl_handle* windows_name = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_name("\\\\.\\vrc7", &windows_name, &record), HXL_SUCCESS);
    EXPECT_EQ(card_of(windows_name)->index(), 7u);
    for (hxl_handle* h : {by_name, by_number, windows_name}) hxl_destroy(&h, nullptr);
}

TEST(CardHandle, NamesThatAreNotControlDevicesAreRefused) {
    ScriptedCards cards;
    cards.add("vrc0");
    // This name and the next exist as scripted devices, so their refusal below comes from the form
    // of the name and not from a missing device. vrc9 is the reverse: well formed, but never
    // added.
    cards.add("vrc");
    cards.add("abc3");
    cards.add("vrc5", NRV_API_VERSION_MAJOR, 3);  // answers another device state
    struct Case {
        const char* name;
        int64_t code;
        const char* message;
    } cases[] = {
        {"\\\\.\\vrc", HXL_ERR_DEVICE_NOT_FOUND, "Device not found."},
        {"\\\\.\\abc3", HXL_ERR_DEVICE_NOT_FOUND, "Device not found."},
        {"/dev/.vrc0", HXL_ERR_DEVICE_NOT_FOUND, "Device not found."},
        {"\\\\.\\vrc9", HXL_ERR_DEVICE_NOT_FOUND, "Device not found."},
        {"\\\\.\\vrc5", HXL_ERR_NOT_CONTROL_DEVICE, "Device '\\\\.\\vrc5' is not a control device."},
        {nullptr, HXL_ERR_INVALID_INPUT, "Invalid input."},
    };
    for (const Case& c : cases) {
        // The output starts as a non-null dummy pointer, so the null check at the end of the loop
        // proves that a failed creation clears the caller's variable instead of leaving it as it
        // was.
        hxl_handle* out = reinterpret_cast<hxl_handle*>(&cases);
        hxl_error record{};
        EXPECT_EQ(hxl_qrn_create_by_name(c.name, &out, &record), c.code) << (c.name ? c.name : "null");
        EXPECT_STREQ(record.message, c.message);
        EXPECT_EQ(out, nullptr);
    }
}

// Creation opens the device, so a refused open already fails here rather than at the first
// hxl_open. Index 0 exists but refuses; index 1 was never added, and the two must give different
// codes.
TEST(CardHandle, AnOpenRefusedByTheDeviceIsPermissionDenied) {
    ScriptedCards cards;
    cards.add("vrc0").set_open_status(status_access_denied);
    hxl_handle* out = nullptr;
    hxl_error record{};
    EXPECT_EQ(hxl_qrn_create_by_index(0, &out, &record), HXL_ERR_PERMISSION_DENIED);
    EXPECT_STREQ(record.message, "Permission denied.");
    EXPECT_EQ(hxl_qrn_create_by_index(1, &out, &record), HXL_ERR_DEVICE_NOT_FOUND);
}

TEST(CardHandle, OpensAreCountedAndTheLastCloseReleasesTheDevice) {
    ScriptedCards cards;
    ScriptedDevice& device = cards.add("vrc0");
    hxl_handle* card = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(0, &card, nullptr), HXL_SUCCESS);
    // The baseline is taken after creation, which has opened the device itself to examine it.
    const size_t opens = device.opens().size();
    uint32_t os = 0;
    hxl_error record{};
    EXPECT_EQ(hxl_qrn_get_raw_handle(card, &os, &record), HXL_ERR_INVALID_HANDLE);  // closed
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hxl_open(card, &record), HXL_SUCCESS);
    // Three opens of the handle cost one open of the device: the first reaches it, the other two
    // raise the count from 1 to 3.
    EXPECT_EQ(device.opens().size(), opens + 1);
    EXPECT_EQ(hxl_qrn_get_raw_handle(card, &os, &record), HXL_SUCCESS);
    // The export hands out the OS handle cut to 32 bits, so the expected value is narrowed the
    // same way.
    EXPECT_EQ(os, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(card_of(card)->os_handle())));
    // The count goes from 3 to 2 to 1 here and the device stays open; the third close brings it to
    // 0 and releases the OS handle.
    EXPECT_EQ(hxl_close(card, &record), HXL_SUCCESS);
    EXPECT_EQ(hxl_close(card, &record), HXL_SUCCESS);
    EXPECT_TRUE(hxl_is_handle_open(card, &record));
    EXPECT_EQ(hxl_close(card, &record), HXL_SUCCESS);
    EXPECT_FALSE(hxl_is_handle_open(card, &record));
    EXPECT_EQ(card_of(card)->os_handle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(hxl_close(card, &record), HXL_SUCCESS);  // a fourth close does nothing
    // The extra close must leave the count at 0. At -1, the next open would be counted wrongly.
    EXPECT_EQ(card_of(card)->open_count(), 0);

    // Destroying also nulls the variable, which is why the second call sees a null handle and
    // reports HXL_ERR_INVALID_HANDLE instead of freeing twice.
    EXPECT_EQ(hxl_destroy(&card, &record), HXL_SUCCESS);
    EXPECT_EQ(card, nullptr);
    EXPECT_EQ(hxl_destroy(&card, &record), HXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hxl_open(nullptr, &record), HXL_ERR_INVALID_HANDLE);
    EXPECT_FALSE(hxl_is_handle_open(nullptr, nullptr));
}

TEST(CardHandle, CopiesIterationAndComparison) {
    ScriptedCards cards;
    cards.add("vrc0");
    cards.add("vrc2");
    // A null variable starts the iteration at the first card.
    hxl_handle* first = nullptr;
    ASSERT_TRUE(hxl_qrn_iterate(&first, 0, nullptr));
    EXPECT_EQ(card_of(first)->iteration_index(), 0u);
    // The flag 0 leaves the handle passed in alive, so first still owns card 0 after next has
    // moved on. Index 1 has no device and is skipped, which takes the iteration from 0 straight to
    // 2.
    hxl_handle* next = first;
    ASSERT_TRUE(hxl_qrn_iterate(&next, 0, nullptr));  // keeps the first
    EXPECT_EQ(card_of(next)->index(), 2u);
    EXPECT_EQ(hxl_compare_qrn(first, first), 0);

    hxl_handle* copy = nullptr;
    hxl_error record{};
    ASSERT_EQ(hxl_qrn_create_by_copy(next, &copy, &record), HXL_SUCCESS);
    EXPECT_EQ(card_of(copy)->index(), 2u);
    EXPECT_EQ(card_of(copy)->iteration_index(), 0u);  // only the iteration writes it
    hxl_destroy(&copy, nullptr);
    ProbeHandle other(kind_vsu);
    // Points copy at a live handle so that the null check shows the failed copy cleared it. The
    // card itself stays owned by first.
    copy = first;
    EXPECT_EQ(hxl_qrn_create_by_copy(&other, &copy, &record), HXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(hxl_qrn_create_by_vsu(&other, &copy, &record), HXL_ERR_INVALID_HANDLE);

    // Past the last card the variable is emptied, the previous handle destroyed when asked.
    EXPECT_FALSE(hxl_qrn_iterate(&next, 1, &record));
    EXPECT_EQ(next, nullptr);
    // Reaching the end is no error: the call returns false while the record still says success.
    EXPECT_EQ(record.code, HXL_SUCCESS);
    // With 254 as its position the iteration ends at the next call. last is emptied, but the flag
    // 0 keeps the handle, so first must still be destroyed below.
    card_of(first)->set_iteration_index(254);
    hxl_handle* last = first;
    EXPECT_FALSE(hxl_qrn_iterate(&last, 0, nullptr));
    EXPECT_EQ(last, nullptr);
    hxl_destroy(&first, nullptr);
    // From a handle of another class the iteration starts at 0 and destroys nothing.
    hxl_handle* from_other = &other;
    ASSERT_TRUE(hxl_qrn_iterate(&from_other, 1, nullptr));
    EXPECT_EQ(card_of(from_other)->index(), 0u);
    // other lives on the stack, so the iteration must not delete it even though the flag asked for
    // the previous handle to be destroyed. from_other now holds a new card that the test owns.
    hxl_destroy(&from_other, nullptr);
}

TEST(CardHandle, BeaconAndSelectedLebSetters) {
    ScriptedCards cards;
    ScriptedDevice& device = cards.add("vrc0");
    // Starts at a value the setter does not send, so the checks for 0 cannot pass without a
    // request having arrived.
    uint32_t sent[2] = {9, 9};
    int answer = 0;
    uint32_t lit = 0;
    // Plays a card with one beacon. The first word tells a query from a set: a query is answered
    // from lit, a set is recorded in sent and returns whatever the test put in answer.
    device.on(NRV_IOCTL_BEACON, [&](ScriptedDevice::Request& r) {
        uint32_t in[2];
        if (!r.read_record(in, sizeof(in))) return -14;
        if (in[0] == CTL_BEACON_QUERY) {
            const uint32_t out[2] = {lit, 0};
            return r.write_record(out, sizeof(out)) ? 0 : -14;
        }
        memcpy(sent, in, sizeof(sent));
        // The state changes when the set succeeds, so a refused set leaves later queries with the
        // old value.
        if (answer == 0) lit = in[0];
        return answer;
    });
    hxl_handle* card = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(0, &card, nullptr), HXL_SUCCESS);
    hxl_error record{};
    // The value is reduced to on or off before it is sent: 5 goes out as CTL_BEACON_ON.
    EXPECT_EQ(hxl_set_beacon_state(card, 5, &record), HXL_SUCCESS);
    EXPECT_EQ(sent[0], CTL_BEACON_ON);
    EXPECT_EQ(sent[1], 0u);
    EXPECT_TRUE(hxl_has_beacon_state(card, &record));
    // The setter caches the value given; the first read of its group asks the card.
    EXPECT_EQ(hxl_beacon_state(card, &record), CTL_BEACON_ON);
    EXPECT_EQ(hxl_set_beacon_state(card, 0, &record), HXL_SUCCESS);
    EXPECT_EQ(sent[0], CTL_BEACON_OFF);
    // From here the card refuses sets. The beacon was last turned off, so the read after the
    // failed attempt must still give 0, not the 1 that was asked for.
    answer = -5;
    EXPECT_EQ(hxl_set_beacon_state(card, 1, &record), HXL_ERR_DEVICE_IO);
    EXPECT_EQ(hxl_beacon_state(card, &record), 0);
    // The setters and reads open the handle for themselves and close it again, so nothing is left
    // open after them, even when the set failed.
    EXPECT_FALSE(hxl_is_handle_open(card, nullptr));

    // The selected LEB is the handle's own: no control, but an open and a close around it.
    card->set_internal_access(1);
    const size_t before = controls(device), opens = device.opens().size();
    EXPECT_EQ(hxl_set_selected_leb(card, 77, &record), HXL_SUCCESS);
    EXPECT_EQ(controls(device), before);
    EXPECT_EQ(device.opens().size(), opens + 1);
    EXPECT_EQ(card_of(card)->selected_leb(), 77u);
    EXPECT_EQ(hxl_selected_leb(card, &record), 77u);
    // Clearing the cache drops the selected LEB from the attributes, so it no longer counts as
    // present.
    EXPECT_EQ(hxl_clear_cache(card, &record), HXL_SUCCESS);
    EXPECT_FALSE(hxl_has_selected_leb(card, &record));
    hxl_destroy(&card, nullptr);
}

TEST(CardHandle, LifetimeSettersNeedTheirAllowingFlag) {
    ScriptedCards cards;
    ScriptedDevice& device = cards.add("vrc0");
    ctl_set_lifetime sent{};
    device.on(NRV_IOCTL_SET_LIFETIME, [&](ScriptedDevice::Request& r) {
        return r.read_record(&sent, sizeof(sent)) ? 0 : -14;
    });
    hxl_handle* handle = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(0, &handle, nullptr), HXL_SUCCESS);
    qrn_handle* card = card_of(handle);
    card->set_internal_access(1);
    hxl_error record{};

    // Nothing fills the lifetime group yet: the value it needs is missing.
    EXPECT_EQ(hxl_set_lifetime_ext_enabled(handle, 1, &record), HXL_ERR_MISSING_REQUIRED);
    EXPECT_EQ(ScriptedCards::count(device, NRV_IOCTL_SET_LIFETIME), 0u);

    // Stands in for a card's answer: the values are cached first and the group is then recorded as
    // read successfully, so the setter finds what it needs.
    card->cache_put_timestamp(attribute_lifetime_ext_target_date, 1234);
    card->cache_put_u8(attribute_lifetime_ext_enabled, 0);
    card->record_group_status(card_lifetime_group, HXL_SUCCESS, nullptr);
    // Enabling is forbidden and disabling allowed, so the same setter must refuse 1 without
    // sending a control and accept 0.
    card->cache_put_u8(attribute_lifetime_ext_allow_enable, 0);
    card->cache_put_u8(attribute_lifetime_ext_allow_disable, 1);
    card->record_group_status(26, HXL_SUCCESS, nullptr);
    EXPECT_EQ(hxl_set_lifetime_ext_enabled(handle, 1, &record), HXL_ERR_OPERATION_NOT_SUPPORTED);
    EXPECT_EQ(ScriptedCards::count(device, NRV_IOCTL_SET_LIFETIME), 0u);

    EXPECT_EQ(hxl_set_lifetime_ext_enabled(handle, 0, &record), HXL_SUCCESS);
    // The control carries both lifetime values, so the setter fills in the one it was not given
    // from the cache: enable 0 is the argument, 1234 the cached date.
    EXPECT_EQ(sent.enable, 0);
    EXPECT_EQ(sent.target_date, 1234);
    EXPECT_FALSE(card->group_recorded(card_lifetime_group));  // read again next time

    // The successful set above dropped the group's record, so it is recorded again before the next
    // setter. This time the roles swap: 99 is the argument and enable 1 comes from the cache.
    card->record_group_status(card_lifetime_group, HXL_SUCCESS, nullptr);
    card->cache_put_u8(attribute_lifetime_ext_enabled, 1);
    EXPECT_EQ(hxl_set_lifetime_ext_target_date(handle, 99, &record), HXL_SUCCESS);
    EXPECT_EQ(sent.enable, 1);
    EXPECT_EQ(sent.target_date, 99);
    EXPECT_EQ(hxl_set_beacon_state(handle, 1, &record), HXL_ERR_INTERNAL);  // no beacon answer: ENOTTY
    EXPECT_EQ(card->set_u8(57, 1, &record), HXL_ERR_NOT_SETTABLE);
    EXPECT_STREQ(record.message, "Attribute %u is not settable for object.");
    hxl_destroy(&handle, nullptr);
}

TEST(CardHandle, RegisterWindowHoldsAnOpenWhileItIsOpen) {
    ScriptedCards cards;
    ScriptedDevice& device = cards.add("vrc0");
    device.on(NRV_IOCTL_REG_WRITE, [](ScriptedDevice::Request&) { return 0; });
    // Sends the request record back with its value replaced, leaving the other fields as they
    // came.
    device.on(NRV_IOCTL_REG_READ, [](ScriptedDevice::Request& r) {
        hw_access_record access{};
        if (!r.read_record(&access, sizeof(access))) return -14;
        access.value = 0xCAFECAFEu;
        return r.write_record(&access, sizeof(access)) ? 0 : -14;
    });
    qrn_handle* card = nullptr;
    ASSERT_EQ(qrn_handle::create_by_index(&card, nullptr, 0), HXL_SUCCESS);
    EXPECT_EQ(card->register_window_get(), nullptr);
    ASSERT_EQ(card->register_window_open(nullptr), HXL_SUCCESS);
    // The window has a count of its own. Two window opens take a single open of the handle, so
    // open_count() is 1, the first close leaves the window in place, and the second removes it and
    // gives the open back.
    ASSERT_EQ(card->register_window_open(nullptr), HXL_SUCCESS);
    nrvtools::register_window* window = card->register_window_get();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowed, 1);
    EXPECT_EQ(window->window_offset, 0x8000u);
    EXPECT_EQ(window->opener_word, qrn_window_opener_word);
    EXPECT_EQ(card->open_count(), 1);
    EXPECT_EQ(card->register_window_close(), HXL_SUCCESS);
    EXPECT_NE(card->register_window_get(), nullptr);
    EXPECT_EQ(card->register_window_close(), HXL_SUCCESS);
    EXPECT_EQ(card->register_window_get(), nullptr);
    EXPECT_EQ(card->open_count(), 0);
    // Closing a window that is not open succeeds and changes nothing.
    EXPECT_EQ(card->register_window_close(), HXL_SUCCESS);
    // Destroyed with the window open, the device is released too.
    ASSERT_EQ(card->register_window_open(nullptr), HXL_SUCCESS);
    delete card;
}

TEST(CardHandle, WithoutTheCardMapsNoAttributeHasAGroup) {
    ScriptedCards cards;
    cards.add("vrc0");
    qrn_handle* card = nullptr;
    ASSERT_EQ(qrn_handle::create_by_index(&card, nullptr, 0), HXL_SUCCESS);
    // The maps are shared and not part of a handle, so freeing them affects a card that already
    // exists. They are built again below, since attribute lookups depend on them.
    free_qrn_attribute_maps();
    uint16_t group = 0;
    for (uint32_t id : {0u, 1u, 112u, 289u, 372u, 373u})
        EXPECT_EQ(card->attribute_group(id, &group, nullptr), HXL_ERR_UNSUPPORTED_METHOD) << id;
    ASSERT_TRUE(ensure_qrn_attribute_maps());
    EXPECT_EQ(card->attribute_group(289, &group, nullptr), HXL_SUCCESS);
    EXPECT_EQ(group, card_selected_leb_group);
    char** paths = nullptr;
    // Starts at 1 so that the 0 checked below must have been written by the call.
    uint16_t count = 1;
    EXPECT_EQ(hxl_persistent_paths(card, &paths, &count, nullptr), HXL_SUCCESS);
    EXPECT_EQ(count, 0);
    delete card;
}

TEST(PreallocationList, EditsByItem) {
    // The enable flag picks adding or removing. Adding appends a comma and the serial even to an
    // empty list, giving ",S2". Removing takes out whole items, including repeats, so "S1,S1"
    // becomes empty, and keeps other empty items, so "a,,S2" becomes "a,".
    struct Case {
        const char* list;
        const char* serial;
        bool enable;
        const char* result;
    } cases[] = {
        {"S1", "S2", true, "S1,S2"},         {"", "S2", true, ",S2"},           {"S1,S2,S3", "S1", false, "S2,S3"},
        {"S1,S2,S3", "S3", false, "S1,S2"}, {"S1,S2,S3", "S2", false, "S1,S3"}, {"S1", "S1", false, ""},
        {"S1,S1", "S1", false, ""},          {"a,,S2", "S2", false, "a,"},     {"S10,S1", "S1", false, "S10"},
    };
    for (const Case& c : cases) {
        std::string out;
        if (c.enable) {
            // Membership is checked before each edit: a serial to add must be absent and one to
            // remove present.
            EXPECT_FALSE(prealloc_listed(c.list, c.serial));
            ASSERT_TRUE(prealloc_list_add(c.list, c.serial, NRV_PARAM_VALUE_SIZE - 1, &out));
        } else {
            EXPECT_TRUE(prealloc_listed(c.list, c.serial));
            out = prealloc_list_remove(c.list, c.serial);
        }
        EXPECT_EQ(out, c.result) << c.list << " " << c.serial;
    }
    EXPECT_FALSE(prealloc_listed(nullptr, "S1"));
    EXPECT_FALSE(prealloc_listed("S1", nullptr));
    // An empty serial is not listed, even where the list holds empty items.
    EXPECT_FALSE(prealloc_listed(",", ""));
    // Items are compared whole, so a serial that is the beginning of another does not match it.
    EXPECT_FALSE(prealloc_listed("S10", "S1"));
}

TEST(PreallocationList, RefusesToGrowPastItsLimitRatherThanCutASerial) {
    const std::string serial = "SN0123456789";
    const size_t limit = 4223;
    // The serial has 12 characters and the comma takes one more, so the list is 4223 - 12 - 1 =
    // 4210 long and the result lands exactly on the limit, which is still accepted.
    const std::string full(limit - serial.size() - 1, 'x');  // exactly room for ",SN0123456789"
    std::string out;
    ASSERT_TRUE(prealloc_list_add(full, serial, limit, &out));
    EXPECT_EQ(out.size(), limit);
    EXPECT_EQ(out.substr(out.size() - serial.size()), serial);
    out = "unchanged";
    // One character more would make 4224. The add is refused as a whole, and the output keeps its
    // old content instead of receiving a shortened list.
    EXPECT_FALSE(prealloc_list_add(full + "y", serial, limit, &out));
    EXPECT_EQ(out, "unchanged");
}

}  // namespace
