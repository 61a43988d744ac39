// Error records: the built-in messages with their placeholders cut out or filled in, the message
// providers and which one a code reaches, and records that never run past their 1023 characters, even
// for a provider's text or a long argument; a provider's text is never taken for a format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error.h"

using namespace hxl;

namespace {

TEST(ErrorRecord, PlaceholdersAreCutOutByTheirTwoForms) {
    struct Case {
        int64_t code;
        const char* message;
    } cases[] = {
        {0, ""},
        {1, "Invalid handle."},
        {99, "Device is not a control device."},
        {17, "%s is not available."},
        {11, "Internal failure."},
        {4, "Invalid attribute %u specified for object."},
        {12, "Missing required to perform function.."},
        {87, "The pid:%d currently holds a lock on the device in slot %d."},
        {250, unrecognized_error_message},
        {-3, unrecognized_error_message},
    };
    for (const Case& c : cases) {
        hxl_error record;
        memset(&record, 0x55, sizeof(record));
        EXPECT_EQ(hxl_set_error(c.code, &record), c.code);
        EXPECT_EQ(record.code, c.code);
        EXPECT_STREQ(record.message, c.message) << c.code;
    }
    EXPECT_EQ(hxl_set_error(36, nullptr), 36);
}

TEST(ErrorRecord, FormattedMessagesFillTheBuiltInText) {
    hxl_error record{};
    EXPECT_EQ(hxl_set_errorf(5, &record, 289u, "qrn"), 5);
    EXPECT_STREQ(record.message, "Attribute 289 is not settable for object qrn.");
    hxl_set_errorf(99, &record, "\\\\.\\vrc3");
    EXPECT_STREQ(record.message, "Device '\\\\.\\vrc3' is not a control device.");
    hxl_set_errorf(300, &record, "ignored");
    EXPECT_STREQ(record.message, unrecognized_error_message);
    EXPECT_EQ(hxl_set_errorf(17, nullptr, "x"), 17);

    // An argument longer than the record is cut at 1023 characters.
    const std::string name(3000, 'n');
    memset(&record, 0x55, sizeof(record));
    hxl_set_errorf(17, &record, name.c_str());
    EXPECT_EQ(strnlen(record.message, sizeof(record.message)), HXL_MESSAGE_SIZE - 1);
    EXPECT_EQ(std::string(record.message), name.substr(0, HXL_MESSAGE_SIZE - 1));
}

const char* provider_100(int64_t) { return "from the provider of 100"; }
const char* provider_200(int64_t) { return "from the provider of 200"; }
const char* provider_zero(int64_t) { return "never asked"; }
const char* provider_format(int64_t) { return "card %s at %n 100% worn %s%s%s"; }
const char* provider_long(int64_t) {
    static const std::string text(5000, 'p');
    return text.c_str();
}
const char* provider_other(int64_t) { return "another"; }

// The provider table is process-wide and fills up, so its cases run in order in one test.
TEST(ErrorRecord, ProvidersTakeTheCodesFromTheirKeyUp) {
    EXPECT_EQ(hxl_register_error_messages(0, provider_zero), 0);
    EXPECT_STREQ(error_message(150), unrecognized_error_message);  // a key of 0 ends the table

    EXPECT_EQ(hxl_register_error_messages(200, provider_200), 0);
    EXPECT_STREQ(error_message(150), unrecognized_error_message);
    EXPECT_STREQ(error_message(250), "from the provider of 200");
    EXPECT_EQ(hxl_register_error_messages(100, provider_100), 1);  // registered after the larger key
    EXPECT_STREQ(error_message(150), "from the provider of 100");
    EXPECT_STREQ(error_message(200), "from the provider of 200");
    EXPECT_STREQ(error_message(99), "Device '%s' is not a control device.");

    // The same key again replaces its provider in place.
    EXPECT_EQ(hxl_register_error_messages(100, provider_other), 1);
    EXPECT_STREQ(error_message(150), "another");
    EXPECT_EQ(hxl_register_error_messages(100, provider_100), 1);

    // A provider's text is inserted as it stands: its conversions are not the caller's arguments.
    EXPECT_EQ(hxl_register_error_messages(300, provider_format), 2);
    hxl_error record{};
    EXPECT_EQ(hxl_set_errorf(300, &record, 7), 300);
    EXPECT_STREQ(record.message, "card %s at %n 100% worn %s%s%s");
    EXPECT_EQ(hxl_set_error(301, &record), 301);
    EXPECT_STREQ(record.message, "card at %n 100% worn%s%s");

    // A text longer than the record is cut at 1023 characters.
    EXPECT_EQ(hxl_register_error_messages(400, provider_long), 3);
    memset(&record, 0x55, sizeof(record));
    hxl_set_errorf(400, &record);
    EXPECT_EQ(strnlen(record.message, sizeof(record.message)), HXL_MESSAGE_SIZE - 1);
    memset(&record, 0x55, sizeof(record));
    hxl_set_error(450, &record);
    EXPECT_EQ(strnlen(record.message, sizeof(record.message)), HXL_MESSAGE_SIZE - 1);

    // Twenty distinct keys fill the table; a twenty-first changes nothing.
    for (uint64_t key = 1000; key < 1016; ++key)
        EXPECT_EQ(hxl_register_error_messages(key, provider_other), static_cast<int>(key - 1000 + 4));
    EXPECT_EQ(hxl_register_error_messages(5000, provider_100), HXL_PROVIDER_SLOTS);
    EXPECT_STREQ(error_message(5001), "another");  // still the provider of key 1015
}

}  // namespace
