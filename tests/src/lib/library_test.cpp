// Starting and stopping the library: the driver and interface-level checks of hxl_init, COM on the
// calling thread, the access code and the setting it is compared with, and the cleanup registry that
// hxl_fini runs, after which the card maps are built again on demand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "attribute_map.h"
#include "catalogue.h"
#include "library.h"
#include "program_run.h"
#include "scripted_card.h"
#include "win32/objbase.h"

using namespace hxl;

namespace {

constexpr uintptr_t other_code = 0x1234;

// Sets or clears the access-code setting for the life of the object.
class AccessCodeSetting {
public:
    explicit AccessCodeSetting(const char* value) {
        if (value)
            setenv(access_code_setting, value, 1);
        else
            unsetenv(access_code_setting);
    }
    ~AccessCodeSetting() { unsetenv(access_code_setting); }
};

TEST(Library, WithoutAnyControlDeviceTheDriverIsNotLoaded) {
    ScriptedRoot root;  // an empty machine
    hxl_error record{};
    EXPECT_FALSE(hxl_is_driver_loaded());
    EXPECT_EQ(hxl_init(default_access_code, &record), HXL_ERR_DRIVER_NOT_LOADED);
    EXPECT_STREQ(record.message, "The driver is not loaded.");
    // The code was taken all the same.
    EXPECT_TRUE(library_unlocked());
    EXPECT_STREQ(attribute_name(44), "ecc_expected_bits");
    hxl_fini();
    EXPECT_FALSE(library_unlocked());
    EXPECT_STREQ(attribute_name(44), hidden_attribute_name);
}

// A caller the control devices refuse hears so: the driver may well be loaded.
TEST(Library, ANonAdministratorIsDeniedNotToldTheDriverIsMissing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ScriptedRoot root;  // its device folder is the administrator's alone
    ProgramOptions options;
    options.as_nobody = true;
    options.env["NRV_SIM_ROOT"] = root.path();
    const ProgramResult r = run_in_child(
        [] {
            hxl_error record{};
            const int64_t code = hxl_init(default_access_code, &record);
            const bool worded = std::string(record.message) == "Permission denied.";
            hxl_fini();
            return worded ? static_cast<int>(code) : 100;
        },
        options);
    EXPECT_EQ(r.status, HXL_ERR_PERMISSION_DENIED) << r.err;
}

TEST(Library, TheFirstCardThatOpensMustSpeakOurInterfaceLevel) {
    {
        ScriptedCards cards;
        cards.add("vrc1");
        hxl_error record{};
        EXPECT_TRUE(hxl_is_driver_loaded());
        EXPECT_EQ(hxl_init(0, &record), HXL_SUCCESS);
        EXPECT_EQ(record.code, HXL_SUCCESS);
        hxl_fini();
    }
    {
        ScriptedCards cards;
        ScriptedDevice& old = cards.add("vrc0", 60);
        cards.add("vrc3");
        hxl_error record{};
        EXPECT_EQ(hxl_init(0, &record), HXL_ERR_API_MISMATCH);
        EXPECT_STREQ(record.message, "API version mismatch between device(s) and the Norvan driver.");
        EXPECT_EQ(ScriptedCards::count(old, NRV_IOCTL_GET_API_VERSION), 1u);
        hxl_fini();
    }
}

TEST(Library, ADriverWhoseCardsDoNotOpenIsNoMismatch) {
    ScriptedCards cards;
    ScriptedDevice& device = cards.add("vrc0");
    // The presence test opens the device; every later open fails to read the channel count.
    std::atomic<int> counts{0};
    device.on(NRV_IOCTL_GET_CHANNEL_COUNT, [&](ScriptedDevice::Request& r) {
        const uint32_t count = 1;
        if (counts++ > 0) return -5;
        return r.write_record(&count, sizeof(count)) ? 0 : -14;
    });
    hxl_error record{};
    EXPECT_EQ(hxl_init(0, &record), HXL_SUCCESS);
    EXPECT_EQ(record.code, HXL_SUCCESS);
    EXPECT_EQ(ScriptedCards::count(device, NRV_IOCTL_GET_API_VERSION), 0u);
    hxl_fini();
}

TEST(Library, ASingleThreadedApartmentRefusesTheStart) {
    ScriptedRoot root;
    ASSERT_EQ(hxl_init(default_access_code, nullptr), HXL_ERR_DRIVER_NOT_LOADED);
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        hxl_error record{};
        EXPECT_EQ(hxl_init(other_code, &record), HXL_ERR_INITIALIZATION);
        EXPECT_STREQ(record.message, "Initialization failed.");
        CoUninitialize();
    }).join();
    EXPECT_TRUE(library_unlocked());  // the earlier code stands
    hxl_fini();
}

TEST(Library, TheAccessCodeIsASettingWithTheLibrarysDefault) {
    ScriptedRoot root;
    struct Case {
        const char* setting;
        uintptr_t code;
        bool unlocked;
    } cases[] = {
        {nullptr, default_access_code, true},
        {"", default_access_code, true},
        {nullptr, other_code, false},
        {nullptr, static_cast<uintptr_t>(default_access_code) | (uintptr_t{1} << 32), false},
        {"0x1234", other_code, true},
        {"4660", other_code, true},
        {"0x1234", default_access_code, false},
        // A setting that is no such number, or 0, unlocks nothing.
        {"junk", default_access_code, false},
        {"0x1234 ", other_code, false},
        {"-4660", other_code, false},
        {"0", 0, false},
        {"0x100000000", 0x100000000ull, false},
    };
    for (const Case& c : cases) {
        AccessCodeSetting setting(c.setting);
        hxl_init(c.code, nullptr);
        EXPECT_EQ(library_unlocked(), c.unlocked) << (c.setting ? c.setting : "unset") << " " << c.code;
        hxl_fini();
        EXPECT_FALSE(library_unlocked());
    }
}

int cleanups = 0;
void count_cleanup() { ++cleanups; }

TEST(Library, FiniRunsTheCleanupsOnceAndLeavesComAloneWithoutInit) {
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        cleanups = 0;
        register_cleanup_callback(count_cleanup);
        register_cleanup_function(count_cleanup);
        hxl_fini();
        EXPECT_EQ(cleanups, 2);
        hxl_fini();
        EXPECT_EQ(cleanups, 2);
        // The thread's own initialisation was not undone.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    }).join();
}

TEST(Library, InitAndFiniPairTheirComInitialisation) {
    ScriptedRoot root;
    std::thread([] {
        hxl_init(0, nullptr);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        CoUninitialize();
        hxl_fini();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

TEST(Library, CardMapsAreBuiltAgainAfterFini) {
    ScriptedCards cards;
    cards.add("vrc0");
    hxl_handle* card = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(0, &card, nullptr), HXL_SUCCESS);
    EXPECT_TRUE(qrn_attribute_map().built());
    hxl_fini();
    EXPECT_FALSE(qrn_attribute_map().built());
    // A handle that outlived fini answers 20 until an export builds the maps again.
    hxl_error record{};
    EXPECT_FALSE(hxl_has_beacon_state(card, &record));
    EXPECT_EQ(record.code, HXL_ERR_UNSUPPORTED_METHOD);
    hxl_handle* again = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(0, &again, nullptr), HXL_SUCCESS);
    EXPECT_TRUE(qrn_attribute_map().built());
    EXPECT_EQ(hxl_qrn_set_gather_os_storage_fields(0, &record), HXL_SUCCESS);
    EXPECT_EQ(card_gather_flag(), 0);
    hxl_fini();  // the rebuilt maps registered their release again
    EXPECT_FALSE(qrn_attribute_map().built());
    hxl_destroy(&card, nullptr);
    hxl_destroy(&again, nullptr);
}

}  // namespace
