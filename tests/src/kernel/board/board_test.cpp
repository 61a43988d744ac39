// Controller bring-up against the simulated card's registers: firmware checks, minimal mode and its
// reasons, external power, the beacon, the board registry and the controller list.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/smp.h"
#include "board_rig.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/windows/ntdrv/control/device_kinfo.h"
#include "nrvcard/card.h"
#include "nrvplat/hardware.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

// Parameters the tests change, put back after each test.
struct SavedParams {
    // The initialisers take the values when the fixture object is built, which is before SetUp and
    // so before a test can change them. The lists are copied into std::string because the
    // parameters are character arrays that tests overwrite in place.
    int32_t force = nrv_param_force_minimal_mode;
    int32_t load_midprom = nrv_param_tessela_load_midprom;
    int32_t slot_limit = nrv_param_global_slot_power_limit_mw;
    std::string override_list = nrv_param_external_power_override;
    std::string include = nrv_param_include_devices;
    std::string exclude = nrv_param_exclude_devices;
    void restore() const {
        nrv_param_force_minimal_mode = force;
        nrv_param_tessela_load_midprom = load_midprom;
        nrv_param_global_slot_power_limit_mw = slot_limit;
        // The copy fits because the saved text came out of this same array.
        strcpy(nrv_param_external_power_override, override_list.c_str());
        strcpy(nrv_param_include_devices, include.c_str());
        strcpy(nrv_param_exclude_devices, exclude.c_str());
    }
};

// Fixture that brings up the hardware layer over the simulated card. Tests either run a whole
// bring-up through start(), or take a wired device and call a single check on it.
class BoardTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        knrv_read_system_version();
        knrv_store_system_version();
        knrv_lookup_optional_routines();
        // Driver entry's control path makes this mutex before any board powers up.
        knrv_mutex_init(&knrv_globals.control_mutex);
        ASSERT_EQ(kinfo_init(), 0);
        kinfo_node* boards = nullptr;
        ASSERT_EQ(kinfo_mkdir(kinfo_root(), KINFO_BOARDS_NAME, &boards), 0);
        ASSERT_EQ(hardware_layer_init(), 0);
        // As driver entry does: the front end makes each controller's named values.
        board_named_values_create_hook = device_kinfo_create;
        board_named_values_destroy_hook = device_kinfo_destroy;
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        // Only devices whose self pointer is still set are stopped, so a test that has stopped one
        // itself can clear the pointer to have it skipped here.
        for (auto& d : devs_) {
            if (d->self) stop_controller(d.get());
        }
        // Devices go first, then the card's mapping, then the hardware layer, so nothing is
        // released while a controller still depends on it.
        devs_.clear();
        unmap();
        // The test that releases the layer itself sets released_, which keeps the release from
        // running twice.
        if (!released_) hardware_layer_release();
        board_named_values_create_hook = nullptr;
        board_named_values_destroy_hook = nullptr;
        // The workers' threads end right after they say so.
        EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
        kinfo_exit();
        // The parameters are put back only after every controller has stopped and the named values
        // are gone, so nothing torn down above sees them change.
        saved_.restore();
        BoardRigTest::TearDown();
    }

    // The board's tests need no NAND: on a card whose NAND clock never locks the channel's
    // initialisation stops at the clock check, before any bank is probed.
    void make_card(nrvcard::CardConfig config) {
        // This hides the base fixture's make_card. A test that needs the clock locked must call
        // BoardRigTest::make_card directly, or the bit it sets is cleared again here.
        config.bus_status &= ~kNandClockLocked;
        BoardRigTest::make_card(config);
    }
    static constexpr uint32_t kNandClockLocked = 0x80000000u;

    // The channel's initialisation pauses on the stand-in clock.
    nand_dev* start(uint32_t pipeline, nand_dev* master = nullptr, uint32_t number = 0) {
        nand_dev* d = dev(pipeline, number);
        // rc starts at 1 so that a start_controller call that never ran cannot pass for success.
        // Without a master argument the device becomes its own master.
        int rc = 1;
        with_clock_running([&] { rc = start_controller(d, number, pipeline, master ? master : d); });
        EXPECT_EQ(rc, 0);
        return d;
    }
    static bool listed(const nand_dev* d) {
        // The list is circular and its head is not an entry, so the walk ends on returning to the
        // head. Entries are recognised by the address of the link embedded in the device.
        for (LIST_ENTRY* l = nrv_controller_list.Flink; l != &nrv_controller_list; l = l->Flink) {
            if (l == &d->controller_link) return true;
        }
        return false;
    }

    SavedParams saved_;
    bool released_ = false;
};

// The packed version word splits as major in bits 20 and up, minor in the next ten bits and patch
// in the low ten. For example 0x70040C is 7, then 0x400 >> 10 = 1, then 12, giving 7.1.12. So
// 0x7007FF is the highest 7.1 version, and the next value, 0x700800, is 7.2.0 and refused.
TEST_F(BoardTest, FirmwareRevisionAndVersionBounds) {
    // With the card's default in d0, the revision combines with the low register, so 9322 there
    // reads as 109322. A d0 of 109400 is used directly and the low value of 1 has no effect. Bit
    // 30 marks a poisoned revision: 0x40000000 | 109400 is 0x4001AB58.
    struct Case {
        uint32_t d0;        // 0: the card's default (105900)
        uint32_t low;       // 0x120C
        uint32_t version;   // 0x1208
        int result;
        std::string message;  // "" for none of the failure messages
    } cases[] = {
        {0, 9322, 0x700414, 0, ""},
        {0, 9321, 0x700414, -1,
         "vrc0: Firmware version 109322 or greater is required. Current firmware version is 109321.\n"},
        {0, 9400, 0x70040C, -1,
         "vrc0: Minimum firmware version supported is 7.1.13. Current firmware version is 7.1.12.\n"},
        {0, 9400, 0x70040D, 0, ""},
        {0, 9400, 0x7007FF, 0, ""},  // 7.1.1023
        {0, 9400, 0x700800, -1,
         "vrc0: Unsupported firmware version 7.2.0 detected, version must be less than 7.2.0.\n"},
        {109400, 1, 0x700414, 0, ""},  // a plain revision is taken as it stands
        {0x40000000u | 109400, 1, 0x700414, -1,
         "vrc0: ERROR: The NRV firmware is a poisoned version - Internal use only! ver = 0x4001AB58.\n"},
    };
    for (const Case& c : cases) {
        nrvcard::CardConfig config;
        config.firmware_revision = c.low;
        config.version_word = c.version;
        // A register is overridden only for a nonzero d0, so the 0 rows keep the simulated card's
        // own value.
        if (c.d0) config.register_image.push_back({BOARD_REG_FIRMWARE_REVISION, c.d0});
        make_card(config);
        nand_dev* d = dev(0);
        // check_firmware_version is called without start_controller, so the channel's links to its
        // device and window are set by hand.
        d->channel.dev = d;
        d->channel.window = &d->window;
        // The log is cleared for each row because several rows log under the same device name and
        // the check below wants exactly one match.
        nrvplat::clear_debug_capture();
        EXPECT_EQ(check_firmware_version(&d->channel), c.result) << std::hex << c.d0 << " " << c.low << " " << c.version;
        if (!c.message.empty()) {
            EXPECT_EQ(logged(c.message), 1u) << c.message;
        }
    }
}

TEST_F(BoardTest, WindowedFirmwareTakesTheRevisionFromTheLowRegister) {
    nrvcard::CardConfig config;
    config.windowed = true;
    make_card(config);
    nand_dev* d = dev(0);
    // This is an assertion that stops the test, since the revision check below means nothing
    // unless the device really took the windowed path.
    ASSERT_EQ(d->window.windowed, 1);
    EXPECT_EQ(read_firmware_revision(&d->window), 109400u);
}

TEST_F(BoardTest, DefaultCardBootsPastItsManufacturingDataAndStopsAtTheChannel) {
    make_card({});
    nand_dev* d = start(0);
    // The NAND clock's lock is what puts the board in minimal mode.
    EXPECT_EQ(d->minimal_mode_reason, NRV_MMR_ACTIVE | NRV_MMR_HARDWARE);
    EXPECT_EQ(d->minimal, 1u);
    EXPECT_EQ(logged("vrc0: Starting master controller\n"), 1u);
    // No failure message here, together with the missing MIDPROM reason, shows that the
    // manufacturing data was loaded before the channel stopped the bring-up.
    EXPECT_EQ(logged("vrc0: MINIMAL MODE DRIVER: failed to load midprom data\n"), 0u);
    EXPECT_TRUE(written(BOARD_REG_BLOCK_RESET).empty());
    EXPECT_EQ(d->channel.board.firmware_revision, 109400u);
    EXPECT_EQ(d->channel.board.bus_present, 1);
    EXPECT_STREQ(d->short_name, "vrc0");
    EXPECT_STREQ(d->channel.name, "vrc0:0");
    EXPECT_EQ(d->channel.master, &d->channel);
    EXPECT_STREQ(controller_name(&d->channel), "vrc0");
    EXPECT_STREQ(controller_name(nullptr), "vrc??");
    // Without an SMP the board devices sit on the two-wire bus.
    const board_locations& loc = d->channel.board.locations;
    uint32_t controller_mid = 0;
    // The location holds a small address structure, and copying its first four bytes into an
    // integer lets it be compared with the packed two-wire constant without a pointer cast.
    memcpy(&controller_mid, &loc.slot[BOARD_LOC_CONTROLLER_MID].address, sizeof(controller_mid));
    EXPECT_EQ(controller_mid, BOARD_TW_CONTROLLER_MID);
    EXPECT_EQ(loc.slot[BOARD_LOC_LEDS].address.source, MID_SOURCE_TWOWIRE);
    EXPECT_EQ(loc.board_temp_sensor, BOARD_TW_BOARD_TEMP);

    // The card's image (type 7 gives both serial numbers) reached the channel and the identity block.
    constexpr uint64_t kSerialHash = 0xec7a49750e5e3b0full;
    EXPECT_STREQ(d->channel.board.serial_text, "SIM000123");
    EXPECT_EQ(d->channel.board.serial_number, kSerialHash);
    EXPECT_EQ(logged("vrc0: Board serial number is SIM000123\n"), 1u);
    EXPECT_EQ(d->identity.board_type, 7u);
    EXPECT_EQ(d->identity.board_type_known, 1u);
    EXPECT_EQ((uint64_t)d->identity.adapter_serial, kSerialHash);
    EXPECT_STREQ(d->identity.adapter_serial_text, "SIM000123");
    // The registry is keyed by the 64-bit number derived from the serial, not by the serial's
    // text.
    EXPECT_NE(board_registry_find(kSerialHash), nullptr);
    const mid_settings& mid = d->channel.board.mid;
    EXPECT_STREQ(mid.product_name, "SIMCARD-1");
    EXPECT_STREQ(mid.product_text2, "SIM-P2");
    EXPECT_EQ(mid.default_capacity_mb, 1000u);
    EXPECT_EQ(d->channel.board.sector_size, 512u);
    EXPECT_EQ(mid.rated_endurance_tb, 1000u);
    EXPECT_EQ(mid.rated_lifespan_days, 1825u);
    EXPECT_EQ(mid.thermal_threshold_c, 85u);
    EXPECT_EQ(mid.read_count_limit, 20000u);
    EXPECT_EQ(mid.lifetime_capable, 1u);
    EXPECT_EQ(mid.lifetime_allow_enable, 1u);
    EXPECT_EQ(mid.legacy, 0u);
    // The lights were set up on the bus.
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, 2), 0x80u);
    EXPECT_EQ(card().twowire_register(BOARD_TW_LEDS, 3), 0x20u);

    // Minimal mode: post-registration only makes the named values; stop leaves the list.
    EXPECT_EQ(post_register_controller(d), 0);
    EXPECT_NE(d->kinfo_dir, nullptr);
    EXPECT_TRUE(listed(d));
    EXPECT_EQ(stop_controller(d), 0);
    EXPECT_FALSE(listed(d));
    // A link that points to itself is an empty list, so the entry was reset after unlinking and
    // holds no stale neighbours.
    EXPECT_EQ(d->controller_link.Flink, &d->controller_link);
    EXPECT_EQ(d->kinfo_dir, nullptr);
    EXPECT_EQ(d->channel.board.mid_cache.Flink, &d->channel.board.mid_cache) << "the cache is emptied at stop";
}

// The card's image with one byte changed.
std::vector<uint8_t> damaged_default_image(size_t offset, uint8_t value) {
    std::vector<uint8_t> image = nrvcard::default_mid_image();
    // The offset must lie inside the default image, since operator[] does not check it, and the
    // value must differ from the byte already there or nothing is damaged.
    image[offset] = value;
    return image;
}

// Sections are read as a chain of groups, each with its own CRC. A bad CRC stops the chain, so
// every later section is reported missing while earlier ones still count: damage in the controller
// group gives two messages, not three.
TEST_F(BoardTest, ManufacturingDataThatCannotBeUsedPutsTheControllerInMinimalModeAndPulsesTheBlockReset) {
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        std::vector<std::string> messages;
    };
    const std::string no_product = "vrc0: MID missing Product section.\n",
                      no_controller = "vrc0: MID missing Controller section.\n",
                      no_nand = "vrc0: MID missing NAND section.\n";
    const Case cases[] = {
        {"blank EEPROM", std::vector<uint8_t>(1024, 0xFF), {no_product, no_controller, no_nand}},
        // The first group's CRC: the image is not used at all.
        {"product CRC", damaged_default_image(0x18, 0x00), {no_product, no_controller, no_nand}},
        // The controller group's CRC ends the chain there.
        {"controller CRC", damaged_default_image(0x55, 0x00), {no_controller, no_nand}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nrvcard::CardConfig config;
        // The list is replaced as a whole, so the image under test is the only EEPROM on the bus.
        config.board.eeproms = {{0xA0, c.image}};
        make_card(config);
        // Register writes and log lines are cleared for each case, because the checks below
        // compare the complete reset sequence and exact message counts.
        clear_writes();
        nrvplat::clear_debug_capture();
        nand_dev* d = start(0, nullptr, 0);
        EXPECT_EQ(d->minimal_mode_reason, NRV_MMR_ACTIVE | NRV_MMR_MIDPROM);
        EXPECT_EQ(logged("vrc0: MINIMAL MODE DRIVER: failed to load midprom data\n"), 1u);
        for (const std::string& m : c.messages) EXPECT_EQ(logged(m), 1u) << m;
        // The sum catches sections reported missing that should not be. For the controller CRC
        // case it must be 2, so the product message cannot have appeared.
        EXPECT_EQ(logged(no_product) + logged(no_controller) + logged(no_nand), c.messages.size());
        // The pulse is exactly two writes in this order: the minimal-mode reset value, then 0 to
        // let the blocks go.
        EXPECT_EQ(written(BOARD_REG_BLOCK_RESET), (std::vector<uint32_t>{BOARD_BLOCK_RESET_MINIMAL, 0}));
        stop_controller(d);
        // Clearing self keeps TearDown from stopping this controller again after the card has been
        // replaced for the next case.
        d->self = nullptr;
    }
}

TEST_F(BoardTest, ChannelThatCannotBeInitialisedPutsTheControllerInMinimalMode) {
    nrvcard::CardConfig config;
    config.data_pads = 30;  // 31 pads: more than the driver takes
    // The clock is reported as locked, and the base make_card is used so that the bit survives.
    // Otherwise initialisation would stop at the clock check and the pad count would never be the
    // cause.
    config.bus_status |= kNandClockLocked;
    BoardRigTest::make_card(config);
    nrv_param_tessela_load_midprom = 0;  // the MID is skipped, so the channel initialisation runs
    nand_dev* d = start(0);
    EXPECT_EQ(logged("vrc0: tessela_load_midprom disabled!\n"), 1u);
    EXPECT_EQ(d->minimal_mode_reason, NRV_MMR_ACTIVE | NRV_MMR_CHANNEL_INIT);
    // The stored result is a negative error code, and the log line must carry the same number, so
    // the expected text is built from it.
    EXPECT_LT(d->channel_init_result, 0);
    EXPECT_EQ(logged("vrc0: MINIMAL MODE DRIVER: General channel initialization failure. error code:" +
                     std::to_string(d->channel_init_result) + "\n"),
              1u);
    EXPECT_TRUE(written(BOARD_REG_BLOCK_RESET).empty());  // the pulse is only for controllers minimal before
}

// Two threads start eight controllers each, and the list must end up with all sixteen. Inserts
// that raced without a lock could overwrite each other's links and lose entries.
TEST_F(BoardTest, ControllersStartingOnTwoThreadsAllJoinTheList) {
    make_card({});
    constexpr int kPerThread = 8;
    std::vector<nand_dev*> a, b;
    for (int i = 0; i < kPerThread; ++i) {
        a.push_back(dev(0, i));
        // Offsetting the second group by 100 keeps its devices distinct from the first group's.
        b.push_back(dev(0, 100 + i));
    }
    auto run = [](std::vector<nand_dev*>* devs) {
        // Each device is passed as its own master, so these are sixteen independent controllers
        // and not pipelines of one board.
        for (nand_dev* d : *devs) start_controller(d, 0, 0, d);
    };
    with_clock_running([&] {
        std::thread t1 = kernel_thread([&] { run(&a); });
        std::thread t2 = kernel_thread([&] { run(&b); });
        t1.join();
        t2.join();
    });
    size_t n = 0;
    // Counting shows that nothing was lost or added twice, and the membership checks show that the
    // entries are the expected ones. The walk ends only if the ring is still closed.
    for (LIST_ENTRY* l = nrv_controller_list.Flink; l != &nrv_controller_list; l = l->Flink) ++n;
    EXPECT_EQ(n, 2u * kPerThread);
    for (nand_dev* d : a) EXPECT_TRUE(listed(d));
    for (nand_dev* d : b) EXPECT_TRUE(listed(d));
}

TEST_F(BoardTest, LostBusIsLoggedAndFailsTheFirmwareCheckAsPoisoned) {
    make_card({});
    nrvcard::Fault fault;
    fault.kind = nrvcard::FaultKind::lost_bus;
    fault.sticky = true;
    card_->inject(fault);
    nand_dev* d = start(0);
    EXPECT_EQ(logged("vrc0: Startup detected lost bus enumeration.\n"), 1u);
    // A lost bus reads as all ones, which has the poison bit 30 set, so the firmware check refuses
    // it as poisoned and not as a version out of range.
    EXPECT_EQ(logged("vrc0: ERROR: The NRV firmware is a poisoned version - Internal use only! ver = 0xFFFFFFFF.\n"), 1u);
    EXPECT_EQ(logged("vrc0: MINIMAL MODE DRIVER: firmware is incompatible.\n"), 1u);
    // Only the two low reason bits are compared, so other reasons may be set as well on a card
    // that has dropped off the bus.
    EXPECT_EQ(d->minimal_mode_reason & 0x3u, 0x3u);
    EXPECT_EQ(d->channel.board.bus_present, 0);
}

// The first pipeline is forced into minimal mode, and the second must then follow it. Both show
// the same reason bits, so the log messages tell the two causes apart.
TEST_F(BoardTest, ForcedAndPipelineZeroMinimalMode) {
    nrvcard::CardConfig config;
    config.pipelines = 2;
    make_card(config);
    nrv_param_force_minimal_mode = 1;
    nand_dev* master = start(0);
    EXPECT_EQ(master->minimal_mode_reason & 0x11u, 0x11u);
    EXPECT_EQ(logged("vrc0: MINIMAL MODE DRIVER: forced by module parameter.\n"), 1u);
    EXPECT_EQ(master->channel.board.pipeline_count, 2u);

    // The parameter is cleared before the second start, which leaves pipeline 0's state as the
    // only thing that can put the second controller in minimal mode.
    nrv_param_force_minimal_mode = 0;
    nand_dev* second = start(1, master, 1);
    EXPECT_EQ(second->minimal_mode_reason & 0x11u, 0x11u);
    EXPECT_EQ(logged("vrc1: MINIMAL MODE DRIVER: pipeline 0 is in minimal mode.\n"), 1u);
    EXPECT_EQ(logged("vrc1: Starting virtual controller\n"), 1u);
    EXPECT_EQ(second->channel.master, &master->channel);
    EXPECT_EQ(master->next_channel, &second->channel);
    // The same adapter serial: one registry entry, owned by the first pipeline.
    EXPECT_EQ(master->channel.board.first_pipeline, 1u);
    EXPECT_EQ(second->channel.board.first_pipeline, 0u);
    // Both channels hold a pointer to the same owner variable, so ownership of the bus is shared
    // by all pipelines with one serial.
    EXPECT_EQ(master->channel.board.bus_owner, second->channel.board.bus_owner);
    EXPECT_NE(master->channel.board.bus_owner, nullptr);
    EXPECT_EQ(*master->channel.board.bus_owner, 1) << "the master took the bus last, for its lights";
    // Newest first.
    EXPECT_EQ(nrv_controller_list.Flink, &second->controller_link);
}

TEST_F(BoardTest, BothDeviceListsGiveOnlyThePrecedenceMessage) {
    make_card({});
    strcpy(nrv_param_include_devices, "1");
    strcpy(nrv_param_exclude_devices, "2");
    nand_dev* d = start(0);
    EXPECT_EQ(logged(BOARD_MSG_PRECEDENCE), 1u);
    // These are the same reasons as in a default boot, so setting both lists adds a message but no
    // extra cause for minimal mode.
    EXPECT_EQ(d->minimal_mode_reason, NRV_MMR_ACTIVE | NRV_MMR_HARDWARE);
}

// Items are separated by commas, each a serial with an optional ":value". The whole serial must
// match. A value of 25 gives a limit of 24750, and a missing or zero value still sets the override
// but leaves the limit at the slot's 30000.
TEST_F(BoardTest, ExternalPowerOverrideList) {
    make_card({});
    // check_external_power is called here without start_controller, so the test makes the two-wire
    // mutex itself.
    init_twowire_mutex();
    struct Case {
        const char* list;
        uint8_t override_set;
        uint32_t limit;
    } cases[] = {
        {"111,4242:25,77", 1, 24750},
        {"4242", 1, 30000},           // no value: the slot limit
        {"42421:25,x4242", 0, 30000}, // an item that only begins with the serial, or ends with it
        {"1,2", 0, 30000},
        {"4242:0", 1, 30000},         // a zero value sets no limit
    };
    for (const Case& c : cases) {
        nand_dev* d = wired(0);
        strcpy(d->identity.adapter_serial_text, "4242");
        strcpy(nrv_param_external_power_override, c.list);
        // The slot limit is set again on each pass because check_external_power can write this
        // parameter, as the next test shows.
        nrv_param_global_slot_power_limit_mw = 30000;
        check_external_power(d);
        EXPECT_EQ(d->identity.external_power_override, c.override_set) << c.list;
        EXPECT_EQ(d->identity.power_limit_mw, c.limit) << c.list;
        EXPECT_EQ(d->minimal_mode_reason, 0u) << c.list;
    }
}

TEST_F(BoardTest, SlotPowerLimitAtOrBelowZeroBecomesTheDefaultAndIsWrittenBack) {
    make_card({});
    init_twowire_mutex();
    // Zero is the boundary and -5 stands for the negative values. The parameter is set inside the
    // loop because the first pass overwrites it with the default.
    for (int32_t limit : {0, -5}) {
        nrv_param_global_slot_power_limit_mw = limit;
        nand_dev* d = wired(0);
        check_external_power(d);
        EXPECT_EQ(nrv_param_global_slot_power_limit_mw, BOARD_SLOT_POWER_DEFAULT_MW);
        EXPECT_EQ(d->identity.power_limit_mw, (uint32_t)BOARD_SLOT_POWER_DEFAULT_MW);
    }
}

// Board types 2 and 3 need a power source or a way to hold the limit; without either they become
// minimal for lack of power. The rows add one remedy at a time to type 2, and types 4 and 7 show
// boards that start without any.
TEST_F(BoardTest, BoardTypeTwoWithoutAnyPowerSourceIsMinimal) {
    struct Case {
        uint32_t type;
        const char* override_list;
        bool power_monitor;
        bool external_device;  // the external power device answers, with external power
        uint32_t reasons;
        uint8_t external;
    } cases[] = {
        {2, "", false, false, NRV_MMR_ACTIVE | NRV_MMR_POWER, 0},
        {3, "", false, false, NRV_MMR_ACTIVE | NRV_MMR_POWER, 0},
        {2, "0", false, false, 0, 0},  // the override (the serial text is "0" without manufacturing data)
        {2, "", true, false, 0, 0},    // the power monitor answers: the limit can be kept
        {2, "", false, true, 0, 1},    // the external power device reports its connector powered
        {4, "", false, false, 0, 1},   // type 4 always counts as externally powered
        {7, "", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        nrvcard::CardConfig config;
        config.board.power_monitor = c.power_monitor;
        // The device's presence and its connector state follow one flag, so no row covers a device
        // that answers but reports no power.
        config.board.external_power_device = c.external_device;
        config.board.external_power = c.external_device;
        make_card(config);
        init_twowire_mutex();
        nand_dev* d = wired(0);
        // The type and serial text are written directly, since no manufacturing data is read for a
        // device that never goes through start().
        d->identity.board_type = c.type;
        strcpy(d->identity.adapter_serial_text, "0");
        strcpy(nrv_param_external_power_override, c.override_list);
        nrvplat::clear_debug_capture();
        check_external_power(d);
        EXPECT_EQ(d->minimal_mode_reason, c.reasons) << c.type;
        EXPECT_EQ(d->identity.external_power_connected, c.external) << c.type;
        EXPECT_EQ(d->identity.power_monitor_present, c.power_monitor ? 1 : 0) << c.type;
        // Exactly one message is wanted when a reason is set and none otherwise, so a warning
        // without minimal mode would fail as well.
        EXPECT_EQ(logged("vrc0: MINIMAL MODE DRIVER: Insufficient power available.\n"), c.reasons ? 1u : 0u);
        EXPECT_EQ(logged("vrc0: External power connected\n"), c.external ? 1u : 0u);
    }
}

// The record is both request and answer: 1 turns the beacon on, 0 turns it off and 2 asks for the
// state without changing it. A 3 also turns it off but comes back unchanged, so after 3 the
// following query answers 0.
TEST_F(BoardTest, BeaconAnswersAndSetsTheBoardState) {
    make_card({});
    nand_dev* d = start(0);
    // The pointer is dereferenced throughout the rest of the test, so a null one must end it here.
    ASSERT_NE(d->channel.board.beacon_state, nullptr);
    EXPECT_EQ(*d->channel.board.beacon_state, BOARD_BEACON_OFF);  // set up off
    struct Step {
        int32_t op;
        int32_t answer;  // the record after the call
        uint32_t state;
    } steps[] = {
        {2, 0, BOARD_BEACON_OFF}, {1, 1, BOARD_BEACON_ON},  {2, 1, BOARD_BEACON_ON},
        {0, 0, BOARD_BEACON_OFF}, {1, 1, BOARD_BEACON_ON},  {3, 3, BOARD_BEACON_OFF},
        {2, 0, BOARD_BEACON_OFF},
    };
    for (const Step& s : steps) {
        int32_t record = s.op;
        EXPECT_EQ(d->ops->beacon(d, &record), 0);
        EXPECT_EQ(record, s.answer) << s.op;
        EXPECT_EQ(*d->channel.board.beacon_state, s.state) << s.op;
    }
    EXPECT_EQ(d->ops->nop(d), 0);
    // Stop clears the state through the pointer.
    stop_controller(d);
    // The state is read through the device's pointer after the stop, so its storage must outlive
    // the stopped controller. NONE is distinct from OFF, which a started board shows.
    EXPECT_EQ(*d->channel.board.beacon_state, BOARD_BEACON_NONE);
}

// Adding a new serial answers 0 and adding a known one answers 1 without a second entry. A fresh
// entry has no bus owner, shown as -1, and no beacon state.
TEST_F(BoardTest, RegistryKeepsOneEntryPerSerial) {
    EXPECT_EQ(board_registry_add(77), 0);
    EXPECT_EQ(board_registry_add(78), 0);
    EXPECT_EQ(board_registry_add(77), 1);
    board_registry_entry* e = board_registry_find(77);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bus_owner, -1);
    EXPECT_EQ(e->beacon_state, BOARD_BEACON_NONE);
    // New entries go to the tail, so 77 is followed by 78. This is the opposite of the controller
    // list, where the newest comes first.
    EXPECT_EQ(e->next, board_registry_find(78));
    EXPECT_EQ(board_registry_find(79), nullptr);
}

TEST_F(BoardTest, RegistryWithoutMemoryAnswersNoMemoryAndAddsNothing) {
    nrvplat::PoolFailRule rule;
    rule.tag = "NRVK";
    const int id = nrvplat::add_pool_fail_rule(rule);
    EXPECT_EQ(board_registry_add(91), -KNRV_ENOMEM);
    // The rule is removed before the lookup, so the null result means that no entry was linked and
    // cannot come from the rule itself.
    nrvplat::remove_pool_fail_rule(id);
    EXPECT_EQ(board_registry_find(91), nullptr);
}

// Each step that fails answers its error and leaves nothing of the steps done before it.
TEST_F(BoardTest, HardwareLayerInitFailureUndoesTheStepsBeforeIt) {
    // SetUp has already initialised the layer, so it is released first to give every case the same
    // uninitialised start.
    hardware_layer_release();
    // The workers' threads free their records as they end.
    ASSERT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
    // The baseline is taken only after the worker threads have ended, since blocks they free late
    // would make it too high and hide or fake a leak.
    const size_t live_before = nrvplat::live_blocks().size();
    // Each row makes the nth allocation under a tag fail. The three NrvL rows fail the first,
    // second and third, so each gets one step further and has one more step to undo.
    struct Case {
        const char* step;
        const char* tag;
        uint64_t nth;
    };
    const Case cases[] = {
        {"parameter table", "NRVV", 1},
        {"request cache", "NrvL", 1},
        {"I/O-context cache", "NrvL", 2},
        {"completion workers", "NrvL", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        nrvplat::PoolFailRule rule;
        rule.kind = nrvplat::PoolFailRule::Kind::nth;
        rule.tag = c.tag;
        rule.n = c.nth;
        const uint64_t failures_before = nrvplat::pool_stats(c.tag).failures;
        const int id = nrvplat::add_pool_fail_rule(rule);
        EXPECT_EQ(hardware_layer_init(), -KNRV_ENOMEM);
        nrvplat::remove_pool_fail_rule(id);
        // A rise of exactly one shows that the rule was hit and that initialisation gave up at the
        // first failure without trying again.
        EXPECT_EQ(nrvplat::pool_stats(c.tag).failures, failures_before + 1);
        EXPECT_EQ(nrvplat::live_blocks().size(), live_before);
        EXPECT_EQ(nrvplat::live_system_threads(), 0u);
    }
    // The layer is brought up again because TearDown will release it, and this also shows that the
    // failed attempts left it usable.
    ASSERT_EQ(hardware_layer_init(), 0);
}

// These flags are shared between the test's thread and the completion worker, so they are atomic.
// They are globals because the completion is a plain function with no captured state.
std::atomic<bool> g_work_held{false}, g_work_let_go{false};

// Runs on the worker thread: it reports that it has been entered, then spins until the test lets
// it go, which keeps the worker busy for as long as the test needs.
void held_completion(cpu_block_work*, uint32_t, int32_t) {
    g_work_held = true;
    while (!g_work_let_go) std::this_thread::yield();
}

// A completion worker still busy when the hardware layer is released outlasts the stop's ten seconds;
// the release waits for it all the same, and when it returns the worker has given its object back.
TEST_F(BoardTest, ReleaseReturnsOnlyOnceABusyWorkerHasTakenItsLastStep) {
    // The flags are reset here because globals keep their values if the test is repeated in one
    // process.
    g_work_held = false;
    g_work_let_go = false;
    // The work item lives on this stack frame, so it must outlast the worker's use of it. The join
    // below ensures that, as the release returns only after the worker is finished.
    cpu_block_work work{};
    work.cpu = 1;
    work.complete = held_completion;
    cpu_queue_work(nullptr, &work, 0, 0);
    // The release must not start until the worker is inside the completion, or it could stop an
    // idle worker and never reach the timeout.
    ASSERT_TRUE(eventually([] { return g_work_held.load(); }));

    // Set before the releasing thread starts, so TearDown leaves the layer alone from here on.
    released_ = true;
    std::atomic<bool> returned{false};
    std::thread releaser = kernel_thread([&] {
        hardware_layer_release();
        returned = true;
    });
    // Each turn waits until the releaser is blocked or has logged its timeout, moves the simulated
    // clock forward, and sleeps briefly in real time so the releaser can react. The limit of 200
    // turns keeps a missing timeout from hanging the test.
    for (int i = 0; i < 200 && !logged(NRV_CPU_MSG_STOP_TIMEOUT); ++i) {
        // The stop waits, or has just stopped waiting and says so.
        ASSERT_TRUE(eventually([] { return nrvplat::blocked_waiters() >= 1 || logged(NRV_CPU_MSG_STOP_TIMEOUT); }));
        nrvplat::clock_advance(10'000'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(logged(NRV_CPU_MSG_STOP_TIMEOUT), 1u);
    // The timeout has been logged but the worker still spins. This real pause gives a release that
    // wrongly returns early the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "released while a worker still runs";

    g_work_let_go = true;
    // Joining first means the pool counts below are read after the release has returned, with no
    // further wait for the worker.
    releaser.join();
    EXPECT_EQ(nrvplat::pool_stats("NrvC").live_count, 0u) << "the worker's object outlived the release";
    EXPECT_EQ(nrvplat::pool_stats("NrvL").live_count, 0u);
}
}  // namespace

namespace {

// Builds an expected location from a node path and a slot. An empty path with slot 0 is how the
// tests write a location that no node filled.
mid_address smp_location(std::initializer_list<uint8_t> path, uint8_t slot) {
    mid_address a;
    // The whole structure is cleared, unused path bytes and padding included, because
    // expect_location compares it byte by byte. The path must fit in a.path, as the copy loop does
    // not check its length.
    memset(&a, 0, sizeof(a));
    a.length = (uint8_t)path.size();
    size_t i = 0;
    for (uint8_t b : path) a.path[i++] = b;
    a.slot = slot;
    a.source = MID_SOURCE_SMP;
    return a;
}

void expect_location(const board_locations& loc, uint32_t slot, const mid_address& want) {
    EXPECT_EQ(memcmp(&loc.slot[slot].address, &want, sizeof(want)), 0) << "slot " << slot;
}

}  // namespace

TEST_F(BoardTest, TheDefaultControllerTreeIsFoundAndItsDataReadThroughIt) {
    nrvcard::CardConfig config;
    config.smp_present = true;
    // With no EEPROM on the bus, a serial number can only have come through the controller node.
    config.board.eeproms.clear();   // the manufacturing data is the controller's only
    // Version words are printed from the most significant byte down, with the last byte set apart:
    // 0x04030201 becomes "4.3.2 1" and 0x01000009 becomes "1.0.0 9".
    config.board.smp_nodes[0].app_version = 0x04030201;
    config.board.smp_nodes[0].boot_version = 0x01000009;
    make_card(config);
    nand_dev* d = nullptr;
    with_clock_running([&] { d = start(0); });
    const board_locations& loc = d->channel.board.locations;
    expect_location(loc, BOARD_LOC_SMP, smp_location({5, 2}, 0));
    expect_location(loc, BOARD_LOC_CONTROLLER_MID, smp_location({5}, 0));
    // The default tree has no adapter node, so the adapter's location stays empty, in line with
    // adapter_present being 0 below.
    expect_location(loc, BOARD_LOC_ADAPTER_MID, smp_location({}, 0));
    expect_location(loc, BOARD_LOC_LEDS, smp_location({}, 0));
    EXPECT_EQ(loc.board_temp_sensor, 0u);
    const smp_versions& v = d->channel.board.versions;
    EXPECT_EQ(v.controller_present, 1u);
    EXPECT_EQ(v.adapter_present, 0u);
    EXPECT_EQ(logged("vrc0: SMP Controller Firmware APP  version 4.3.2 1\n"), 1u);
    EXPECT_EQ(logged("vrc0: SMP Controller Firmware BOOT version 1.0.0 9\n"), 1u);
    EXPECT_STREQ(d->channel.board.serial_text, "SIM000123") << "read from the controller's MID slot";
}

// Each location must come from the node that declares it: the lights follow the controller's LED
// flag, the power monitor follows the adapter's power flag, and module slots follow the
// controller's present mask.
TEST_F(BoardTest, AScenarioTreeFillsTheLocationsFromEachNodesDescriptor) {
    nrvcard::CardConfig config;
    config.smp_present = true;
    nrvcard::SmpNode adapter, controller;
    adapter.address = {3};
    adapter.kind = SMP_NODE_ADAPTER;
    adapter.flags = SMP_NODE_CAP_POWER;
    adapter.app_version = 0x02010000;
    controller.address = {3, 6};
    controller.kind = SMP_NODE_CONTROLLER;
    controller.flags = SMP_NODE_CAP_LEDS | 0x3;
    controller.mid_slots = 4;
    // Bits 0 and 2 are set, so the first and third NAND locations are filled with slots 1 and 3,
    // and the second stays empty.
    controller.present = 0x5;   // modules 1 and 3
    config.board.smp_nodes = {adapter, controller};
    config.board.driver_port = 1;
    make_card(config);
    init_twowire_mutex();
    nand_dev* d = wired(0);
    with_clock_running([&] {
        // smp_init must succeed before discovery is tried. An assertion inside the lambda leaves
        // only the lambda, so on failure the checks after it still run.
        ASSERT_EQ(smp_init(&d->channel), 0);
        smp_discover(d);
    });
    const board_locations& loc = d->channel.board.locations;
    // The driver's own location is the controller's address followed by the configured port, so
    // {3, 6} with port 1 gives {3, 6, 1}.
    expect_location(loc, BOARD_LOC_SMP, smp_location({3, 6, 1}, 0));
    expect_location(loc, BOARD_LOC_ADAPTER_MID, smp_location({3}, 0));
    expect_location(loc, BOARD_LOC_ADAPTER2_MID, smp_location({}, 0));
    expect_location(loc, BOARD_LOC_CONTROLLER_MID, smp_location({3, 6}, 0));
    expect_location(loc, BOARD_LOC_NAND_MID, smp_location({3, 6}, 1));
    expect_location(loc, BOARD_LOC_NAND_MID + 1, smp_location({}, 0));
    expect_location(loc, BOARD_LOC_NAND_MID + 2, smp_location({3, 6}, 3));
    expect_location(loc, BOARD_LOC_LEDS, smp_location({3, 6}, 0));
    expect_location(loc, BOARD_LOC_POWER_MONITOR, smp_location({3}, 0));
    // The node table is indexed by position along the path: the adapter at depth one is entry 1
    // and the controller at depth two is entry 2.
    EXPECT_EQ(d->channel.board.nodes[1].kind, SMP_NODE_ADAPTER);
    EXPECT_EQ(d->channel.board.nodes[2].mid_count, 4u);
    EXPECT_EQ(d->channel.board.versions.adapter_present, 1u);
    EXPECT_EQ(d->channel.board.versions.controller_present, 1u);
    EXPECT_EQ(logged("vrc0: SMP Adapter    Firmware APP  version 2.1.0 0\n"), 1u);
}
