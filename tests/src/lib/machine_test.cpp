// The library against the running driver: nrv-machine in its own process, reached through its control
// device as a program reaches it. Start and iteration, the interface level, the beacon lit and put out
// on the card, and the preallocation list edited in the driver and the registry.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "library.h"
#include "machine_process.h"
#include "nrv/hw.h"
#include "nrv/params.h"
#include "nrv/version.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/params.h"
#include "prealloc.h"
#include "qrn_groups.h"
#include "qrn_handle.h"

using namespace hxl;

namespace {

// One driver process serves the whole suite, so changes to the beacon or the preallocation list
// outlive the test that made them, and tests put back what they change. The library finds the
// machine through NRV_SIM_ROOT, while the helpers go to the control device directly, so that what
// the library reports can be compared with what the driver holds.
class LibraryOnMachine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new MachineProcess(NRV_MACHINE_BIN);
        ASSERT_TRUE(machine_->start()) << machine_->err_text();
        // The variable is set for this whole process, so the library calls in every test see it,
        // and so does the example program started through popen, which inherits the environment.
        setenv("NRV_SIM_ROOT", machine_->root().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The library is shut down first, while the machine still runs and NRV_SIM_ROOT still
        // leads to it. This also covers the tests that do not call hxl_fini themselves.
        hxl_fini();
        unsetenv("NRV_SIM_ROOT");
        EXPECT_EQ(machine_->stop(), 0) << machine_->err_text();
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(machine_, nullptr); }

    // A card handle whose serial number is in its cache, as the board group records it.
    static qrn_handle* card_with_serial(const char* serial) {
        // Each call opens the same card, vrc0. A different serial number in the cache lets two
        // handles stand for two cards where the machine may have only one. The caller owns the
        // handle that is returned.
        hxl_handle* handle = nullptr;
        EXPECT_EQ(hxl_qrn_create_by_name("\\\\.\\vrc0", &handle, nullptr), HXL_SUCCESS);
        qrn_handle* card = as_qrn_handle(handle);
        if (card == nullptr) return nullptr;
        card->cache_put_string(attribute_serial_number, serial, NRV_IDENTITY_TEXT_SIZE);
        // Group 8 is marked as fetched, so a setter that requires the serial number uses the one
        // stored above and does not ask the card for its real one.
        card->record_group_status(8, HXL_SUCCESS, nullptr);
        return card;
    }
    // The list as the driver answers it.
    static std::string driver_list() {
        nrvtools::ctldev_handle* device = nrvtools::ctldev_open_index(0);
        EXPECT_NE(device, nullptr);
        if (device == nullptr) return "<no device>";
        auto record = std::make_unique<param_record>();
        *record = {};
        // The parameter is looked up by this name, so it has to be in the record before the
        // request; the answer comes back in the same record.
        strcpy(record->registry_name, prealloc_parameter);
        const int rc = nrvtools::library_param_get(device->os_handle, record.get());
        nrvtools::ctldev_close(device);
        EXPECT_EQ(rc, 0);
        // The text is copied into the returned string before the record is freed.
        return record->current_value.text;
    }
    static void set_driver_list(const std::string& list) {
        nrvtools::ctldev_handle* device = nrvtools::ctldev_open_index(0);
        ASSERT_NE(device, nullptr);
        auto record = std::make_unique<param_set_record>();
        *record = {};
        strcpy(record->registry_name, prealloc_parameter);
        // The form tells the driver that the value is text, matching the member filled next. The
        // list must fit there with its terminator, as strcpy does not check the length.
        record->form = NRV_PARAM_TEXT;
        strcpy(record->value.text, list.c_str());
        EXPECT_EQ(nrvtools::library_param_set(device->os_handle, record.get()), 0);
        nrvtools::ctldev_close(device);
    }
    static std::string registry_list() {
        char text[NRV_PARAM_VALUE_SIZE] = {};
        // A failed read gives a marker of its own, so an absent parameter cannot be mistaken for
        // an empty list.
        return nrvtools::registry_read_string(prealloc_parameter, text) == 0 ? text : "<absent>";
    }

    static MachineProcess* machine_;
};
MachineProcess* LibraryOnMachine::machine_ = nullptr;

TEST_F(LibraryOnMachine, StartsFindsTheCardAndReadsItsInterfaceLevel) {
    hxl_error record{};
    ASSERT_EQ(hxl_init(default_access_code, &record), HXL_SUCCESS) << record.message;
    EXPECT_TRUE(hxl_is_driver_loaded());
    // Iteration starts from a null handle; each later call is given the handle from the one
    // before.
    hxl_handle* card = nullptr;
    ASSERT_TRUE(hxl_qrn_iterate(&card, 1, &record));
    EXPECT_EQ(as_qrn_handle(card)->iteration_index(), 0u);
    EXPECT_TRUE(hxl_has_ioctl_api_compatible(card, &record)) << record.message;
    EXPECT_EQ(hxl_ioctl_api_compatible(card, &record), 1);
    EXPECT_EQ(hxl_ioctl_api_version_major(card, &record), NRV_API_VERSION_MAJOR);
    EXPECT_EQ(hxl_compare_qrn(card, card), 0);
    // The count starts at 1 because the first card was already taken above. The call that finds no
    // further card returns false and sets the handle to null, so the test has nothing left to
    // destroy.
    int cards = 1;
    while (hxl_qrn_iterate(&card, 1, &record)) ++cards;
    EXPECT_EQ(card, nullptr);
    EXPECT_GE(cards, 1);
    hxl_fini();
}

TEST_F(LibraryOnMachine, TheBeaconIsLitAndPutOutOnTheCard) {
    hxl_handle* card = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_name("/dev/vrc0", &card, nullptr), HXL_SUCCESS);
    // This asks the driver over a control device of its own, so the answer does not depend on
    // anything the library may have cached. The request goes in the first word and the driver puts
    // the state in its place: 1 for lit, 0 for out.
    const auto lit = [] {
        nrvtools::ctldev_handle* device = nrvtools::ctldev_open_index(0);
        uint32_t record[CTL_BEACON_RECORD_SIZE / 4] = {CTL_BEACON_QUERY, 0};
        EXPECT_GE(nrvtools::ctldev_ioctl(device->os_handle, NRV_IOCTL_BEACON, record), 0);
        nrvtools::ctldev_close(device);
        return record[0];
    };
    hxl_error record{};
    ASSERT_EQ(hxl_set_beacon_state(card, 1, &record), HXL_SUCCESS) << record.message;
    EXPECT_EQ(lit(), 1u);
    EXPECT_EQ(hxl_beacon_state(card, &record), 1);
    ASSERT_EQ(hxl_set_beacon_state(card, 0, &record), HXL_SUCCESS);
    EXPECT_EQ(lit(), 0u);

    // Held open across requests, the raw handle is the open control device's.
    ASSERT_EQ(hxl_open(card, &record), HXL_SUCCESS);
    uint32_t os = 0;
    EXPECT_EQ(hxl_qrn_get_raw_handle(card, &os, &record), HXL_SUCCESS);
    EXPECT_NE(os, 0u);
    EXPECT_EQ(hxl_set_selected_leb(card, 3, &record), HXL_ERR_NOT_AVAILABLE);  // locked without the code
    hxl_close(card, nullptr);
    hxl_destroy(&card, nullptr);
}

TEST_F(LibraryOnMachine, PreallocationListsTheCardsInTheDriverAndTheRegistry) {
    // The expected lists below are compared as whole strings, so the test has to start from an
    // empty one.
    set_driver_list("");
    std::unique_ptr<qrn_handle> a(card_with_serial("SERIAL-A")), b(card_with_serial("SERIAL-B"));
    ASSERT_TRUE(a && b);
    hxl_error record{};
    ASSERT_EQ(hxl_set_prealloc_enabled(a.get(), 1, &record), HXL_SUCCESS) << record.message;
    // A serial number is appended with a comma in front, even to an empty list: "" becomes
    // ",SERIAL-A" and then ",SERIAL-A,SERIAL-B". Removing one takes its comma along, which leaves
    // ",SERIAL-B".
    EXPECT_EQ(driver_list(), ",SERIAL-A");
    EXPECT_EQ(hxl_prealloc_enabled(a.get(), &record), 1);
    ASSERT_EQ(hxl_set_prealloc_enabled(b.get(), 1, &record), HXL_SUCCESS);
    EXPECT_EQ(driver_list(), ",SERIAL-A,SERIAL-B");
    EXPECT_EQ(registry_list(), ",SERIAL-A,SERIAL-B");
    ASSERT_EQ(hxl_set_prealloc_enabled(a.get(), 1, &record), HXL_SUCCESS);  // already listed
    EXPECT_EQ(driver_list(), ",SERIAL-A,SERIAL-B");
    ASSERT_EQ(hxl_set_prealloc_enabled(a.get(), 0, &record), HXL_SUCCESS);
    EXPECT_EQ(driver_list(), ",SERIAL-B");
    EXPECT_EQ(registry_list(), ",SERIAL-B");
    EXPECT_EQ(hxl_prealloc_enabled(a.get(), &record), 0);

    // A list with no room for the serial number is left as it is.
    const std::string full(NRV_PARAM_VALUE_SIZE - 1 - 4, 'x');
    // The filling leaves four characters besides the terminator, while ",SERIAL-A" needs nine, so
    // the addition has to be refused as a whole and not cut short.
    set_driver_list(full);
    EXPECT_EQ(hxl_set_prealloc_enabled(a.get(), 1, &record), HXL_ERR_CONFIG_AREA_FULL);
    EXPECT_STREQ(record.message, "The area for storing configuration is full. Cannot store new parameters.");
    EXPECT_EQ(driver_list(), full);
    // The driver is shared with the other tests, so the filler must not stay behind.
    set_driver_list("");
}

TEST_F(LibraryOnMachine, EveryCardAttributeAnswersFromTheRunningCard) {
    hxl_handle* handle = nullptr;
    ASSERT_EQ(hxl_qrn_create_by_index(0, &handle, nullptr), HXL_SUCCESS);
    qrn_handle* card = as_qrn_handle(handle);
    ASSERT_NE(card, nullptr);
    card->set_internal_access(1);
    ASSERT_EQ(hxl_open(handle, nullptr), HXL_SUCCESS);  // one open for the whole walk
    int attributes = 0, answered = 0;
    for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id) {
        // The walk takes the rows that name a card group. An attribute a class does not map
        // answers HXL_ERR_UNSUPPORTED_METHOD, which the check below would not accept.
        if (attribute_catalogue[id].card_group == 0) continue;
        ++attributes;
        // Each attribute gets a zeroed record, since a message left from an earlier one would
        // break the comparison at the end of the loop.
        hxl_error record{};
        const int64_t code = card->require_attribute(id, &record);
        // An attribute is either there or says why not.
        if (code == HXL_SUCCESS)
            ++answered;
        else
            EXPECT_EQ(code, HXL_ERR_MISSING_REQUIRED) << catalogue_name(id) << ": " << record.message;
        // This works both ways: a success must leave the message empty, and a failure must give a
        // reason.
        EXPECT_EQ(code == HXL_SUCCESS, record.message[0] == '\0') << catalogue_name(id);
    }
    // The total is tied to the catalogue and has to be changed when a row gains or loses its card
    // group. The number answered depends on the card, so it only has a lower bound.
    EXPECT_EQ(attributes, 252);
    EXPECT_GT(answered, 150);

    // What the driver itself answers, through the library.
    const char* text = "";
    // The cache getters do not fetch; these reads rely on the walk above having filled the cache.
    ASSERT_TRUE(card->cache_get_string(attr::serial_number, &text));
    EXPECT_STRNE(text, "");
    ASSERT_TRUE(card->cache_get_string(attr::device_name, &text));
    EXPECT_STREQ(text, "vrc0");
    ASSERT_TRUE(card->cache_get_string(attr::ctrl_dev_path, &text));
    EXPECT_STREQ(text, "/dev/vrc0");
    ASSERT_TRUE(card->cache_get_string(attr::driver_version, &text));
    // Searching backwards from position 0 can match only at the start, so the reported version
    // must be a prefix of the full version text.
    EXPECT_EQ(std::string(NRV_DRIVER_VERSION_TEXT).rfind(text, 0), 0u);
    uint16_t vendor = 0;
    EXPECT_TRUE(card->cache_get_u16(attr::pci_vendor_id, &vendor));
    EXPECT_EQ(vendor, 0x1AED);
    uint64_t state = 9;
    EXPECT_TRUE(card->cache_get_u64(attr::qrn_state, &state));
    EXPECT_EQ(state, 2u);  // attached and running
    uint32_t sector = 0, lebs = 0;
    EXPECT_TRUE(card->cache_get_u32(attr::sector_size_bytes, &sector));
    EXPECT_EQ(sector, 512u);
    EXPECT_TRUE(card->cache_get_u32(attr::total_leb_count, &lebs));
    EXPECT_GT(lebs, 0u);
    // The LEB map text has its five header rows and a line per LEB.
    ASSERT_TRUE(card->cache_get_string(attr::leb_mapping, &text));
    const std::string map = text;
    // Every row ends in a line break, the last one included: with 100 LEBs the text would have 105
    // of them.
    EXPECT_EQ(static_cast<uint32_t>(std::count(map.begin(), map.end(), '\n')), 5 + lebs);
    hxl_close(handle, nullptr);
    hxl_destroy(&handle, nullptr);
}

TEST_F(LibraryOnMachine, TheExampleProgramPrintsEveryCardAttribute) {
    std::string command = HXL_ATTRIBUTES_BIN;
    // Error output is merged into the pipe, so it appears in the failure message when the program
    // exits with an error.
    command.append(" 2>&1");
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[4096];
    // The output is read to its end before pclose, so the program cannot block on a full pipe
    // while this side waits for it to exit.
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), out)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(out), 0) << text;
    EXPECT_EQ(text.rfind("/dev/vrc0\n", 0), 0u) << text.substr(0, 200);
    // The line break and the two spaces tie the match to the start of an attribute's row, so the
    // same name inside another row's text does not count.
    EXPECT_NE(text.find("\n  serial_number "), std::string::npos);
    EXPECT_NE(text.find("\n  write_throttling_state "), std::string::npos);
    // Without the access code an internal attribute says so.
    EXPECT_NE(text.find("  total_leb_count                          (total_leb_count is not available.)"),
              std::string::npos);
}

TEST_F(LibraryOnMachine, SettersFetchTheDataTheyNeedFromTheCard) {
    hxl_handle* card = nullptr;
    // Unlike the handles from card_with_serial, this one has nothing in its cache and is not
    // opened first, so the setter has to get the serial number by itself.
    ASSERT_EQ(hxl_qrn_create_by_index(0, &card, nullptr), HXL_SUCCESS);
    hxl_error record{};
    // The serial number comes from the board group, the lifetime flag from the lifetime group.
    EXPECT_EQ(hxl_set_prealloc_enabled(card, 1, &record), HXL_SUCCESS) << record.message;
    EXPECT_EQ(hxl_prealloc_enabled(card, &record), 1) << record.message;
    EXPECT_EQ(hxl_set_prealloc_enabled(card, 0, &record), HXL_SUCCESS) << record.message;
    card->set_internal_access(1);
    EXPECT_TRUE(hxl_has_lifetime_ext_enabled(card, &record)) << record.message;
    hxl_destroy(&card, nullptr);
}

}  // namespace
