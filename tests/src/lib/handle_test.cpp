// The handle classes' shared behaviour: a group fetched once whatever its outcome until the cache is
// cleared, what clearing keeps, string capacities fixed by the first store, the value checks and
// required attributes with their messages, the error-number table, and the type-tested downcasts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib_probe_handle.h"
#include "operation.h"

using namespace hxl;

namespace {

// The tests pass these catalogue ids straight to the cache, so each must go through the put and
// get of the width noted beside it: pci_bus through cache_put_u8, good_data_lebs through
// cache_put_u32.
constexpr uint32_t serial_number = 293;   // text
constexpr uint32_t good_data_lebs = 90;   // 32-bit, internal
constexpr uint32_t pci_bus = 240;         // 8-bit
constexpr uint32_t ecc_expected_bits = 44;

// A group whose fetch fails with EIO.
int64_t failing_fetch(ProbeHandle& probe, uint16_t group, hxl_error* error) {
    // The conversion fills the caller's record and yields the library code, 35 for EIO whatever
    // its sign. record_group_status then keeps that code under the group, and this is what stops
    // the next ensure_group from fetching again.
    return probe.record_group_status(group, errno_to_error_code(-EIO, error), error);
}

TEST(Handle, AFailedGroupIsAskedOnceUntilTheCacheIsCleared) {
    // The second argument is the group that pci_bus resolves to in this probe, so fetches[4] is
    // the counter to watch.
    ProbeHandle probe(3, 4);
    probe.script = failing_fetch;
    hxl_error first{}, second{};
    EXPECT_EQ(probe.ensure_group(pci_bus, &first), HXL_ERR_DEVICE_IO);
    // The second record starts out zeroed and no fetch runs for it, so its message has to come
    // from the code kept for the group.
    EXPECT_EQ(probe.ensure_group(pci_bus, &second), HXL_ERR_DEVICE_IO);
    EXPECT_EQ(probe.fetches[4], 1);
    EXPECT_STREQ(second.message, "Failed to read from or write to the device.");
    EXPECT_STREQ(first.message, second.message);
    // Clearing drops the recorded failure, so the next request asks the device again and the count
    // goes from 1 to 2.
    probe.clear_cache();
    EXPECT_EQ(probe.ensure_group(pci_bus, nullptr), HXL_ERR_DEVICE_IO);
    EXPECT_EQ(probe.fetches[4], 2);
}

TEST(Handle, AGroupThatRecordsNothingIsFetchedEachTime) {
    ProbeHandle probe(3, 2);
    // The script returns success without calling record_group_status. The return value alone does
    // not mark a group as fetched, so three requests make three fetches.
    probe.script = [](ProbeHandle&, uint16_t, hxl_error*) -> int64_t { return HXL_SUCCESS; };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(probe.ensure_group(pci_bus, nullptr), HXL_SUCCESS);
    EXPECT_EQ(probe.fetches[2], 3);

    // A recorded success answers code 0 without a fetch.
    probe.record_group_status(2, HXL_SUCCESS, nullptr);
    hxl_error record;
    // The 0x55 filling makes sure that the zero code and the empty message below were written by
    // ensure_group and were not there before.
    memset(&record, 0x55, sizeof(record));
    EXPECT_EQ(probe.ensure_group(pci_bus, &record), HXL_SUCCESS);
    EXPECT_EQ(record.code, 0);
    EXPECT_STREQ(record.message, "");
    EXPECT_EQ(probe.fetches[2], 3);
}

TEST(Handle, ClearingKeepsStringsAsEmptyEntriesAndDropsEverythingElse) {
    ProbeHandle probe(9, 1);
    probe.cache_put_string(serial_number, "S1", 129);
    probe.cache_put_u32(good_data_lebs, 7);
    probe.cache_put_u8(pci_bus, 3);
    probe.record_group_status(1, HXL_SUCCESS, nullptr);
    probe.clear_cache();
    EXPECT_FALSE(probe.group_recorded(1));
    // The string's entry survives the clear, so check_value still succeeds although the text is
    // gone. After a clear, success for a string id does not mean that there is any text.
    EXPECT_EQ(probe.check_value(serial_number, nullptr), HXL_SUCCESS);
    const char* text = nullptr;
    ASSERT_TRUE(probe.cache_get_string(serial_number, &text));
    EXPECT_STREQ(text, "");
    hxl_error record{};
    EXPECT_EQ(probe.check_value(pci_bus, &record), HXL_ERR_NOT_AVAILABLE);
    EXPECT_STREQ(record.message, "pci_bus is not available.");
    uint32_t value = 99;
    EXPECT_FALSE(probe.cache_get_u32(good_data_lebs, &value));
    EXPECT_EQ(value, 99u);  // nothing written for an absent id
}

TEST(Handle, AStringKeepsTheCapacityOfItsFirstStore) {
    ProbeHandle probe(9);
    // The capacity counts the terminator: 4 holds "abc" exactly. The next store offers room for
    // 100 but is still cut to the first three characters of "abcdefgh".
    probe.cache_put_string(serial_number, "abc", 4);
    probe.cache_put_string(serial_number, "abcdefgh", 100);
    const char* text = nullptr;
    ASSERT_TRUE(probe.cache_get_string(serial_number, &text));
    EXPECT_STREQ(text, "abc");
    // The pointer fetched above is deliberately not fetched again. A caller that holds on to the
    // result of cache_get_string sees later stores change the text under it, and must copy the
    // text to keep it.
    probe.cache_put_string(serial_number, "xy", 100);
    EXPECT_STREQ(text, "xy");  // the same buffer, refilled
    // A capacity of 1 leaves room for the terminator only, so the entry exists but its text is
    // empty.
    probe.cache_put_string(25, "device", 1);
    ASSERT_TRUE(probe.cache_get_string(25, &text));
    EXPECT_STREQ(text, "");
    probe.cache_clear_string(25);
    EXPECT_EQ(probe.check_value(25, nullptr), HXL_SUCCESS);
}

TEST(Handle, MissingValuesNameTheAttributeOrHideIt) {
    ProbeHandle probe(9, 1);
    struct Case {
        uint32_t id;
        const char* message;
    } cases[] = {
        {373, "internal data is not available."},
        {5000, "internal data is not available."},
        {ecc_expected_bits, "internal data is not available."},  // internal, library locked
        {serial_number, "serial_number is not available."},
    };
    // Nothing has been stored for any of these ids, so the code is the same for each and only the
    // wording differs.
    for (const Case& c : cases) {
        hxl_error record{};
        EXPECT_EQ(probe.check_value(c.id, &record), HXL_ERR_NOT_AVAILABLE);
        EXPECT_STREQ(record.message, c.message) << c.id;
    }
    // The handle's own flag opens the gates, not the names.
    probe.set_internal_access(1);
    hxl_error record{};
    // Whether the name is shown depends on the library being unlocked, not on this handle. The
    // expectation holds only while no hxl_init in this process has left the library unlocked.
    probe.check_value(ecc_expected_bits, &record);
    EXPECT_STREQ(record.message, "internal data is not available.");
}

TEST(Handle, RequiredAttributesFetchTheirGroupOnceAndSayWhatIsMissing) {
    ProbeHandle probe(9);
    // This maps attribute id to group number. An id that is not listed, such as 1 at the end of
    // the test, has no group to fetch.
    probe.groups = {{serial_number, 8}, {pci_bus, 30}};

    // A group recorded as failed is not fetched again: the missing value is reported.
    probe.record_group_status(8, HXL_ERR_DEVICE_IO, nullptr);
    hxl_error record{};
    // The brackets hold the inner reason. Here that is the text of check_value, since the group's
    // recorded failure keeps its status but not a reason to fetch again.
    EXPECT_EQ(probe.require_attribute(serial_number, &record), HXL_ERR_MISSING_REQUIRED);
    EXPECT_STREQ(record.message,
                 "Missing serial_number required to perform function. [serial_number is not available.].");
    EXPECT_EQ(probe.fetches[8], 0);

    // An unfetched group whose fetch fails.
    probe.script = [](ProbeHandle& p, uint16_t group, hxl_error* error) {
        // This time a fetch really runs, so the brackets carry the fetch's own message behind
        // "ioctl failure: " instead of the missing value's.
        return p.record_group_status(group, errno_to_error_code(ENXIO, error), error);
    };
    EXPECT_EQ(probe.require_attribute(pci_bus, &record), HXL_ERR_MISSING_REQUIRED);
    EXPECT_STREQ(record.message, "Missing pci_bus required to perform function. [ioctl failure: Device not found.].");
    // The script recorded its failure, so this call adds no fetch; it also shows that the error
    // record may be null.
    EXPECT_EQ(probe.require_attribute(pci_bus, nullptr), HXL_ERR_MISSING_REQUIRED);

    // A group that fills the value.
    probe.clear_cache();
    probe.script = [](ProbeHandle& p, uint16_t group, hxl_error* error) {
        // Storing the value and recording the group together make a complete fetch. The two calls
        // below add one fetch between them, which brings fetches[30] to 2.
        p.cache_put_u8(pci_bus, 4);
        return p.record_group_status(group, HXL_SUCCESS, error);
    };
    EXPECT_EQ(probe.require_attribute(pci_bus, &record), HXL_SUCCESS);
    EXPECT_EQ(probe.require_attribute(pci_bus, &record), HXL_SUCCESS);
    EXPECT_EQ(probe.fetches[30], 2);  // once before the clear, once after

    // An attribute the class does not map.
    EXPECT_EQ(probe.require_attribute(1, &record), HXL_ERR_UNSUPPORTED_METHOD);
}

TEST(Handle, ErrorNumbersBecomeLibraryCodes) {
    // The codes are written as plain numbers, so renumbering an HXL constant fails here. Both
    // signs of an error number must give the same code, as EBUSY and -EBUSY both give 32.
    // INT32_MIN has no positive counterpart in an int, so dropping the sign must not rely on plain
    // negation.
    struct Case {
        int error_number;
        int64_t code;
        const char* message;
    } cases[] = {
        {EPERM, 25, "The requested operation is not supported on this device. No changes were made to this device."},
        {ENOENT, 2, "Device not found."},
        {-ENXIO, 2, "Device not found."},
        {ENODEV, 2, "Device not found."},
        {EINTR, 23, "Canceled."},
        {EIO, 35, "Failed to read from or write to the device."},
        {ENOMEM, 6, "Out of memory."},
        {EACCES, 3, "Permission denied."},
        {EBUSY, 32, "The device is busy."},
        {-EBUSY, 32, "The device is busy."},
        {EINVAL, 36, "Invalid input."},
        {3, 11, "Internal failure."},
        {ENOTTY, 11, "Internal failure."},
        {INT32_MIN, 11, "Internal failure."},
    };
    for (const Case& c : cases) {
        hxl_error record{};
        EXPECT_EQ(errno_to_error_code(c.error_number, &record), c.code) << c.error_number;
        EXPECT_EQ(record.code, c.code);
        EXPECT_STREQ(record.message, c.message) << c.error_number;
    }
    hxl_error untouched;
    memset(&untouched, 0x55, sizeof(untouched));
    // Zero is not an error and leaves the record as it was, so a caller must go by the return
    // value and not by what the record holds.
    EXPECT_EQ(errno_to_error_code(0, &untouched), 0);
    EXPECT_EQ(untouched.code, 0x5555555555555555);
}

TEST(Handle, DefaultsOfAClassWithoutDeviceOrSetters) {
    ProbeHandle probe(21, 1);
    hxl_error record{};
    // The message gives the attribute by number and the class by its type_name, so it reveals no
    // attribute name.
    EXPECT_EQ(probe.set_u8(7, 1, &record), HXL_ERR_NOT_SETTABLE);
    EXPECT_STREQ(record.message, "Attribute 7 is not settable for object probe.");
    EXPECT_EQ(probe.set_u64(354, 1, &record), HXL_ERR_NOT_SETTABLE);
    EXPECT_STREQ(record.message, "Attribute 354 is not settable for object probe.");
    EXPECT_EQ(probe.set_string(25, "x", nullptr), HXL_ERR_NOT_SETTABLE);
    EXPECT_EQ(probe.open(&record), HXL_ERR_UNSUPPORTED_METHOD);
    EXPECT_STREQ(record.message, "The object does not support this interface method.");
    EXPECT_EQ(probe.close(nullptr), HXL_ERR_UNSUPPORTED_METHOD);
    // is_open can only answer true or false; that the class has no such method shows in the record
    // alone.
    EXPECT_FALSE(probe.is_open(&record));
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    // An absent group's status reads as 0 and is entered.
    EXPECT_EQ(probe.report_group_status(5, &record), HXL_SUCCESS);
    EXPECT_TRUE(probe.group_recorded(5));
}

// A handle of the base class alone: an operation, which caches nothing of its own.
class BareOperation : public operation_handle {
public:
    // The overrides only make the class concrete. The one test that uses it never starts the
    // operation, so the empty steps are not run.
    uint32_t object_kind() const override { return 0; }
    const char* type_name() const override { return "op"; }
    int64_t fetch_group(uint16_t, hxl_error*) override { return HXL_SUCCESS; }
    int64_t attribute_group(uint32_t, uint16_t*, hxl_error* error) override {
        return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
    }
    int64_t setup_first(hxl_error*) override { return 0; }
    int64_t setup_second(hxl_error*) override { return 0; }
    void run(hxl_error*) override {}
    int64_t release_second(hxl_error*) override { return 0; }
    int64_t release_first(hxl_error*) override { return 0; }
    uint8_t progress_percent() override { return 0; }
};

TEST(Handle, DowncastsAnswerNullForOtherClasses) {
    ProbeHandle probe(21);
    BareOperation operation;
    EXPECT_EQ(as_cachable_handle(nullptr), nullptr);
    EXPECT_EQ(as_access_handle(nullptr), nullptr);
    EXPECT_EQ(as_cachable_handle(&operation), nullptr);
    EXPECT_EQ(as_access_handle(&operation), nullptr);
    EXPECT_EQ(as_cachable_handle(&probe), &probe);
    EXPECT_EQ(as_access_handle(&probe), &probe);
    hxl_error record{};
    EXPECT_EQ(hxl_clear_cache(&operation, &record), HXL_ERR_INVALID_HANDLE);
    // The pointer is merely some non-null value and is never followed. Together with the count of
    // 9 it shows that the successful call below overwrites both outputs, with null and 0, for a
    // handle that has no paths.
    char** paths = reinterpret_cast<char**>(&record);
    uint16_t count = 9;
    EXPECT_EQ(hxl_persistent_paths(&operation, &paths, &count, &record), HXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hxl_persistent_paths(&probe, &paths, &count, &record), HXL_SUCCESS);
    EXPECT_EQ(paths, nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace
