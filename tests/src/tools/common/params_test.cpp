// Driver parameter access against a scripted control device that keeps a small parameter table with the
// driver's rules, and against the registry of a private machine root with no driver at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nrv/ioctl.h"
#include "nrvstore/registry_store.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/params.h"
#include "scripted_device.h"

namespace {

using namespace nrvtools;

// The values that the parameter code writes when persisting, and reads without a driver, lie under
// this key. The Registry helper uses the same key to check or prepare them.
const std::string kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\nrvdrive\\Parameters";

// One row of the device's table. By default it is a writable integer from 0 to 100, both ends
// included. The limits count just for the integer types; text and lists carry them without a
// check.
struct Param {
    int32_t type = NRV_PARAM_INT;
    bool read_only = false;
    int32_t minimum = 0;
    int32_t maximum = 100;
    param_value value{};
};

// The driver's side of the four parameter controls over a table, in name order.
class ParamDevice {
public:
    // Each handler answers 0 or a negative error number, and the tests expect those numbers back
    // from the parameter functions unchanged. -14 stands for a record that could not be read from
    // or written to the request.
    explicit ParamDevice(const std::string& root) : device_(root, "vrc0") {
        device_.on(NRV_IOCTL_GET_CHANNEL_COUNT, [](ScriptedDevice::Request& r) {
            const uint32_t count = 1;
            return r.write_record(&count, sizeof(count)) ? 0 : -14;
        });
        // This control must succeed, as the parameter code sends it as a probe after a failed one.
        device_.on(NRV_IOCTL_GET_DEVICE_IDENT, [](ScriptedDevice::Request&) { return 0; });
        device_.on(NRV_IOCTL_GET_PARAM_COUNT, [this](ScriptedDevice::Request& r) {
            std::lock_guard<std::mutex> hold(lock_);
            // Answers the number of names and the room they need at full width, so four parameters
            // ask for 4 * NRV_PARAM_NAME_SIZE bytes.
            const ctl_param_count count{static_cast<uint32_t>(table_.size()),
                                        static_cast<uint32_t>(table_.size() * NRV_PARAM_NAME_SIZE)};
            return r.write_record(&count, sizeof(count)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_GET_PARAM_NAMES, [this](ScriptedDevice::Request& r) {
            std::lock_guard<std::mutex> hold(lock_);
            ctl_param_names header{};
            if (!r.read_record(&header, sizeof(header))) return -14;
            // Noted before the check below, so a test can see the length that was sent even when
            // it is refused.
            names_length_seen_ = header.size;
            if (header.size != table_.size() * NRV_PARAM_NAME_SIZE) return -12;
            // The names are packed one after another, each with its NUL, and not laid out in fixed
            // slots. ALPHA, FIXED, LIST and TEXT take 6 + 6 + 5 + 5 = 22 bytes of the much larger
            // buffer. The order is that of the map, by name.
            std::string names;
            for (const auto& [name, p] : table_) names += name + '\0';
            return r.write_user(r.out_address() + sizeof(header), names.data(), names.size()) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_GET_PARAM, [this](ScriptedDevice::Request& r) {
            std::lock_guard<std::mutex> hold(lock_);
            param_record record;
            if (!r.read_record(&record, sizeof(record))) return -14;
            // The length is bounded by the field, so a name that fills it without a NUL is not
            // read past its end.
            const std::string name(record.registry_name, strnlen(record.registry_name, NRV_PARAM_NAME_SIZE));
            const auto it = table_.find(name);
            if (it == table_.end()) return -25;
            const Param& p = it->second;
            record.read_only = p.read_only;
            record.visible = 1;
            record.type = p.type;
            record.minimum = p.minimum;
            record.maximum = p.maximum;
            record.current_value = p.value;
            // Names the parameter in the help text, so a test can tell that the record came from
            // the device and for which parameter.
            std::snprintf(record.help, sizeof(record.help), "about %s", it->first.c_str());
            return r.write_record(&record, sizeof(record)) ? 0 : -14;
        });
        device_.on(NRV_IOCTL_SET_PARAM, [this](ScriptedDevice::Request& r) {
            std::lock_guard<std::mutex> hold(lock_);
            param_set_record record;
            if (!r.read_record(&record, sizeof(record))) return -14;
            // Recorded before the request is judged, so refused sets are listed too.
            sent_flags_.push_back(record.source_flags);
            const std::string name(record.registry_name, strnlen(record.registry_name, NRV_PARAM_NAME_SIZE));
            const auto it = table_.find(name);
            if (it == table_.end()) return -25;
            Param& p = it->second;
            // The read-only check comes before the range check; both answer -13, so a caller
            // cannot tell them apart by the number.
            if (p.read_only) return -13;
            // The range is inclusive: with 0 to 10 both ends are taken, while -1 and 11 are
            // refused. Text and list types skip it, because their value is not a single integer.
            if (p.type <= NRV_PARAM_INT_ALT && (record.value.integer < p.minimum || record.value.integer > p.maximum))
                return -13;
            // The value is stored as sent; the form of the request is not compared with the type
            // of the row.
            p.value = record.value;
            return 0;
        });
    }
    // Adding a name again replaces its row, which a test uses to make FIXED writable.
    void add(const std::string& name, const Param& p) {
        std::lock_guard<std::mutex> hold(lock_);
        table_[name] = p;
    }
    // Ask only for names that were added: operator[] would create a default row for an unknown
    // one, and the count and name controls would then report it.
    Param get(const std::string& name) {
        std::lock_guard<std::mutex> hold(lock_);
        return table_[name];
    }
    uint32_t names_length_seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return names_length_seen_;
    }
    // Returned as a copy taken under the lock, so the caller can read it while further requests
    // come in.
    std::vector<uint64_t> sent_flags() {
        std::lock_guard<std::mutex> hold(lock_);
        return sent_flags_;
    }
    ScriptedDevice& device() { return device_; }

private:
    ScriptedDevice device_;
    // Guards the three members below. The handlers and the accessors take it, so a test may change
    // the table while the device is in use.
    std::mutex lock_;
    std::map<std::string, Param> table_;
    uint32_t names_length_seen_ = 0;
    std::vector<uint64_t> sent_flags_;
};

Param integer(int32_t value, int32_t minimum = 0, int32_t maximum = 100, bool read_only = false) {
    Param p;
    p.minimum = minimum;
    p.maximum = maximum;
    p.read_only = read_only;
    p.value.integer = value;
    return p;
}

Param text(const std::string& value) {
    Param p;
    p.type = NRV_PARAM_TEXT;
    // Copies at most one byte less than the field holds; the last byte is left as the initialised
    // value has it, which keeps the longest text terminated.
    std::strncpy(p.value.text, value.c_str(), sizeof(p.value.text) - 1);
    return p;
}

// A request for one parameter: just the name is filled in and the rest is zero, so what a test
// finds in the other fields was put there by the call.
param_record named(const std::string& name) {
    param_record record{};
    std::strncpy(record.registry_name, name.c_str(), NRV_PARAM_NAME_SIZE - 1);
    return record;
}

// form tells how the value is to be read. Nothing here checks it against the type the device holds
// for that name.
param_set_record set_integer(const std::string& name, int32_t value) {
    param_set_record record{};
    std::strncpy(record.registry_name, name.c_str(), NRV_PARAM_NAME_SIZE - 1);
    record.form = NRV_PARAM_INT;
    record.value.integer = value;
    return record;
}

// A value longer than the field is cut to NRV_PARAM_VALUE_SIZE - 1 bytes, and the zeroed record
// supplies the NUL.
param_set_record set_text(const std::string& name, const std::string& value) {
    param_set_record record{};
    std::strncpy(record.registry_name, name.c_str(), NRV_PARAM_NAME_SIZE - 1);
    record.form = NRV_PARAM_TEXT;
    std::strncpy(record.value.text, value.c_str(), NRV_PARAM_VALUE_SIZE - 1);
    return record;
}

// The registry as the driver would read it.
class Registry {
public:
    explicit Registry(const std::string& root) : store_(root) {}
    // Any failure of the query counts as absent, including a Parameters key that does not exist
    // yet. That is what a test wants when nothing was to be written.
    bool has(const std::string& name) const {
        nrvstore::RegValue value;
        return store_.query_value(kParametersKey, name, &value) == 0;
    }
    nrvstore::RegValue value(const std::string& name) const {
        nrvstore::RegValue value;
        // A fatal assertion cannot be used in a function that returns a value. A failed read is
        // reported here and the empty value goes back, so the caller's comparison fails as well.
        EXPECT_EQ(store_.query_value(kParametersKey, name, &value), 0) << name;
        return value;
    }
    void put(const nrvstore::RegValue& value) {
        // The key must exist before a value can be put into it. Later calls find it there and must
        // still get 0. A failed assertion ends this function but not the test that called it.
        ASSERT_EQ(store_.create_key(kParametersKey, false, nullptr, nullptr), 0);
        ASSERT_EQ(store_.set_value(kParametersKey, value), 0);
    }

private:
    nrvstore::RegistryStore store_;
};

// The device offers ALPHA = 5 from 0 to 10, a read-only FIXED = 3, TEXT = "abc" and LIST = {4, 5}.
// They are added out of name order, so the order an enumeration gives comes from the device's map.
class ParamsWithDriver : public ::testing::Test {
protected:
    void SetUp() override {
        device_.add("ALPHA", integer(5, 0, 10));
        device_.add("FIXED", integer(3, 0, 10, true));
        device_.add("TEXT", text("abc"));
        Param array;
        array.type = NRV_PARAM_INT_LIST;
        array.value.list.count = 2;
        array.value.list.values[0] = 4;
        array.value.list.values[1] = 5;
        device_.add("LIST", array);
        handle_ = ctldev_open_raw("\\\\.\\vrc0");
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // GoogleTest runs this even when SetUp failed, so the handle may still be the invalid one.
        if (handle_ != INVALID_HANDLE_VALUE) ctldev_close_raw(handle_);
    }

    // Must stay the first member: the device and the registry below are built from its path, and
    // being destroyed in reverse order they are gone before it.
    ScriptedRoot root_;
    ParamDevice device_{root_.path()};
    Registry registry_{root_.path()};
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(ParamsWithDriver, GetAndSetGoThroughTheDriver) {
    param_record record = named("ALPHA");
    ASSERT_EQ(config_param_get(handle_, &record, 0), 0);
    EXPECT_EQ(record.type, NRV_PARAM_INT);
    EXPECT_EQ(record.current_value.integer, 5);
    EXPECT_EQ(record.maximum, 10);
    EXPECT_STREQ(record.help, "about ALPHA");

    param_set_record set = set_integer("ALPHA", 7);
    set.source_flags = 0x55;  // the request carries 0 whatever the caller left there
    ASSERT_EQ(config_param_set(handle_, &set, 0), 0);
    EXPECT_EQ(device_.get("ALPHA").value.integer, 7);
    // The caller's record still holds its name and value after the call, so it can be used again.
    EXPECT_STREQ(set.registry_name, "ALPHA");
    EXPECT_EQ(set.value.integer, 7);
    EXPECT_EQ(device_.sent_flags().back(), 0u);
    // A set without persist leaves the registry alone, also with force.
    EXPECT_FALSE(registry_.has("ALPHA"));

    param_set_record string = set_text("TEXT", "xyz");
    // With a driver present, force changes nothing: the set goes to the device as before.
    ASSERT_EQ(config_param_set(handle_, &string, param_flag_force), 0);
    record = named("TEXT");
    ASSERT_EQ(config_param_get(handle_, &record, 0), 0);
    EXPECT_EQ(record.type, NRV_PARAM_TEXT);
    EXPECT_STREQ(record.current_value.text, "xyz");
    EXPECT_FALSE(registry_.has("TEXT"));
}

TEST_F(ParamsWithDriver, DriverErrorsComeBackAsTheyAreAndPersistNothing) {
    param_record unknown = named("NOPE");
    // Force does not turn a driver's refusal into a registry read; it matters when there is no
    // driver to ask.
    EXPECT_EQ(config_param_get(handle_, &unknown, param_flag_force), -25);
    // The failed control is followed by exactly one probe on the same handle.
    const auto calls = device_.device().calls();
    // Must be fatal, since the next line indexes two back from the end.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].portable, NRV_IOCTL_GET_PARAM);
    EXPECT_EQ(calls.back().portable, NRV_IOCTL_GET_DEVICE_IDENT);

    struct Case {
        const char* name;
        int32_t value;
        int expected;
    } cases[] = {
        {"NOPE", 1, -25},   // unknown
        {"FIXED", 4, -13},  // read-only
        {"ALPHA", 11, -13}, // above the maximum
        {"ALPHA", -1, -13}, // below the minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value));
        param_set_record set = set_integer(c.name, c.value);
        // Both flags are set on purpose: even a forced persist must not store a value that the
        // driver refused.
        EXPECT_EQ(config_param_set(handle_, &set, param_flag_persist | param_flag_force), c.expected);
        EXPECT_FALSE(registry_.has(c.name));
    }
    EXPECT_EQ(device_.get("ALPHA").value.integer, 5);
}

TEST_F(ParamsWithDriver, PersistWritesTheRegistryByType) {
    param_set_record number = set_integer("ALPHA", 9);
    ASSERT_EQ(config_param_set(handle_, &number, param_flag_persist), 0);
    // The parameter's type decides the registry form: an integer becomes a double word, text
    // becomes a string, and a list becomes a string of comma-separated numbers such as "1,2,3".
    EXPECT_EQ(registry_.value("ALPHA"), nrvstore::RegValue::dword("ALPHA", 9));

    param_set_record string = set_text("TEXT", "two words");
    ASSERT_EQ(config_param_set(handle_, &string, param_flag_persist), 0);
    EXPECT_EQ(registry_.value("TEXT"), nrvstore::RegValue::sz("TEXT", "two words"));

    param_set_record array{};
    std::strcpy(array.registry_name, "LIST");
    array.form = NRV_PARAM_INT_LIST;
    array.value.list.count = 3;
    array.value.list.values[0] = 1;
    array.value.list.values[1] = 2;
    array.value.list.values[2] = 3;
    ASSERT_EQ(config_param_set(handle_, &array, param_flag_persist), 0);
    EXPECT_EQ(registry_.value("LIST"), nrvstore::RegValue::sz("LIST", "1,2,3"));

    // A driver that takes the set but reports the parameter read-only: persisting writes nothing.
    Param fixed = integer(3, 0, 10, false);
    // The table row is made writable so that the set succeeds, and the replaced get handler then
    // claims read-only. That splits the two answers the persist step depends on. The call still
    // answers 0, although nothing is stored.
    device_.add("FIXED", fixed);
    device_.device().on(NRV_IOCTL_GET_PARAM, [](ScriptedDevice::Request& r) {
        param_record record;
        if (!r.read_record(&record, sizeof(record))) return -14;
        record.read_only = 1;
        record.type = NRV_PARAM_INT;
        return r.write_record(&record, sizeof(record)) ? 0 : -14;
    });
    param_set_record read_only = set_integer("FIXED", 4);
    EXPECT_EQ(config_param_set(handle_, &read_only, param_flag_persist), 0);
    EXPECT_FALSE(registry_.has("FIXED"));
}

TEST_F(ParamsWithDriver, APersistWhoseReadBackFailsAnswersItsError) {
    // The first get of this test is the read-back that follows the set. The driver has taken the 6
    // by then, so the error concerns the persisting, and the registry must stay without the value.
    device_.device().fail_nth(NRV_IOCTL_GET_PARAM, 1, -5);
    param_set_record set = set_integer("ALPHA", 6);
    EXPECT_EQ(config_param_set(handle_, &set, param_flag_persist), -5);
    EXPECT_FALSE(registry_.has("ALPHA"));
}

TEST_F(ParamsWithDriver, EnumerateAnswersEveryRecordInNameOrder) {
    param_record* records = nullptr;
    // A positive result is the number of records, and the array then belongs to the caller, who
    // frees it with delete[].
    ASSERT_EQ(config_param_enumerate(handle_, &records), 4);
    ASSERT_NE(records, nullptr);
    // The full width announced by the count control is requested, not the 22 bytes the packed
    // names take.
    EXPECT_EQ(device_.names_length_seen(), 4 * NRV_PARAM_NAME_SIZE);
    const char* expected[] = {"ALPHA", "FIXED", "LIST", "TEXT"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(records[i].registry_name, expected[i]);
    EXPECT_EQ(records[1].read_only, 1u);
    EXPECT_EQ(records[2].type, NRV_PARAM_INT_LIST);
    EXPECT_EQ(records[2].current_value.list.count, 2u);
    EXPECT_STREQ(records[3].current_value.text, "abc");
    delete[] records;

    // The first failing get ends the walk with its error and hands nothing over.
    unsigned gets = 0;
    // The device counts the calls of a control over its whole life. The walk above made four gets,
    // so gets + 2 is the sixth: the second get of the next walk, after one record has been read.
    for (const auto& call : device_.device().calls()) gets += call.portable == NRV_IOCTL_GET_PARAM;
    device_.device().fail_nth(NRV_IOCTL_GET_PARAM, gets + 2, -12);
    // A pointer that is neither null nor valid: finding null afterwards shows that the function
    // cleared it. It must not be freed or followed.
    records = reinterpret_cast<param_record*>(1);
    EXPECT_EQ(config_param_enumerate(handle_, &records), -12);
    EXPECT_EQ(records, nullptr);
}

TEST_F(ParamsWithDriver, ANameListShorterThanTheCountGivesAnErrorNotEmptyRecords) {
    device_.device().on(NRV_IOCTL_GET_PARAM_NAMES, [](ScriptedDevice::Request& r) {
        const char names[] = "ALPHA";  // one name where four were counted
        // Sends 6 bytes, "ALPHA" and its NUL, and succeeds, so the shortage shows only in the
        // contents and not in the result of the control.
        return r.write_user(r.out_address() + sizeof(ctl_param_names), names, sizeof(names)) ? 0 : -14;
    });
    param_record* records = nullptr;
    // -25 is also what the device answers for a name that is not in its table. The record already
    // read for ALPHA must not be handed over.
    EXPECT_EQ(config_param_enumerate(handle_, &records), -25);
    EXPECT_EQ(records, nullptr);
}

TEST_F(ParamsWithDriver, ADriverThatGoesAwayPartWayIsAnErrorNotACount) {
    // After the first get no device opens any more: the next get answers 22 (no driver), which must not
    // pass for a count of 22 records out of an array of four.
    ScriptedDevice& device = device_.device();
    device.on(NRV_IOCTL_GET_PARAM, [&device](ScriptedDevice::Request& r) {
        param_record record;
        if (!r.read_record(&record, sizeof(record))) return -14;
        record.visible = 1;
        // Refuses later opens while this get still succeeds, so the walk has one good record when
        // the driver disappears.
        device.set_open_status(0xC0000022u);
        return r.write_record(&record, sizeof(record)) ? 0 : -14;
    });
    param_record* records = reinterpret_cast<param_record*>(1);
    // A single get reports the missing driver as a positive number. Here positive numbers are
    // counts, so the same number has to come back negated.
    EXPECT_EQ(config_param_enumerate(handle_, &records), -param_no_driver);
    EXPECT_EQ(records, nullptr);
}

TEST_F(ParamsWithDriver, ACountWhoseNameListCannotBeNamedIsRefused) {
    // count * 81 does not fit the request's 32-bit length word.
    device_.device().on(NRV_IOCTL_GET_PARAM_COUNT, [](ScriptedDevice::Request& r) {
        // 53024288 * 81 is 4294967328, which is 32 more than 2^32. Cut to 32 bits the length would
        // be 32, and a tiny buffer would pass for room for 53 million names.
        const ctl_param_count count{53024288u, 0};
        return r.write_record(&count, sizeof(count)) ? 0 : -14;
    });
    param_record* records = nullptr;
    EXPECT_EQ(config_param_enumerate(handle_, &records), -EINVAL);
    EXPECT_EQ(records, nullptr);
    // The refusal must come before the name request is sent, not from the device's answer to it.
    for (const auto& call : device_.device().calls()) EXPECT_NE(call.portable, NRV_IOCTL_GET_PARAM_NAMES);
}

TEST_F(ParamsWithDriver, TheLibraryFormAlwaysPersistsAndNeverReadsTheRegistry) {
    param_set_record set = set_integer("ALPHA", 8);
    // This form has no flags argument: the value goes to the driver and then into the registry, as
    // with param_flag_persist.
    ASSERT_EQ(library_param_set(handle_, &set), 0);
    EXPECT_EQ(registry_.value("ALPHA"), nrvstore::RegValue::dword("ALPHA", 8));
    param_record record = named("ALPHA");
    ASSERT_EQ(library_param_get(handle_, &record), 0);
    EXPECT_EQ(record.current_value.integer, 8);
    param_set_record fixed = set_integer("FIXED", 1);
    // A driver error passes through here unchanged as well.
    EXPECT_EQ(library_param_set(handle_, &fixed), -13);
}

// No device is set up on this root, so the calls find no driver and the registry is the only
// possible source.
class ParamsWithoutDriver : public ::testing::Test {
protected:
    ScriptedRoot root_;
    Registry registry_{root_.path()};
};

TEST_F(ParamsWithoutDriver, ForcedGetReadsTheRegistryByValueType) {
    registry_.put(nrvstore::RegValue::dword("NUMBER", 42));
    registry_.put(nrvstore::RegValue::sz("WORDS", "some text"));
    // A binary value has no matching parameter type, so the forced get below must refuse it
    // instead of reading its four bytes as a number.
    registry_.put(nrvstore::RegValue::binary("BYTES", {1, 2, 3, 4}));

    param_record record = named("NUMBER");
    record.read_only = 1;  // left over by the caller: not the driver's word
    ASSERT_EQ(config_param_get(INVALID_HANDLE_VALUE, &record, param_flag_force), 0);
    EXPECT_EQ(record.type, NRV_PARAM_INT);
    EXPECT_EQ(record.current_value.integer, 42);
    // In a forced get these two fields are set by the function: read_only is cleared and visible
    // becomes 1, whatever the record held before.
    EXPECT_EQ(record.read_only, 0u);
    EXPECT_EQ(record.visible, 1u);
    EXPECT_STREQ(record.registry_name, "NUMBER");

    record = named("WORDS");
    ASSERT_EQ(config_param_get(INVALID_HANDLE_VALUE, &record, param_flag_force), 0);
    EXPECT_EQ(record.type, NRV_PARAM_TEXT);
    EXPECT_STREQ(record.current_value.text, "some text");

    record = named("MISSING");
    // Registry failures come back as positive numbers, unlike the negative ones of the driver. The
    // cast avoids comparing signed with unsigned.
    EXPECT_EQ(config_param_get(INVALID_HANDLE_VALUE, &record, param_flag_force), static_cast<int>(ERROR_FILE_NOT_FOUND));
    record = named("BYTES");
    EXPECT_EQ(config_param_get(INVALID_HANDLE_VALUE, &record, param_flag_force), param_bad_format);
    uint32_t number = 0;
    // The typed reader refuses a value of another type and does not try to convert it.
    EXPECT_EQ(registry_read_dword("WORDS", &number), param_bad_format);

    // Without force, and in the library's form, nothing is read.
    record = named("NUMBER");
    EXPECT_EQ(config_param_get(INVALID_HANDLE_VALUE, &record, 0), param_no_driver);
    EXPECT_EQ(library_param_get(INVALID_HANDLE_VALUE, &record), param_no_driver);
}

TEST_F(ParamsWithoutDriver, ALongStringIsCutToItsFieldAndEnded) {
    // One byte more than fits beside the NUL: NRV_PARAM_VALUE_SIZE characters are stored and one
    // less comes back.
    registry_.put(nrvstore::RegValue::sz("LONG", std::string(NRV_PARAM_VALUE_SIZE, 'x')));
    // A multi-byte character that would straddle the end is left out whole.
    registry_.put(nrvstore::RegValue::sz("WIDE", std::string(NRV_PARAM_VALUE_SIZE - 2, 'y') + "\xC3\xA9"));
    // Filled with '!' so that a NUL found later was written by the function. The buffer has
    // exactly the size of the field.
    std::vector<char> text(NRV_PARAM_VALUE_SIZE, '!');
    ASSERT_EQ(registry_read_string("LONG", text.data()), 0);
    EXPECT_EQ(strnlen(text.data(), NRV_PARAM_VALUE_SIZE), NRV_PARAM_VALUE_SIZE - 1);
    ASSERT_EQ(registry_read_string("WIDE", text.data()), 0);
    EXPECT_EQ(std::string(text.data()), std::string(NRV_PARAM_VALUE_SIZE - 2, 'y'));
}

TEST_F(ParamsWithoutDriver, ForcedSetWritesOnlyWhenPersisting) {
    param_set_record set = set_integer("NUMBER", 12);
    // Without a driver, force decides whether the call is accepted and persist whether anything is
    // written. Force alone answers 0 and stores nothing, persist alone is refused, and both
    // together write the value.
    EXPECT_EQ(config_param_set(INVALID_HANDLE_VALUE, &set, 0), param_no_driver);
    EXPECT_EQ(config_param_set(INVALID_HANDLE_VALUE, &set, param_flag_force), 0);
    EXPECT_FALSE(registry_.has("NUMBER"));
    EXPECT_EQ(config_param_set(INVALID_HANDLE_VALUE, &set, param_flag_persist), param_no_driver);
    EXPECT_EQ(config_param_set(INVALID_HANDLE_VALUE, &set, param_flag_persist | param_flag_force), 0);
    EXPECT_EQ(registry_.value("NUMBER"), nrvstore::RegValue::dword("NUMBER", 12));
    EXPECT_EQ(library_param_set(INVALID_HANDLE_VALUE, &set), param_no_driver);

    param_set_record bad = set_integer("ODD", 1);
    bad.form = 7;
    // An unknown form is refused with 1 before anything is stored, even with both flags set.
    EXPECT_EQ(config_param_set(INVALID_HANDLE_VALUE, &bad, param_flag_persist | param_flag_force), 1);
    EXPECT_FALSE(registry_.has("ODD"));
}

TEST_F(ParamsWithoutDriver, BypassEccIsTheStoredDoubleWordOrMinusOne) {
    EXPECT_EQ(registry_bypass_ecc(), -1);
    registry_.put(nrvstore::RegValue::sz("BYPASS_ECC", "1"));
    // A string "1" is not converted: the wrong type gives -1, just like a missing value.
    EXPECT_EQ(registry_bypass_ecc(), -1);
    registry_.put(nrvstore::RegValue::dword("BYPASS_ECC", 1));
    EXPECT_EQ(registry_bypass_ecc(), 1);
}

TEST(IntArrayText, ParsesCommaPieces) {
    // Each piece is read as a number with leading blanks and a sign allowed, and what follows the
    // digits is ignored, so " -4,+5,6x" gives -4, 5 and 6. An empty piece counts as 0, and a
    // number too large becomes INT32_MAX. An empty text is refused with a count of 0.
    struct Case {
        const char* text;
        int result;
        std::vector<int32_t> values;
    } cases[] = {
        {"7", 0, {7}},
        {"1,2,3", 0, {1, 2, 3}},
        {" -4,+5,6x", 0, {-4, 5, 6}},
        {"1,,2", 0, {1, 0, 2}},
        {"99999999999", 0, {INT32_MAX}},
        {"", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser takes writable text, so it gets a copy and the table's literals are left
        // alone.
        std::string copy = c.text;
        int_array_value value;
        // Garbage in advance shows that the count and the zero behind the last value are written
        // by the parser and were not there before.
        std::memset(&value, 0xAB, sizeof(value));
        EXPECT_EQ(int_array_parse(copy.data(), &value), c.result);
        ASSERT_EQ(value.count, c.values.size());
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(value.values[i], c.values[i]);
        // The slot after the last value must be 0. That index is valid because the rows hold at
        // most three values.
        EXPECT_EQ(value.values[c.values.size()], 0);
    }
    std::string none = "1";
    EXPECT_EQ(int_array_parse(none.data(), nullptr), 1);

    // More values than the array holds: refused, the array never written past.
    std::string many;
    // Builds "1,2,...,300", where slot i gets i + 1. The value 256 in the last slot checked below
    // therefore shows that the array was filled in order up to its end before the parse was
    // refused.
    for (int i = 0; i < 300; ++i) many += (i ? "," : "") + std::to_string(i + 1);
    int_array_value value;
    EXPECT_EQ(int_array_parse(many.data(), &value), 1);
    EXPECT_EQ(value.count, NRV_PARAM_LIST_MAX);
    EXPECT_EQ(value.values[NRV_PARAM_LIST_MAX - 1], 256);
}

TEST(IntArrayText, FormatsWithinItsBuffer) {
    int_array_value value{};
    value.count = 3;
    value.values[0] = 1;
    value.values[1] = -2;
    value.values[2] = 30;
    char text[16];
    ASSERT_EQ(int_array_format(&value, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "1,-2,30");
    // "1,-2,30" has 7 characters, so 8 bytes are enough and 7 are not.
    EXPECT_EQ(int_array_format(&value, text, 8), 0);  // exactly fits with its NUL
    EXPECT_EQ(int_array_format(&value, text, 7), 1);
    // Even after a refusal the text is terminated inside the 7 bytes, so a caller may still print
    // it.
    EXPECT_LT(strnlen(text, 7), 7u);
    value.count = 0;
    ASSERT_EQ(int_array_format(&value, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "");
    // A count above the array's size is refused, as following it would read past the last slot.
    value.count = NRV_PARAM_LIST_MAX + 1;
    EXPECT_EQ(int_array_format(&value, text, sizeof(text)), 1);
    EXPECT_EQ(int_array_format(nullptr, text, sizeof(text)), 1);

    // The widest array fits the registry's text.
    value.count = NRV_PARAM_LIST_MAX;
    // INT32_MIN prints as 11 characters. 256 of them with 255 commas and the NUL need 2816 + 255 +
    // 1 = 3072 bytes, which NRV_PARAM_VALUE_SIZE must cover for a full list to be persisted.
    for (uint32_t i = 0; i < NRV_PARAM_LIST_MAX; ++i) value.values[i] = INT32_MIN;
    std::vector<char> wide(NRV_PARAM_VALUE_SIZE);
    EXPECT_EQ(int_array_format(&value, wide.data(), wide.size()), 0);
}

}  // namespace
