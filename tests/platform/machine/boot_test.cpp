// Boot and power-down: the kernel half (topology, the PCI model behind the configuration ports, each
// card's registers at its physical address), then the driver loaded over machines of one and two cards,
// one and two pipelines, line and message interrupts, before-Vista and later systems; board numbers
// across reboots and slots; the power cut.
#include <filesystem>

#include "machine_fixture.h"
#include "nrvplat/devsock.h"
#include "nrvplat/hardware.h"
#include "nrvplat/objects.h"
#include "nrvstore/registry_store.h"
#include "nt/ntddk.h"
#include "twowire_driver.h"

using json = nrvmachine::Json;

namespace {

ULONG config_read(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg) {
    WRITE_PORT_ULONG((ULONG*)(uintptr_t)PCI_CONFIG_ADDRESS_PORT, PCI_CONFIG_ADDRESS(bus, device, function, reg));
    return READ_PORT_ULONG((ULONG*)(uintptr_t)PCI_CONFIG_DATA_PORT);
}

// Offset of a capability in a function's configuration space, 0 when the list has none.
uint8_t find_capability(uint8_t bus, uint8_t device, uint8_t function, uint8_t id) {
    uint8_t at = (uint8_t)(config_read(bus, device, function, 0x34) & 0xFC);
    for (int steps = 0; at && steps < 48; ++steps) {
        const ULONG head = config_read(bus, device, function, at);
        if ((head & 0xFF) == id) return at;
        at = (uint8_t)((head >> 8) & 0xFC);
    }
    return 0;
}

ULONG bar_read(uint64_t physical, uint64_t offset) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = (LONGLONG)physical;
    auto* base = (volatile ULONG*)MmMapIoSpace(address, 0x20000, MmNonCached);
    if (!base) return 0;
    const ULONG value = READ_REGISTER_ULONG(base + offset / 4);
    MmUnmapIoSpace((PVOID)base, 0x20000);
    return value;
}

// n cards, each behind its own root port, with the given pipelines and interrupt modes.
json machine_of(std::vector<std::pair<unsigned, const char*>> cards, unsigned major = 6, unsigned minor = 1) {
    json functions = json::array(), bridges = json::array(), card_list = json::array();
    functions.push_back({{"vendor_id", "0x8086"}, {"device_id", "0x0C00"}, {"class", "0x060000"},
                         {"interrupt", "line"}, {"capabilities", {{"pcie", false}}}});
    for (unsigned i = 0; i < cards.size(); ++i) {
        bridges.push_back({{"device", i + 1}, {"secondary", i + 1}});
        functions.push_back({{"bus", i + 1}, {"slot", i + 1}, {"interrupt", cards[i].second}, {"card", i}});
        card_list.push_back({{"pipelines", cards[i].first}});
    }
    return {{"windows", {{"version", {{"major", major}, {"minor", minor}, {"build", major == 5 ? 3790 : 7601}}}}},
            {"pci", {{"functions", functions}, {"bridges", bridges}}},
            {"cards", card_list}};
}

class MachineBoot : public MachineTest {};

}  // namespace

TEST_F(MachineBoot, KernelHalfBuildsTopologyAndPciModel) {
    json scenario = machine_of({{1, "msi"}, {2, "line"}});
    scenario["processors"] = {{"groups", {{{"possible", 16}, {"active_mask", "0xFFF"}}}}};
    scenario["pci"]["functions"][2]["capabilities"] = {{"pcie", {{"slot_power", true}}}};
    scenario["pci"]["functions"].push_back({{"bus", 2}, {"device", 3}, {"vendor_id", "0x10DE"}, {"device_id", "0x1234"},
                                            {"capabilities", {{"power_management", false}, {"msi", {{"messages", 4}}}}}});
    std::string error;
    ASSERT_TRUE(open(&scenario, &error)) << error;
    ASSERT_TRUE(machine().kernel_start(&error)) << error;

    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 12u);
    // Host bridge, the two root ports with their buses, the cards behind them, a plain function.
    EXPECT_EQ(config_read(0, 0, 0, 0), 0x0C008086u);
    EXPECT_EQ(config_read(0, 2, 0, 0x18) >> 8 & 0xFFFF, 0x0202u);  // secondary and subordinate bus 2
    EXPECT_EQ(config_read(1, 0, 0, 0), 0x30011AEDu);
    EXPECT_EQ(config_read(2, 0, 0, 0), 0x30011AEDu);
    EXPECT_EQ(config_read(2, 3, 0, 0), 0x123410DEu);
    EXPECT_EQ(config_read(3, 0, 0, 0), 0xFFFFFFFFu);  // nothing there

    // The slot's UI number in the slot capabilities, with the power controller where the scenario says.
    const uint8_t pcie1 = find_capability(1, 0, 0, 0x10), pcie2 = find_capability(2, 0, 0, 0x10);
    ASSERT_NE(pcie1, 0);
    ASSERT_NE(pcie2, 0);
    EXPECT_EQ(config_read(1, 0, 0, pcie1 + 0x14) >> 19, 1u);
    EXPECT_EQ(config_read(2, 0, 0, pcie2 + 0x14) >> 19, 2u);
    EXPECT_EQ(config_read(2, 0, 0, pcie2 + 0x14) & 2u, 2u);
    // Interrupt modes: MSI capability on the first card only; the plain function has MSI but no PM.
    EXPECT_NE(find_capability(1, 0, 0, 0x05), 0);
    EXPECT_EQ(find_capability(2, 0, 0, 0x05), 0);
    EXPECT_EQ(find_capability(2, 3, 0, 0x01), 0);
    const uint8_t msi = find_capability(2, 3, 0, 0x05);
    ASSERT_NE(msi, 0);
    EXPECT_EQ(config_read(2, 3, 0, msi) >> 17 & 7, 2u);  // four messages

    // Each card's registers at its own physical address, which its BAR shows.
    ASSERT_EQ(machine().cards().size(), 2u);
    const auto& a = machine().cards()[0];
    const auto& b = machine().cards()[1];
    EXPECT_NE(a.bar_physical, b.bar_physical);
    EXPECT_EQ(config_read(1, 0, 0, 0x10) & ~0xFu, (ULONG)a.bar_physical);
    EXPECT_EQ(config_read(2, 0, 0, 0x10) & ~0xFu, (ULONG)b.bar_physical);
    EXPECT_EQ(bar_read(a.bar_physical, 0x8000 + 0x1208), 0x700414u);
    EXPECT_EQ(bar_read(b.bar_physical, 0x8000 + 0x1240), b.card->mmio_read32(0x8000 + 0x1240));
    EXPECT_NE(a.vector, b.vector);
}

TEST_F(MachineBoot, BridgesTrainTheirLinkLatchErrorsAndAreListedWithTheFunctions) {
    json scenario = machine_of({{1, "msi"}});
    scenario["pci"]["bridges"][0]["link"] = {{"speed", 2}, {"width", 8}, {"trained_speed", 1}, {"trained_width", 4}};
    scenario["pci"]["bridges"][0]["errors"] = 5;
    scenario["pci"]["functions"][1]["capabilities"] = {{"pcie", {{"errors", 2}}}};
    std::string error;
    ASSERT_TRUE(open(&scenario, &error)) << error;
    ASSERT_TRUE(machine().kernel_start(&error)) << error;
    const uint8_t port = find_capability(0, 1, 0, 0x10), card = find_capability(1, 0, 0, 0x10);
    ASSERT_NE(port, 0);
    ASSERT_NE(card, 0);
    EXPECT_EQ(config_read(0, 1, 0, port + 0x0C) & 0x3FF, 0x82u);        // can do x8 at 5 GT/s
    EXPECT_EQ(config_read(0, 1, 0, port + 0x10) >> 16 & 0x3FF, 0x41u);  // trained x4 at 2.5 GT/s
    EXPECT_EQ(config_read(0, 1, 0, port + 0x08) >> 16, 5u);
    EXPECT_EQ(config_read(1, 0, 0, card + 0x08) >> 16 & 0xF, 2u);
    // Error bits clear when written as 1, one at a time.
    WRITE_PORT_ULONG((ULONG*)(uintptr_t)PCI_CONFIG_ADDRESS_PORT, PCI_CONFIG_ADDRESS(0, 1, 0, port + 0x08));
    WRITE_PORT_USHORT((USHORT*)(uintptr_t)(PCI_CONFIG_DATA_PORT + 2), 0x0004);
    EXPECT_EQ(config_read(0, 1, 0, port + 0x08) >> 16, 1u);

    // The bus lists bridges beside the functions, each present while this boot lasts.
    nrvstore::RegistryStore store(root());
    std::vector<std::string> ids;
    ASSERT_EQ(store.list_subkeys("System\\CurrentControlSet\\Enum\\PCI", &ids), 0);
    unsigned present = 0;
    bool bridge_listed = false;
    for (const std::string& id : ids) {
        const std::string key = "System\\CurrentControlSet\\Enum\\PCI\\" + id;
        std::vector<std::string> instances;
        ASSERT_EQ(store.list_subkeys(key, &instances), 0);
        for (const std::string& instance : instances) {
            nrvstore::RegKeyInfo info;
            if (store.open_key(key + "\\" + instance + "\\Control", &info) == 0 && info.is_volatile) ++present;
        }
        bridge_listed |= id.rfind("VEN_8086&DEV_0C01", 0) == 0;
    }
    EXPECT_TRUE(bridge_listed);
    EXPECT_EQ(present, 3u);  // host bridge, root port, card
}

TEST_F(MachineBoot, PowerCutKillsTheBusAndTheRootBootsAgain) {
    std::string error;
    const json scenario = machine_of({{1, "msi"}});
    ASSERT_TRUE(open(&scenario, &error)) << error;
    ASSERT_TRUE(machine().kernel_start(&error)) << error;
    const uint64_t bar = machine().cards()[0].bar_physical;
    EXPECT_EQ(bar_read(bar, 0x8000 + 0x1208), 0x700414u);
    power_cut();
    EXPECT_TRUE(std::filesystem::exists(root() + "/flash/card0/nand.flash"));
    ASSERT_TRUE(open(nullptr, &error)) << error;
    ASSERT_TRUE(machine().kernel_start(&error)) << error;
    EXPECT_EQ(bar_read(machine().cards()[0].bar_physical, 0x8000 + 0x1208), 0x700414u);
}

// The scenario's board is the card's, and what was written to it lives in the card's flash folder: an
// EEPROM byte written in one boot is there in the next, as the board's image says.
TEST_F(MachineBoot, BoardOfTheScenarioAndItsImagesAcrossABoot) {
    std::string error;
    json scenario = machine_of({{1, "msi"}});
    scenario["cards"][0]["smp_present"] = true;
    scenario["cards"][0]["board"] = {{"eeproms", {{{"address", "0xA8"}, {"mid", "blank"}}}},
                                     {"smp", {{"nodes", {{{"address", {7}}, {"mids", {"default"}}}}}}}};
    ASSERT_TRUE(open(&scenario, &error)) << error;
    ASSERT_TRUE(machine().kernel_start(&error)) << error;
    nrvcard::Card& card = machine().card(0);
    EXPECT_TRUE(card.eeprom_image(0xA0).empty()) << "the scenario's EEPROMs only";
    EXPECT_EQ(card.smp_object({7}, 7, 0), nrvcard::default_mid_image());
    EXPECT_TRUE(card.mmio_read32(0x8000 + 0x1204) & (1u << 28));
    card.mmio_write32(0x8000 + 0x100C, 0);
    cardtest::TwoWireDriver bus([&] { return card.mmio_read32(0x8000 + 0x1010); },
                                [&](uint32_t v) { card.mmio_write32(0x8000 + 0x1010, v); });
    EXPECT_TRUE(bus.write_reg(0xA8, 0x10, 0x5A));
    power_down();
    EXPECT_TRUE(std::filesystem::exists(root() + "/flash/card0/board.img"));
    ASSERT_TRUE(open(nullptr, &error)) << error;
    ASSERT_TRUE(machine().kernel_start(&error)) << error;
    EXPECT_EQ(machine().card(0).eeprom_image(0xA8)[0x10], 0x5A);
}

// ---- With the driver -------------------------------------------------------------------------------------

struct BootCase {
    const char* name;
    std::vector<std::pair<unsigned, const char*>> cards;
    unsigned major, minor;
};

class MachineDriverBoot : public MachineTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(MachineDriverBoot, BootsAndPowersDownCleanly) {
    if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
    const BootCase& c = GetParam();
    boot(machine_of(c.cards, c.major, c.minor));
    if (HasFatalFailure()) return;
    EXPECT_EQ(machine().driver_entry_status(), 0);
    ASSERT_EQ(machine().device_status().size(), c.cards.size());
    for (NTSTATUS status : machine().device_status()) EXPECT_EQ(status, 0);
    // Every pipeline of every card is reachable by its control link.
    unsigned pipelines = 0;
    for (const auto& card : c.cards) pipelines += card.first;
    size_t links = 0;
    for (const nrvplat::SymbolicLink& l : nrvplat::symbolic_links()) links += l.name.find(u"\\DosDevices\\vrc") == 0;
    EXPECT_EQ(links, pipelines);
    EXPECT_FALSE(debug_lines().empty());
    power_down();
}

INSTANTIATE_TEST_SUITE_P(Machines, MachineDriverBoot,
                         ::testing::Values(BootCase{"OneCardMsi", {{1, "msi"}}, 6, 1},
                                           BootCase{"OneCardTwoPipelines", {{2, "msi"}}, 6, 1},
                                           BootCase{"OneCardLine", {{1, "line"}}, 6, 1},
                                           BootCase{"TwoCardsMixed", {{2, "msi"}, {1, "line"}}, 6, 1},
                                           BootCase{"BeforeVista", {{1, "line"}}, 5, 2},
                                           BootCase{"Vista", {{1, "msi"}}, 6, 0},
                                           BootCase{"AfterWindows7", {{2, "msi"}}, 6, 2}),
                         [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

TEST_F(MachineBoot, BoardNumbersStayAcrossRebootAndRenewInAnotherSlot) {
    if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
    const std::string map = "System\\CurrentControlSet\\Services\\nrvdrive\\vrcDevMap";
    nrvstore::RegistryStore store(root());
    auto number = [&](const std::string& name) {
        nrvstore::RegValue v;
        return store.query_value(map, name, &v) == 0 ? (int64_t)v.number : -1;
    };
    json scenario = machine_of({{2, "msi"}});
    boot(scenario);
    if (HasFatalFailure()) return;
    power_down();
    EXPECT_EQ(number("000:001:00.0-0"), 0);
    EXPECT_EQ(number("000:001:00.0-1"), 1);

    std::string error;
    ASSERT_TRUE(open(nullptr, &error)) << error;
    ASSERT_TRUE(machine().boot(&error)) << error;
    power_down();
    std::vector<nrvstore::RegValue> values;
    ASSERT_EQ(store.list_values(map, &values), 0);
    EXPECT_EQ(values.size(), 2u);  // the same slot reuses its numbers

    scenario["pci"]["functions"][1]["device"] = 4;
    boot(scenario);
    if (HasFatalFailure()) return;
    power_down();
    EXPECT_EQ(number("000:001:04.0-0"), 2);  // the old numbers stay taken
    EXPECT_EQ(number("000:001:04.0-1"), 3);
    EXPECT_EQ(number("000:001:00.0-0"), 0);
}

TEST_F(MachineBoot, PipelineNotConfiguredFailsPowerUpWithTheProbeMessage) {
    if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
    json scenario = machine_of({{1, "msi"}});
    scenario["cards"][0]["register_image"] = json::array({json::array({0x120C, 0})});
    boot(scenario);
    if (HasFatalFailure()) return;
    ASSERT_EQ(machine().device_status().size(), 1u);
    EXPECT_EQ((ULONG)machine().device_status()[0], 0xC0000001u);
    EXPECT_TRUE(debug_has("vrc0: pipeline 0 not fully configured\n"));
    EXPECT_TRUE(debug_has("vrc0: Driver probe on pipeline 0 failed with error -22: EINVAL\n"));
    power_down();
}

TEST_F(MachineBoot, ParallelAttachBringsTwoCardsUpAndDown) {
    if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
    json scenario = machine_of({{2, "msi"}, {1, "msi"}});
    scenario["driver"] = {{"parameters", {{"parallel_attach", 1}}}};
    boot(scenario);
    if (HasFatalFailure()) return;
    for (NTSTATUS status : machine().device_status()) EXPECT_EQ(status, 0);
    EXPECT_FALSE(debug_has("Unable to Register IRP preprocessor"));
    // Every pipeline of both cards came up and was named.
    EXPECT_TRUE(debug_has("vrc0: Starting master controller\n"));
    EXPECT_TRUE(debug_has("vrc1: Starting virtual controller\n"));
    EXPECT_TRUE(debug_has("vrc2: Starting master controller\n"));
    power_down();
}

// The device sockets are served once the devices are up: a link made while the machine boots gets its
// socket at the end of the boot, never in the window where a request would find the control queue
// not yet started.
TEST_F(MachineBoot, DeviceSocketsAreServedOnlyOnceTheBootEnds) {
    if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
    std::string error;
    const json scenario = machine_of({{1, "msi"}});
    ASSERT_TRUE(open(&scenario, &error)) << error;
    ASSERT_TRUE(machine().kernel_start(&error)) << error;
    DRIVER_OBJECT* early = nrvplat::create_driver_object(u"early");
    DEVICE_OBJECT* device = nullptr;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\early0");
    RtlInitUnicodeString(&link, u"\\DosDevices\\early0");
    ASSERT_EQ(IoCreateDevice(early, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(root() + "/dev/early0")) << "served while the machine boots";
    EXPECT_TRUE(nrvplat::device_socket_path(u"early0").empty());

    ASSERT_TRUE(machine().device_start(&error)) << error;
    EXPECT_EQ(nrvplat::device_socket_path(u"early0"), root() + "/dev/early0");
    EXPECT_EQ(nrvplat::device_socket_path(u"vrc0"), root() + "/dev/vrc0");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
    nrvplat::delete_driver_object(early);
}

// A root whose device sockets cannot be Unix sockets (their path is too long) does not boot: the machine
// says which path, instead of reporting a machine that no program can reach.
TEST_F(MachineBoot, ARootWhoseSocketPathsAreTooLongIsRefused) {
    if (!have_driver()) GTEST_SKIP() << "the driver image of this build (quarneta_hxl.sys) is not built";
    const std::string deep = root() + "/" + std::string(100, 'r');
    machine_ = std::make_unique<nrvmachine::Machine>();
    nrvmachine::BootOptions options;
    options.scenario = machine_of({{1, "msi"}});
    std::string error;
    ASSERT_TRUE(machine_->open(deep, options, &error)) << error;
    EXPECT_FALSE(machine_->boot(&error));
    EXPECT_NE(error.find(deep + "/dev/vrc0 is too long"), std::string::npos) << error;
    power_down();
}
