// The driver's interface level and version as the programs check them: the compatibility check, the
// version report and its diagnoses, the incompatibility message, and the wrappers that add to a record.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nrvtools/ctldev.h"
#include "nrvtools/pordin.h"
#include "nrvtools/release.h"
#include "scripted_device.h"

using namespace nrvtools;
using Request = ScriptedDevice::Request;

namespace {

// A driver to script: its interface level, its version record (absent: the control fails with ENOTTY) and
// its version text (absent: likewise).
struct Driver {
    // A default Driver has level 61.0 but neither record nor text, so whatever a test gets from it
    // rests on the interface level alone.
    std::optional<ctl_api_version> api = ctl_api_version{61, 0};
    std::optional<version_info> info;
    std::optional<std::string> text;
};

// Scripts the device from the driver. Channel count and device ident are answered for every
// driver; the other three controls get a handler only when their field is set. Handlers capture
// copies, so a temporary such as Driver{} may be passed. They return 0 or a negative errno; -14 is
// -EFAULT, for a record that could not be written back.
void serve(ScriptedDevice& device, const Driver& driver) {
    device.on(NRV_IOCTL_GET_CHANNEL_COUNT, [](Request& r) {
        const uint32_t one = 1;
        return r.write_record(&one, sizeof(one)) ? 0 : -14;
    });
    device.on(NRV_IOCTL_GET_DEVICE_IDENT, [](Request& r) {
        ctldev_info_record record{};
        // The ident record says 61 whatever driver.api holds. A test that sets level 60 changes
        // only what the API version control answers, and the version record if it edits that too.
        record.api_major = 61;
        return r.write_record(&record, sizeof(record)) ? 0 : -14;
    });
    if (driver.api) {
        const ctl_api_version api = *driver.api;
        device.on(NRV_IOCTL_GET_API_VERSION, [api](Request& r) { return r.write_record(&api, sizeof(api)) ? 0 : -14; });
    }
    if (driver.info) {
        const version_info info = *driver.info;
        device.on(NRV_IOCTL_GET_VERSION_INFO,
                  [info](Request& r) { return r.write_record(&info, sizeof(info)) ? 0 : -14; });
    }
    if (driver.text) {
        const std::string text = *driver.text;
        device.on(NRV_IOCTL_GET_VERSION_STRING, [text](Request& r) {
            // The reply is the full 1024-byte field, zeroed first. A text of 1024 characters or
            // more would be cut to 1023 and a NUL.
            char buffer[1024] = {};
            std::snprintf(buffer, sizeof(buffer), "%s", text.c_str());
            return r.write_record(buffer, sizeof(buffer)) ? 0 : -14;
        });
    }
}

// Builds a version record whose numbers and text are independent, so a test can make them
// disagree. The level is fixed at 61; a test of another level must overwrite api_major and
// api_minor afterwards. The two reserved bytes are markers that VersionReportFields looks for in
// the report.
version_info info_of(uint32_t major, uint32_t minor, uint32_t micro, uint32_t build, const char* text) {
    version_info info{};
    info.mode = 1;
    info.api_major = 61;
    info.driver_major = major;
    info.driver_minor = minor;
    info.driver_micro = micro;
    info.driver_build = build;
    info.reserved12[0] = 0x11;
    info.reserved12[1] = 0x22;
    std::snprintf(info.version_text, sizeof(info.version_text), "%s", text);
    return info;
}

// A closed descriptor that names its device by index: the device pointer and open_count stay zero,
// and the call under test has to do the opening.
pordin_handle descriptor_of(uint32_t index) {
    pordin_handle d{};
    d.type = 6;
    d.kind = pordin_kind_index;
    d.index = index;
    return d;
}

class CtldevVersion : public ::testing::Test {
protected:
    // Each test gets its own root, so a device exists only if that test creates it. The devices
    // are locals of the test body and are gone before the root is destroyed.
    ScriptedRoot root;
};

TEST_F(CtldevVersion, CompatibilityFollowsTheInterfaceLevelWhenItCanBeRead) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    Driver driver;
    driver.api = ctl_api_version{60, 0};
    driver.info = info_of(3, 2, 6, 1212, NRV_TOOLS_VERSION_TEXT);
    driver.text = NRV_TOOLS_VERSION_TEXT;
    serve(vrc0, driver);
    pordin_handle d = descriptor_of(0);
    int compatible = -1;
    EXPECT_EQ(check_driver_compatible(&d, &compatible), 0);
    EXPECT_EQ(compatible, 0);  // level 60, although the texts agree
    // The check opened the device itself and must give the descriptor back closed.
    EXPECT_EQ(d.device, nullptr);
    EXPECT_EQ(d.open_count, 0);

    ScriptedDevice vrc1(root.path(), "vrc1");
    serve(vrc1, Driver{});
    // Driver{} has no text or record, so level 61 is enough by itself. The 0 left in compatible by
    // the first check makes the 1 below a real write.
    d = descriptor_of(1);
    EXPECT_EQ(check_driver_compatible(&d, &compatible), 0);
    EXPECT_EQ(compatible, 1);
}

TEST_F(CtldevVersion, WithoutTheInterfaceQueryOnlyTheExactBuildTextIsCompatible) {
    const std::string exact = NRV_TOOLS_VERSION_TEXT;
    std::string last_changed = exact;
    // Changes just the last character and keeps the length: a final 0 becomes 1, anything else
    // becomes 0. A comparison that stopped one character early would miss it.
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    const struct {
        std::optional<std::string> text;
        bool info;
        int result;
        int compatible;
    } cases[] = {
        {exact, false, 0, 1},
        {last_changed, false, 0, 0},
        {exact + " ", false, 0, 0},              // longer: the NUL is compared too
        {exact.substr(0, 32), false, 0, 0},      // shorter
        {exact, true, 0, 0},                     // the record gives "3.2.6", never the build text
        {std::nullopt, false, pordin_no_version, 0},
    };
    for (const auto& c : cases) {
        // Made anew in each pass and destroyed at its end, so every case starts with a fresh vrc0
        // and no handlers left from the case before.
        ScriptedDevice vrc0(root.path(), "vrc0");
        Driver driver;
        // With no level to read, the check has to fall back to comparing texts.
        driver.api.reset();
        driver.text = c.text;
        // The record carries the exact build text and the text control offers it as well, yet this
        // case expects 0: a record that can be read takes precedence over the text control.
        if (c.info) driver.info = info_of(3, 2, 6, 1212, exact.c_str());
        serve(vrc0, driver);
        pordin_handle d = descriptor_of(0);
        // Starting from -1 shows that the check stores 0 even when it fails, as in the case
        // without any version.
        int compatible = -1;
        EXPECT_EQ(check_driver_compatible(&d, &compatible), c.result) << c.text.value_or("(none)");
        EXPECT_EQ(compatible, c.compatible) << c.text.value_or("(none)");
        EXPECT_EQ(d.device, nullptr);
    }
}

TEST_F(CtldevVersion, CompatibilityCheckRefusesBadDescriptors) {
    int compatible = -1;
    EXPECT_EQ(check_driver_compatible(nullptr, &compatible), pordin_bad_argument);
    // The result is cleared even when the descriptor is null, so a caller that ignores the return
    // value still reads "not compatible".
    EXPECT_EQ(compatible, 0);
    pordin_handle d = descriptor_of(0);
    d.type = 2048;
    EXPECT_EQ(check_driver_compatible(&d, &compatible), pordin_bad_argument);
    // Rebuilt before each change, so only one field is wrong at a time. A bad type is a bad
    // argument, while an unknown kind is reported as unsupported.
    d = descriptor_of(0);
    d.kind = 3;
    EXPECT_EQ(check_driver_compatible(&d, &compatible), pordin_unsupported);
    d = descriptor_of(9);  // nothing at 9
    EXPECT_EQ(check_driver_compatible(&d, &compatible), pordin_open_failed);
    EXPECT_EQ(compatible, 0);
}

TEST_F(CtldevVersion, DriverVersionOfADescriptor) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    Driver driver;
    driver.info = info_of(3, 2, 6, 1212, NRV_TOOLS_VERSION_TEXT);
    serve(vrc0, driver);
    pordin_handle d = descriptor_of(0);

    pordin_driver_version v{};
    // The caller states which record version it wants before the call, and that decides how much
    // of the structure is filled.
    v.record_version = 6;
    EXPECT_EQ(pordin_get_driver_version(&d, &v), 0);
    // The text comes back as the short three-part version; the build number 1212 is found only in
    // its own field.
    EXPECT_STREQ(v.text, "3.2.6");
    EXPECT_EQ(v.driver_build, 1212u);

    // Record version 1 has no numbers: nothing is written past the text.
    pordin_driver_version one;
    // The pattern makes untouched memory visible: driver_major must still read as four 0xAB bytes
    // after the call.
    std::memset(&one, 0xAB, sizeof(one));
    one.record_version = 1;
    EXPECT_EQ(pordin_get_driver_version(&d, &one), 0);
    EXPECT_STREQ(one.text, "3.2.6");
    EXPECT_EQ(one.driver_major, 0xABABABABu);

    // Record versions 0 and 2048 are both refused, although the descriptor is good and the same
    // call succeeded above.
    for (uint32_t bad : {0u, 2048u}) {
        v.record_version = bad;
        EXPECT_EQ(pordin_get_driver_version(&d, &v), pordin_bad_argument);
    }
    EXPECT_EQ(pordin_get_driver_version(&d, nullptr), pordin_bad_argument);
    // Neither the successful calls nor the refused ones leave the descriptor open.
    EXPECT_EQ(d.device, nullptr);
}

// A descriptor whose words already say "open" without a device object of ours: refused, not followed,
// and given back as it was.
TEST_F(CtldevVersion, AnOpenDescriptorWithoutADeviceObjectIsRefused) {
    // The device is present and would answer, so the refusals below cannot come from a failed
    // open.
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve(vrc0, Driver{});
    // Two ways to look open with a null device pointer: this one by its kind, the next one only by
    // a nonzero open_count.
    pordin_handle counted = descriptor_of(0);
    counted.type = 1;
    counted.kind = pordin_kind_open;
    pordin_handle byte = descriptor_of(0);
    byte.open_count = 1;
    for (pordin_handle* d : {&counted, &byte}) {
        // The whole structure is compared with this copy at the end, so a change to any field,
        // such as a count raised and not lowered again, fails the test.
        const pordin_handle before = *d;
        int compatible = -1;
        // Cleared first so that EINVAL must have been set by the check itself.
        errno = 0;
        EXPECT_EQ(check_driver_compatible(d, &compatible), pordin_invalid) << d->type;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(compatible, 0);
        pordin_driver_version v{};
        v.record_version = 6;
        EXPECT_EQ(pordin_get_driver_version(d, &v), pordin_invalid) << d->type;
        EXPECT_EQ(std::memcmp(d, &before, sizeof(before)), 0) << d->type;
    }
    // Refusing has to happen before any open: the device saw none from either descriptor.
    EXPECT_TRUE(vrc0.opens().empty());
}

// The driver's texts fill their whole fields without a NUL: what the programs keep is still a text.
TEST_F(CtldevVersion, UnterminatedDriverTextsAreCutAndTerminated) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve(vrc0, Driver{});
    // Driver{} scripted neither control, so these handlers are the only source of the record and
    // the text.
    vrc0.on(NRV_IOCTL_GET_VERSION_INFO, [](Request& r) {
        version_info info = info_of(3, 2, 6, 1, "");
        std::memset(info.version_text, 'x', sizeof(info.version_text));
        return r.write_record(&info, sizeof(info)) ? 0 : -14;
    });
    vrc0.on(NRV_IOCTL_GET_VERSION_STRING, [](Request& r) {
        char text[1024];
        std::memset(text, 'v', sizeof(text));
        return r.write_record(text, sizeof(text)) ? 0 : -14;
    });
    HANDLE raw = ctldev_open_raw("/dev/vrc0");
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    version_info info{};
    EXPECT_EQ(get_version_info(raw, &info), 0);
    // Only the last byte of the 1024-byte field is given up for the NUL; the character before it
    // survives.
    EXPECT_EQ(info.version_text[1023], '\0');
    EXPECT_EQ(info.version_text[1022], 'x');
    char text[version_string_size];
    std::memset(text, 0x55, sizeof(text));
    EXPECT_EQ(get_version_string(raw, text), 0);
    // This buffer is smaller than the driver's 1024 bytes: 254 characters are kept, at 0 to 253,
    // and the NUL goes to 254.
    EXPECT_EQ(text[254], '\0');
    EXPECT_EQ(text[253], 'v');
    ctldev_close_raw(raw);

    driver_version_report report;
    EXPECT_EQ(get_driver_version_report("/dev/vrc0", &report), 0);
    EXPECT_EQ(report.version_text[1023], '\0');
    // Without the record the text comes straight from the version-text control.
    vrc0.fail_nth(NRV_IOCTL_GET_VERSION_INFO, 3, -5);
    // The fill proves that record_read and the terminator are written by the call and not left
    // over from the report before.
    std::memset(&report, 0x55, sizeof(report));
    EXPECT_EQ(get_driver_version_report("/dev/vrc0", &report), 0);
    EXPECT_EQ(report.record_read, 0);
    EXPECT_EQ(report.version_text[1023], '\0');
    // The report keeps 1023 characters of the text, where get_version_string above kept 254.
    EXPECT_EQ(report.version_text[1022], 'v');
}

// Truncation works in place: the third dot becomes the NUL and its address is returned. With fewer
// than three dots the text is left alone and the result is null. In "..." the third dot is the
// last character, which leaves "..".
TEST(CtldevVersionText, TruncateCutsAtTheThirdDot) {
    const struct {
        const char* in;
        const char* out;
        bool cut;
    } cases[] = {
        {"3.2.6.1212 pinnacles@a1b2c3d4e5f0", "3.2.6", true},
        {"3.2.6.", "3.2.6", true},
        {"...", "..", true},
        {"3.2.6", "3.2.6", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        // A writable copy, since the function changes its argument and the inputs are literals.
        char text[64];
        std::snprintf(text, sizeof(text), "%s", c.in);
        char* at = truncate_version_text(text);
        EXPECT_STREQ(text, c.out) << c.in;
        EXPECT_EQ(at != nullptr, c.cut) << c.in;
        if (at != nullptr) {
            // The returned pointer is the new end of the text: for "3.2.6.1212 ..." it is text +
            // 5.
            EXPECT_EQ(at, text + std::strlen(c.out));
        }
    }
    EXPECT_EQ(truncate_version_text(nullptr), nullptr);
}

// Returns what the message writes to stderr. The call names no device, so the driver version shown
// depends on which devices the test has in its root at that moment.
std::string incompatibility_output() {
    ::testing::internal::CaptureStderr();
    report_incompatible_version("nrv-config");
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(CtldevVersion, IncompatibilityMessage) {
    const std::string head =
        "Error: This version of nrv-config is not compatible with the running driver.\n"
        "Please install a nrv-config that matches the driver's version.\n"
        "nrv-config version: 3.2.6\n";
    // The root is still empty here, so there is no driver to ask and the placeholder is printed.
    EXPECT_EQ(incompatibility_output(), head + "HXL driver version: Version is not available\n");

    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"3.2.6.1212 pinnacles@a1b2c3d4e5f0", "3.2.6"},
        {"3.2-beta", "3.2-beta"},
    };
    for (const auto& c : cases) {
        // Only vrc2 exists, so the search must go on past the missing vrc0 and vrc1. The first
        // text is shown cut at its third dot; "3.2-beta" has a single dot and is shown whole.
        ScriptedDevice vrc2(root.path(), "vrc2");
        Driver driver;
        driver.text = c.text;
        serve(vrc2, driver);
        EXPECT_EQ(incompatibility_output(), head + "HXL driver version: " + c.shown + "\n");
    }

    // The first device that answers gives the text.
    ScriptedDevice vrc1(root.path(), "vrc1");
    // vrc1 can be opened but has no version text, so it is passed over and vrc4 supplies the text.
    // driver_version_text returns it uncut; the shortening belongs to the message.
    serve(vrc1, Driver{});
    ScriptedDevice vrc4(root.path(), "vrc4");
    Driver with_text;
    with_text.text = "4.0.1.7 x@y";
    serve(vrc4, with_text);
    char text[version_string_size];
    EXPECT_EQ(driver_version_text(text), 0);
    EXPECT_STREQ(text, "4.0.1.7 x@y");
}

TEST_F(CtldevVersion, VersionReportFields) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    Driver driver;
    driver.info = info_of(3, 2, 6, 1212, NRV_TOOLS_VERSION_TEXT);
    serve(vrc0, driver);
    driver_version_report report;
    // Filled with a pattern so that the flags and numbers below must have been written by the
    // call.
    std::memset(&report, 0x5A, sizeof(report));
    EXPECT_EQ(get_driver_version_report_index(0, &report), 0);
    EXPECT_EQ(report.numbers_valid, 1);
    EXPECT_EQ(report.record_read, 1);
    EXPECT_EQ(report.compatible, 1);
    EXPECT_EQ(report.driver_micro, 6u);
    EXPECT_EQ(report.driver_build, 1212u);
    EXPECT_EQ(report.api_major, 61u);
    // The second marker from info_of: the record's reserved bytes are carried over into the
    // report.
    EXPECT_EQ(report.reserved[1], 0x22u);
    EXPECT_STREQ(report.version_text, NRV_TOOLS_VERSION_TEXT);
    // The report is optional; with null the caller still gets the verdict.
    EXPECT_EQ(get_driver_version_report("/dev/vrc0", nullptr), 0);

    // Without the record: the interface numbers and the text only.
    ScriptedDevice vrc1(root.path(), "vrc1");
    Driver old;
    old.api = ctl_api_version{60, 3};
    old.text = "3.1.0.5 old@1";
    serve(vrc1, old);
    // The result 1 means that a report was made but the driver is not compatible.
    EXPECT_EQ(get_driver_version_report_index(1, &report), 1);
    EXPECT_EQ(report.numbers_valid, 0);
    EXPECT_EQ(report.record_read, 0);
    EXPECT_EQ(report.compatible, 0);
    EXPECT_EQ(report.api_major, 60u);
    EXPECT_EQ(report.api_minor, 3u);
    // The same report held 3 here after vrc0. Numbers that this driver does not supply must be
    // zeroed, not left from the previous call.
    EXPECT_EQ(report.driver_major, 0u);
    EXPECT_STREQ(report.version_text, "3.1.0.5 old@1");

    // No device has index 5. The text must change too, or the report would still show vrc1's
    // version.
    EXPECT_EQ(get_driver_version_report_index(5, &report), version_report_no_device);
    EXPECT_STREQ(report.version_text, "No version info provided");
}

TEST_F(CtldevVersion, MismatchReportMessages) {
    Driver numbers;
    numbers.api = ctl_api_version{60, 1};
    numbers.info = info_of(3, 1, 9, 44, "3.1.9.44 old@2");
    // info_of always writes level 61, so the record is brought in line with the 60.1 that the
    // control answers.
    numbers.info->api_major = 60;
    numbers.info->api_minor = 1;
    // Without a record there are no numbers to print, so the message shows the driver's text in
    // full, build part included.
    Driver text_only;
    text_only.api = ctl_api_version{62, 0};
    text_only.text = "4.0.0.1 new@3";
    Driver no_api;
    no_api.api.reset();
    // The level can be read and is wrong, but with neither record nor text the message is the same
    // as when the level itself is missing.
    Driver no_text;
    no_text.api = ctl_api_version{60, 0};
    Driver current;
    current.text = NRV_TOOLS_VERSION_TEXT;
    const struct {
        const char* what;
        std::optional<Driver> driver;
        // A mismatch and an unreadable version both give -1 and differ only in what is printed. A
        // missing device gives 5 and prints nothing.
        int result;
        std::string printed;
    } cases[] = {
        {"compatible", current, 0, ""},
        {"no device", std::nullopt, 5, ""},
        {"numbers", numbers, -1,
         "Error: API version mismatch between nrv-config and the Norvan driver.\n"
         "\tnrv-config: expected v61.0, found v60.1\n"
         "\t    Driver: expected v3.2.6, found v3.1.9\n"},
        {"text", text_only, -1,
         "Error: API version mismatch between nrv-config and the Norvan driver.\n"
         "\tnrv-config: expected v61.0, found v62.0\n"
         "\t    Driver: expected v3.2.6, found v4.0.0.1 new@3\n"},
        {"no interface level", no_api, -1, "Error: Could not retrieve driver version information.\n"},
        {"no version at all", no_text, -1, "Error: Could not retrieve driver version information.\n"},
    };
    for (const auto& c : cases) {
        // Left empty for the "no device" case. Otherwise it lives for one pass, which frees the
        // name vrc0 for the next case.
        std::optional<ScriptedDevice> device;
        if (c.driver) {
            device.emplace(root.path(), "vrc0");
            serve(*device, *c.driver);
        }
        ::testing::internal::CaptureStderr();
        // The output is collected before the result is checked, so the capture has ended by the
        // time the next pass starts another.
        const int result = report_api_mismatch_index(0, "nrv-config", nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

TEST_F(CtldevVersion, VersionQueriesOnAHandle) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    Driver driver;
    driver.api = ctl_api_version{61, 4};
    // Longer than the 254 characters that get_version_string keeps.
    driver.text = std::string(300, 'v');
    serve(vrc0, driver);
    // The first record request fails with -ENOMEM. The second finds no record scripted and fails
    // with ENOTTY, so the two calls below see different errors.
    vrc0.fail_nth(NRV_IOCTL_GET_VERSION_INFO, 1, -12);
    HANDLE raw = ctldev_open_raw("/dev/vrc0");
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);

    uint32_t major = 0, minor = 0;
    int compatible = 0;
    // Minor level 4 differs from the default driver's 0 and still counts as compatible.
    EXPECT_EQ(get_api_version(raw, &major, &minor, &compatible), 0);
    EXPECT_EQ(major, 61u);
    EXPECT_EQ(minor, 4u);
    EXPECT_EQ(compatible, 1);

    char text[version_string_size];
    EXPECT_EQ(get_version_string(raw, text), 0);
    EXPECT_EQ(std::strlen(text), 254u);  // cut to the buffer

    version_info info{};
    EXPECT_EQ(get_version_info(raw, &info), 1);  // ENOMEM
    // Errors other than the ENOMEM above, here ENOTTY, come back as -1, and the record's text is
    // set to the placeholder.
    EXPECT_EQ(get_version_info(raw, &info), -1);
    EXPECT_STREQ(info.version_text, "No version info provided");
    EXPECT_EQ(get_version_info_by_name("/dev/vrc9", &info), -1);
    ctldev_close_raw(raw);

    ScriptedDevice vrc1(root.path(), "vrc1");
    Driver none;
    none.api.reset();
    serve(vrc1, none);
    raw = ctldev_open_raw("/dev/vrc1");
    // Nines in all three outputs, so the zero sum below shows that they were cleared on failure.
    // The error itself, -ENOTTY, is passed through as it is.
    major = minor = 9;
    compatible = 9;
    EXPECT_EQ(get_api_version(raw, &major, &minor, &compatible), -25);
    EXPECT_EQ(major + minor + static_cast<uint32_t>(compatible), 0u);
    EXPECT_EQ(get_version_string(raw, text), -1);
    EXPECT_STREQ(text, "No version info provided");
    ctldev_close_raw(raw);
}

TEST_F(CtldevVersion, WriteRegulationGroupsAndLevels) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve(vrc0, Driver{});
    // Averages in thousandths, paired with the levels expected further down: 0 gives level 0,
    // 1.999 gives 10, 2.0 gives 20 and 10.0 gives 30.
    const uint32_t thousandths[4] = {0, 1999, 2000, 10000};
    vrc0.on(NRV_IOCTL_GET_WRITE_REGULATION, [&thousandths](Request& r) {
        // Four groups of 24 bytes: thousandths in 4 bytes at 0, the window in 2 bytes at 4, the
        // accumulator in 8 bytes at 8 and the count in 8 bytes at 16. Bytes 6 and 7 stay zero.
        uint8_t record[96] = {};
        for (int i = 0; i < 4; ++i) {
            uint8_t* g = record + 24 * i;
            std::memcpy(g, &thousandths[i], 4);
            const uint16_t window = static_cast<uint16_t>(60 + i);
            std::memcpy(g + 4, &window, 2);
            // The counts lie above 32 bits, so a reader that kept only the low word would return 0
            // to 3.
            const uint64_t accumulator = 1000 + i, count = 0x100000000ull + i;
            std::memcpy(g + 8, &accumulator, 8);
            std::memcpy(g + 16, &count, 8);
        }
        return r.write_record(record, sizeof(record)) ? 0 : -14;
    });
    HANDLE raw = ctldev_open_raw("/dev/vrc0");
    write_regulation_group groups[4] = {};
    ASSERT_EQ(read_write_regulation(raw, groups), 0);
    const uint32_t levels[4] = {0, 10, 20, 30};
    // The record's total, power, thermal, lifespan come out as total, lifespan, power, thermal.
    const int record_group[4] = {0, 3, 1, 2};
    for (int i = 0; i < 4; ++i) {
        // For example, output group 1 is record group 3: average 10.0, window 63, accumulator
        // 1003, level 30.
        const int g = record_group[i];
        EXPECT_FLOAT_EQ(groups[i].average, thousandths[g] / 1000.0f) << i;
        EXPECT_EQ(groups[i].window, 60 + g);
        EXPECT_EQ(groups[i].accumulator, 1000u + g);
        EXPECT_EQ(groups[i].count, 0x100000000ull + g);
        EXPECT_EQ(groups[i].level, levels[g]) << i;
    }

    // The first read has already been made, so this fails the next one. The groups must then stay
    // as the caller left them.
    vrc0.fail_nth(NRV_IOCTL_GET_WRITE_REGULATION, 2, -5);
    write_regulation_group untouched[4];
    std::memset(untouched, 0x77, sizeof(untouched));
    EXPECT_EQ(read_write_regulation(raw, untouched), -5);
    EXPECT_EQ(untouched[0].window, 0x7777);
    ctldev_close_raw(raw);
}

TEST_F(CtldevVersion, WrappersThatBuildTheirOwnRecords) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve(vrc0, Driver{});
    // Input records in order of arrival; the checks below index into it, so the order of the
    // wrapper calls matters.
    std::vector<std::vector<uint8_t>> seen;
    auto record_in = [&seen](Request& r) {
        std::vector<uint8_t> in(r.in_length());
        if (!r.read_record(in.data(), in.size())) return -14;
        seen.push_back(in);
        return 0;
    };
    vrc0.on(NRV_IOCTL_GET_CHANNEL_INFO, record_in);
    vrc0.on(NRV_IOCTL_MID_CLEAR, record_in);
    vrc0.on(NRV_IOCTL_RESET_POWER_PEAKS, record_in);
    // A lock record is two 32-bit words, the operation and a value. The input is saved before the
    // second word is overwritten with 42, which is what the query must return as the holder.
    vrc0.on(NRV_IOCTL_LOCK, [&seen](Request& r) {
        int32_t lock[2];
        if (!r.read_record(lock, sizeof(lock))) return -14;
        seen.push_back(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(lock), reinterpret_cast<uint8_t*>(lock) + 8));
        lock[1] = 42;
        return r.write_record(lock, sizeof(lock)) ? 0 : -14;
    });
    vrc0.on(NRV_IOCTL_GET_BOARD_INFO, [](Request& r) {
        uint8_t board[904];
        // Each byte holds its own offset modulo 256, so a copied piece shows where in the record
        // it was taken from.
        for (size_t i = 0; i < sizeof(board); ++i) board[i] = static_cast<uint8_t>(i);
        return r.write_record(board, sizeof(board)) ? 0 : -14;
    });
    HANDLE raw = ctldev_open_raw("/dev/vrc0");

    uint8_t channel_info[240] = {};
    EXPECT_EQ(ctl_get_channel_info(raw, 1, channel_info), 0);
    uint8_t address[16];
    for (int i = 0; i < 16; ++i) address[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(ctl_mid_clear(raw, address), 0);
    EXPECT_EQ(ctl_reset_power_peaks(raw, 0x5), 0);
    EXPECT_EQ(ctl_lock_enter(raw, 77), 0);
    uint32_t holder = 0;
    EXPECT_EQ(ctl_lock_query(raw, &holder), 0);
    EXPECT_EQ(holder, 42u);
    EXPECT_EQ(ctl_lock_leave(raw), 0);
    EXPECT_EQ(ctl_lock_force_leave(raw), 0);

    // One record each from channel info, clear and power peaks, then four from the lock calls.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].size(), 240u);
    EXPECT_EQ(seen[0][0], 1);
    ASSERT_EQ(seen[1].size(), 1056u);
    EXPECT_EQ(std::memcmp(seen[1].data(), address, 16), 0);
    // The address takes the first 16 bytes of the 1056-byte record, and the other 1040 must be
    // zero, not leftover memory.
    EXPECT_EQ(std::count(seen[1].begin() + 16, seen[1].end(), 0), 1056 - 16);
    EXPECT_EQ(seen[2], (std::vector<uint8_t>{5, 0, 0, 0}));
    // Operation and value in call order: enter 77, query, leave, force leave.
    const int32_t locks[4][2] = {{1, 77}, {2, 0}, {0, 0}, {3, 0}};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(seen[3 + i].data(), locks[i], 8), 0) << i;

    // The forms that put a channel index into the first word, and the count that is zeroed first.
    std::vector<uint32_t> first_words;
    auto first_word = [&first_words](Request& r) {
        uint32_t word = 0;
        if (!r.read_record(&word, sizeof(word))) return -14;
        first_words.push_back(word);
        return 0;
    };
    // These replace the earlier handlers and write nothing back, so only what the wrappers send is
    // looked at.
    vrc0.on(NRV_IOCTL_GET_CHANNEL_STATE, first_word);
    vrc0.on(NRV_IOCTL_GET_CHANNEL_COUNT, first_word);
    uint8_t state[40], board[904];
    // The callers' buffers start as all ones, so the 2 and the 0 recorded below must have been put
    // there by the wrappers.
    std::memset(state, 0xFF, sizeof(state));
    std::memset(board, 0xFF, sizeof(board));
    EXPECT_EQ(ctl_get_channel_state(raw, 2, state), 0);
    uint32_t count = 0xFFFFFFFFu;
    EXPECT_EQ(ctl_get_channel_count(raw, &count), 0);
    EXPECT_EQ(first_words, (std::vector<uint32_t>{2, 0}));
    vrc0.on(NRV_IOCTL_GET_BOARD_INFO, first_word);
    EXPECT_EQ(ctl_get_board_info_channel(raw, 5, board), 0);
    EXPECT_EQ(first_words.back(), 5u);
    // The offset pattern is put back, because the identity read below needs board contents again.
    vrc0.on(NRV_IOCTL_GET_BOARD_INFO, [](Request& r) {
        uint8_t board[904];
        for (size_t i = 0; i < sizeof(board); ++i) board[i] = static_cast<uint8_t>(i);
        return r.write_record(board, sizeof(board)) ? 0 : -14;
    });

    uint8_t identity[160] = {};
    EXPECT_EQ(ctl_get_board_identity(raw, identity), 0);
    // The identity is the 160 bytes at offset 568 of the board record. 568 modulo 256 is 56, and
    // the last byte, at offset 727, is 215.
    EXPECT_EQ(identity[0], static_cast<uint8_t>(568 & 0xFF));
    EXPECT_EQ(identity[159], static_cast<uint8_t>((568 + 159) & 0xFF));
    ctldev_close_raw(raw);
}

// Each wrapper reaches the device under its own control number and record size.
TEST_F(CtldevVersion, EveryPlainWrapperSendsItsControl) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve(vrc0, Driver{});
    HANDLE raw = ctldev_open_raw("/dev/vrc0");
    // One zeroed buffer shared by all the wrappers; the handlers in the loop never write to it.
    static uint8_t record[16384];
    using Plain = int (*)(HANDLE, void*);
    const struct {
        Plain send;
        uint32_t portable;
    } wrappers[] = {
        {ctl_get_pci_location, NRV_IOCTL_GET_PCI_LOCATION},
        {ctl_get_sensor_values, NRV_IOCTL_GET_SENSOR_VALUES},
        {ctl_get_sensors, NRV_IOCTL_GET_SENSORS},
        {ctl_get_api_version, NRV_IOCTL_GET_API_VERSION},
        {ctl_get_board_info, NRV_IOCTL_GET_BOARD_INFO},
        {ctl_get_geometry, NRV_IOCTL_GET_GEOMETRY},
        {ctl_get_nand_id, NRV_IOCTL_GET_NAND_ID},
        {ctl_get_zero16, NRV_IOCTL_GET_ZERO16},
        {ctl_get_device_ident, NRV_IOCTL_GET_DEVICE_IDENT},
        {ctl_get_firmware_version, NRV_IOCTL_GET_FIRMWARE_VERSION},
        {read_mid_image, NRV_IOCTL_MID_IMAGE},
        {ctl_get_write_throttling, NRV_IOCTL_GET_WRITE_THROTTLING},
        {ctl_get_usage_stats, NRV_IOCTL_GET_USAGE_STATS},
        {ctl_alert_setpoint, NRV_IOCTL_ALERT_SETPOINT},
        {ctl_query_history, NRV_IOCTL_QUERY_HISTORY},
        {ctl_get_history, NRV_IOCTL_GET_HISTORY},
        {ctl_set_history, NRV_IOCTL_SET_HISTORY},
        {ctl_get_groomer_status, NRV_IOCTL_GET_GROOMER_STATUS},
        {ctl_get_lifetime_info, NRV_IOCTL_GET_LIFETIME_INFO},
        {ctl_set_lifetime, NRV_IOCTL_SET_LIFETIME},
        {ctl_get_erase_counts, NRV_IOCTL_GET_ERASE_COUNTS},
        {ctl_set_erase_counts, NRV_IOCTL_SET_ERASE_COUNTS},
        {ctl_get_eb_counters, NRV_IOCTL_GET_EB_COUNTERS},
        {ctl_get_nv_data_dates, NRV_IOCTL_GET_NV_DATA_DATES},
        {ctl_get_mid_descriptors, NRV_IOCTL_GET_MID_DESCRIPTORS},
        {ctl_get_smp_versions, NRV_IOCTL_GET_SMP_VERSIONS},
        {ctl_get_pcie_link, NRV_IOCTL_GET_PCIE_LINK},
        {ctl_get_pcie_errors, NRV_IOCTL_GET_PCIE_ERRORS},
        {ctl_set_write_mode, NRV_IOCTL_SET_WRITE_MODE},
        {ctl_pci_cfg_read, NRV_WIN_IOCTL_PCI_CFG_READ},
        {ctl_pci_cfg_write, NRV_WIN_IOCTL_PCI_CFG_WRITE},
    };
    for (const auto& w : wrappers) {
        // Set for every control in turn, replacing the handlers from serve() for the API version
        // and the device ident.
        vrc0.on(w.portable, [](Request&) { return 0; });
        // Exactly one call may be added per wrapper, so one that probed the device or sent its
        // control twice would fail.
        const size_t before = vrc0.calls().size();
        EXPECT_EQ(w.send(raw, record), 0) << std::hex << w.portable;
        const auto calls = vrc0.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().portable, w.portable) << std::hex << w.portable;
        // The expected length is taken from the control number itself, so the table needs no
        // sizes.
        EXPECT_EQ(calls.back().in_length, NRV_IOCTL_SIZE(w.portable));
    }
    // These two take no record and so do not fit the table's function type.
    vrc0.on(NRV_IOCTL_RELOAD_MID, [](Request&) { return 0; });
    vrc0.on(NRV_IOCTL_DUMP_HW_STATE, [](Request&) { return 0; });
    EXPECT_EQ(ctl_reload_mid(raw), 0);
    EXPECT_EQ(ctl_dump_hw_state(raw), 0);
    uint32_t count = 7;
    // The probe-free form must hand back the error after a single request. The handler from
    // serve() is still in place, so the ordinary form then reads 1.
    vrc0.fail_nth(NRV_IOCTL_GET_CHANNEL_COUNT, 1, -25);
    const size_t before = vrc0.calls().size();
    EXPECT_EQ(ctl_get_channel_count_noprobe(raw, &count), -25);
    EXPECT_EQ(vrc0.calls().size(), before + 1);  // no probe
    EXPECT_EQ(ctl_get_channel_count(raw, &count), 0);
    EXPECT_EQ(count, 1u);
    ctldev_close_raw(raw);
}

}  // namespace
