// The scenario file: its defaults, the refusal of unknown keys and bad values with their paths, the keys
// kept for later, and which functions the driver binds to.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "nrvmachine/machine.h"
#include "nrvmachine/scenario.h"

using json = nrvmachine::Json;
using nrvmachine::parse_scenario;
using nrvmachine::Scenario;
using nrvmachine::ScenarioError;

namespace {

// Passes manual as the clock to use when the text names none. A "clock" key in the text wins over
// it, as the topology test shows with "real".
Scenario parse(const char* text) { return nrvmachine::parse_scenario_text(text, nrvplat::ClockMode::manual); }

// The path a refused scenario names.
std::string refused_path(const char* text) {
    // ScenarioError is the one type caught here, so any other exception escapes and fails the test
    // instead of passing for a refusal.
    try {
        parse(text);
    } catch (const ScenarioError& e) {
        return e.path();
    }
    // The refusals expected below start with a slash, so this word cannot match one of them, and a
    // bad scenario that gets through shows up as a readable mismatch. The test on two pipelines
    // also uses it the other way round, as the expected result for a text that must parse.
    return "(accepted)";
}

}  // namespace

// These defaults are the baseline for the other tests, because a section left out of a scenario
// takes its values from here. For example, the later case that marks processor 8 inactive is out
// of range just because the one default group holds processors 0 to 7. A changed default can
// therefore change which path a refusal names.
TEST(MachineScenario, EmptyScenarioGivesTheDefaultMachine) {
    const Scenario s = parse("{}");
    // The size checks are ASSERTs because the lines after them index the vectors; a wrong count
    // ends the test before an element that is not there is read.
    ASSERT_EQ(s.kernel.groups.size(), 1u);
    EXPECT_EQ(s.kernel.groups[0].possible, 8u);
    // One bit stands for one processor, so eight possible and all active gives bits 0 to 7, 0xFF.
    // The single node covers the same eight.
    EXPECT_EQ(s.kernel.groups[0].active_mask, 0xFFu);
    ASSERT_EQ(s.kernel.nodes.size(), 1u);
    EXPECT_EQ(s.kernel.nodes[0].mask, 0xFFu);
    EXPECT_EQ(s.kernel.version.major, 6u);
    EXPECT_EQ(s.kernel.version.minor, 1u);
    EXPECT_EQ(s.kernel.computer_name, "NRVSIM");
    EXPECT_EQ(s.kernel.clock_mode, nrvplat::ClockMode::manual);
    ASSERT_EQ(s.bridges.size(), 1u);
    // The same number as card.bus below: the card's bus is the one on the far side of this bridge.
    EXPECT_EQ(s.bridges[0].secondary, 1u);
    ASSERT_EQ(s.cards.size(), 1u);
    EXPECT_EQ(s.cards[0].config.pipelines, 1u);
    // A host bridge that is not a card, and the card behind the root port.
    ASSERT_EQ(s.functions.size(), 2u);
    EXPECT_FALSE(s.functions[0].card.has_value());
    const auto& card = s.functions[1];
    // The card number is an optional index into s.cards. Comparing the optional itself with 0u
    // also fails when it is empty, so no separate has_value check is needed. The slot below works
    // the same way.
    EXPECT_EQ(card.card, 0u);
    EXPECT_EQ(card.bus, 1u);
    EXPECT_EQ(card.slot, 1u);
    EXPECT_TRUE(card.msi);
    EXPECT_EQ(card.vendor_id, 0x1AED);
    EXPECT_EQ(card.device_id, 0x3001);
    EXPECT_EQ(s.driver.service_name, "nrvdrive");
    // Binding is checked in both directions: the default driver settings must take the card and
    // must leave the host bridge alone.
    EXPECT_TRUE(nrvmachine::driver_binds(s.driver, card));
    EXPECT_FALSE(nrvmachine::driver_binds(s.driver, s.functions[0]));
}

TEST(MachineScenario, DefaultFileDescribesTheDefaultMachine) {
    std::ifstream in(nrvmachine::build_default_scenario());
    // The path is printed on failure, since a file that is not where the build put it is the
    // likely reason for a stream that did not open.
    ASSERT_TRUE(in) << nrvmachine::build_default_scenario();
    std::ostringstream text;
    text << in.rdbuf();
    // The file is parsed with real as the fallback clock and the built-in scenario with manual.
    // The clock check below can thus tell that the fallback reached the result, and the clock is
    // left out of the comparison with the built-in machine.
    const Scenario file = nrvmachine::parse_scenario_text(text.str(), nrvplat::ClockMode::real);
    const Scenario builtin = parse("{}");
    EXPECT_EQ(file.kernel.clock_mode, nrvplat::ClockMode::real);  // nrv-machine's clock when none is named
    EXPECT_EQ(file.kernel.boot_system_time, builtin.kernel.boot_system_time);
    EXPECT_EQ(file.functions.size(), builtin.functions.size());
    for (size_t i = 0; i < file.functions.size(); ++i) {
        // The hardware IDs carry vendor, device, subsystem and revision in one list of strings, so
        // this one comparison covers the identity of the function.
        EXPECT_EQ(nrvmachine::hardware_ids(file.functions[i]), nrvmachine::hardware_ids(builtin.functions[i]));
        EXPECT_EQ(file.functions[i].slot, builtin.functions[i].slot);
    }
}

TEST(MachineScenario, UnknownKeysAreRefusedWithTheirPath) {
    // Each text has one misspelt or unknown key, and the path must lead to that key, with list
    // positions counted from zero. The case with two cards also places both on functions, because
    // a card on no function is refused in its own right and could hide the key under test.
    const struct {
        const char* text;
        const char* path;
    } cases[] = {
        {R"({"machin": {}})", "/machin"},
        {R"({"machine": {"clock": "real", "colour": 1}})", "/machine/colour"},
        {R"({"windows": {"version": {"majr": 6}}})", "/windows/version/majr"},
        {R"({"cards": [{}, {"pipelinez": 2}], "pci": {"functions": [{"card": 0}, {"device": 1, "card": 1}]}})",
         "/cards/1/pipelinez"},
        {R"({"pci": {"functions": [{"card": 0, "capabilities": {"pcie": {"slot_caps": 1}}}]}})",
         "/pci/functions/0/capabilities/pcie/slot_caps"},
        {R"({"cards": [{"faults": [{"kind": "dead_pad", "padd": 1}]}]})", "/cards/0/faults/0/padd"},
        {R"({"faults": {"pool": [{"tag": "Nrv ", "count": 1}]}})", "/faults/pool/0/count"},
    };
    // refused_path returns a std::string, so the comparison with the const char* is by content.
    // The text is printed because the loop gives no other hint of which case failed.
    for (const auto& c : cases) EXPECT_EQ(refused_path(c.text), c.path) << c.text;
}

TEST(MachineScenario, BadValuesAreRefusedWithTheirPath) {
    // The path names the value at fault, or the enclosing item when the fault comes from a
    // combination. With 4 possible processors the highest mask is 0x0F, so 0x1F is refused at
    // active_mask. Marking processor 0 inactive is refused at its group, while processor 8, which
    // the default group does not have, is refused at the entry in the inactive list. A text that
    // is no object, or no JSON at all, is refused at "/".
    const struct {
        const char* text;
        const char* path;
    } cases[] = {
        {R"({"machine": {"clock": "fast"}})", "/machine/clock"},
        {R"({"machine": {"boot_time": "yesterday"}})", "/machine/boot_time"},
        {R"({"machine": {"seed": -1}})", "/machine/seed"},
        {R"({"machine": {"log_rotate_bytes": 100}})", "/machine/log_rotate_bytes"},
        {R"({"windows": {"routines": {"KeQueryHighestNodeNumber": 1}}})", "/windows/routines/KeQueryHighestNodeNumber"},
        {R"({"processors": {"groups": [{"possible": 4, "active_mask": "0x1F"}]}})", "/processors/groups/0/active_mask"},
        {R"({"processors": {"groups": [{"possible": 65}]}})", "/processors/groups/0/possible"},
        {R"({"processors": {"inactive": [0]}})", "/processors/groups/0"},
        {R"({"processors": {"inactive": [8]}})", "/processors/inactive/0"},
        {R"({"processors": {"nodes": [{"number": 0, "group": 1}]}})", "/processors/nodes/0/group"},
        {R"({"processors": {"nodes": [{"number": 0}, {"number": 0}]}})", "/processors/nodes/1/number"},
        {R"({"cards": [{"pipelines": 3}]})", "/cards/0/pipelines"},
        {R"({"cards": [{"banks": 5}]})", "/cards/0/banks"},
        {R"({"cards": [{"part": "unknown-part"}]})", "/cards/0/part"},
        {R"({"cards": [{"firmware_kind": "0xZZ"}]})", "/cards/0/firmware_kind"},
        {R"({"cards": [{"register_image": [[2, 1]]}]})", "/cards/0/register_image/0/0"},
        {R"({"cards": [{"faults": [{"kind": "meteor"}]}]})", "/cards/0/faults/0/kind"},
        {R"({"cards": [{}, {}]})", "/cards/1"},  // a card on no function
        {R"({"pci": {"functions": [{"card": 1}]}})", "/pci/functions/0/card"},
        {R"({"pci": {"functions": [{"card": 0}, {"vendor_id": 1, "device_id": 2}]}})", "/pci/functions/1"},
        {R"({"pci": {"functions": [{"card": 0, "interrupt": "edge"}]}})", "/pci/functions/0/interrupt"},
        {R"({"pci": {"functions": [{"card": 0, "bus": 3}]}})", "/pci/functions/0/bus"},
        {R"({"pci": {"functions": [{"card": 0, "numa_node": 2}]}})", "/pci/functions/0/numa_node"},
        {R"({"pci": {"functions": [{"card": 0}, {"device": 2}]}})", "/pci/functions/1/vendor_id"},
        {R"({"pci": {"functions": [{"card": 0}], "bridges": [{"secondary": 2, "subordinate": 1}]}})",
         "/pci/bridges/0/subordinate"},
        {R"({"pci": {"functions": [{"card": 0}], "bridges": [{"link": {"speed": 2, "trained_speed": 3}}]}})",
         "/pci/bridges/0/link/trained_speed"},
        {R"({"pci": {"functions": [{"card": 0}], "bridges": [{"link": {"width": 4, "trained_width": 8}}]}})",
         "/pci/bridges/0/link/trained_width"},
        {R"({"pci": {"functions": [{"card": 0}], "bridges": [{"link": {"trained_width": 3}}]}})",
         "/pci/bridges/0/link/trained_width"},
        {R"({"pci": {"functions": [{"card": 0}], "bridges": [{"errors": 16}]}})", "/pci/bridges/0/errors"},
        {R"({"pci": {"functions": [{"card": 0, "capabilities": {"pcie": {"errors": 16}}}]}})",
         "/pci/functions/0/capabilities/pcie/errors"},
        {R"({"driver": {"service_name": "a\\b"}})", "/driver/service_name"},
        {R"({"driver": {"parameters": {"X": {"type": 9, "data": 1}}}})", "/driver/parameters/X/type"},
        {R"({"registry": {"\\Software": {}}})", "/registry/\\Software"},
        {R"({"faults": {"pool": [{"kind": "nth"}]}})", "/faults/pool/0/n"},
        {R"([1, 2])", "/"},
        {R"({"machine": )", "/"},
        // Numbers JSON cannot carry as a double are refused, not an abort.
        {R"({"machine": {"seed": 1e400}})", "/"},
        {R"({"faults": {"pool": [{"kind": "chance", "chance": -1e400}]}})", "/"},
    };
    // The texts are raw literals and the paths ordinary ones, so their backslashes count
    // differently. In the registry case JSON turns the text's two into one, and C++ does the same
    // for the path; both sides mean one leading backslash.
    for (const auto& c : cases) EXPECT_EQ(refused_path(c.text), c.path) << c.text;
}

TEST(MachineScenario, KeysOfLaterPartsAreKeptNotRefused) {
    // The sections hold ordinary-looking content, so the test shows that it is carried along
    // unread rather than refused as unknown. "memory" mixes both kinds: its placement takes effect
    // while the size beside it is kept.
    const Scenario s = parse(R"({
        "storage": {"present": true},
        "products": [{"upgrade_code": "{1}"}],
        "events": [],
        "memory": {"placement": "contiguous", "size": 4096},
        "windows": {"modules": ["wevtapi.dll"], "environment": {"TEMP": "C:\\Temp"}}
    })");
    // Just the paths are compared; the kept values are not looked at here.
    std::vector<std::string> paths;
    for (const auto& [path, value] : s.kept) paths.push_back(path);
    // The order is the parser's and not the text's: the keys under "windows" and "memory" come out
    // ahead of "storage", although the text names "storage" first. Code that reorders how sections
    // are parsed has to update this list.
    EXPECT_EQ(paths, (std::vector<std::string>{"/windows/modules", "/windows/environment", "/memory/size", "/storage",
                                               "/products", "/events"}));
    // A key that is understood must still be applied when its neighbour in the same section is
    // kept for later.
    EXPECT_EQ(s.kernel.frame_placement, nrvplat::FramePlacement::contiguous);
}

TEST(MachineScenario, TopologyAndVersionAreTakenAsWritten) {
    const Scenario s = parse(R"({
        "machine": {"computer_name": "BOX", "boot_time": "2025-03-01T12:00:00Z", "clock": "real", "seed": 7,
                    "log_rotate_bytes": "0x100000"},
        "windows": {"version": {"major": 5, "minor": 2, "build": 3790, "service_pack": 2},
                    "routines": {"KeQueryHighestNodeNumber": true, "ExAcquireSpinLockShared": false}},
        "processors": {"groups": [{"possible": 8}, {"possible": 8, "active_mask": "0x0F"}],
                       "inactive": [3, 9],
                       "nodes": [{"number": 0, "group": 0}, {"number": 1, "group": 1, "mask": "0x0F"}]}
    })");
    EXPECT_EQ(s.kernel.computer_name, "BOX");
    // 1740830400 is 2025-03-01T12:00:00Z in Unix seconds. Ten million units of 100 ns per second,
    // plus the 116444736000000000 units between 1601 and 1970, turn it into Windows system time.
    EXPECT_EQ(s.kernel.boot_system_time, 1740830400ull * 10'000'000 + 116'444'736'000'000'000ull);
    EXPECT_EQ(s.kernel.clock_mode, nrvplat::ClockMode::real);
    EXPECT_EQ(s.kernel.seed, 7u);
    // The text gives this as a hexadecimal string, which is accepted where a number is expected.
    EXPECT_EQ(s.kernel.log_rotate_bytes, 0x100000u);
    // Without the key the limit is the kernel's own constant, so the scenario parser must not
    // carry a second default that could drift from it.
    EXPECT_EQ(parse("{}").kernel.log_rotate_bytes, nrvplat::KernelConfig::default_log_rotate_bytes);
    EXPECT_EQ(s.kernel.version.major, 5u);
    EXPECT_EQ(s.kernel.version.service_pack_major, 2u);
    // at() throws for a missing name, so these two lines also check that both entries exist. A
    // routine set to false is recorded as absent, which differs from not being mentioned.
    EXPECT_TRUE(s.kernel.optional_routines.at("KeQueryHighestNodeNumber"));
    EXPECT_FALSE(s.kernel.optional_routines.at("ExAcquireSpinLockShared"));
    ASSERT_EQ(s.kernel.groups.size(), 2u);
    // Group 0 names no mask and starts with all eight bits, 0xFF. Inactive processor 3 clears bit
    // 3, value 0x08, which leaves 0xF7.
    EXPECT_EQ(s.kernel.groups[0].active_mask, 0xF7u);  // processor 3 left for hot-add
    // Inactive numbers count across the groups. Group 0 takes 0 to 7, so 9 is bit 1 of group 1,
    // and 0x0F without 0x02 is 0x0D.
    EXPECT_EQ(s.kernel.groups[1].active_mask, 0x0Du);  // processor 9 is the second of group 1
    ASSERT_EQ(s.kernel.nodes.size(), 2u);
    EXPECT_EQ(s.kernel.nodes[1].group, 1u);
    // The node keeps the mask as written. Processor 9 is taken out of the group's active mask but
    // stays in its node, so the two masks differ on purpose: 0x0D against 0x0F.
    EXPECT_EQ(s.kernel.nodes[1].mask, 0x0Fu);
}

TEST(MachineScenario, CardFunctionIdentityMergesWithItsCard) {
    // Identity may be written on the card or on its function, and both sides must end up agreeing.
    // Card 0 gives its subsystem on the card, while card 1 gives its device and revision on the
    // function.
    const Scenario s = parse(R"({
        "cards": [{"subsystem_id": "0x0042", "pipelines": 2}, {}],
        "pci": {"functions": [{"bus": 0, "device": 4, "card": 0, "interrupt": "line", "slot": "none"},
                              {"bus": 0, "device": 5, "card": 1, "device_id": "0x3002", "revision": 3}]}
    })");
    EXPECT_EQ(s.functions[0].subsystem_id, 0x0042);  // from the card
    EXPECT_FALSE(s.functions[0].msi);
    EXPECT_FALSE(s.cards[0].config.msi);  // the card follows its function's interrupt mode
    // "none" empties the slot, which is different from leaving the key out: the default card has
    // slot 1.
    EXPECT_FALSE(s.functions[0].slot.has_value());
    EXPECT_EQ(s.cards[1].config.device_id, 0x3002);  // from the function
    EXPECT_EQ(s.cards[1].config.revision, 3);
    // The four forms run from the most specific to the least. SUBSYS holds the subsystem ID
    // followed by the subsystem vendor, 3001 then 1AED. It stays at 3001 although the function
    // changes the device to 3002, so the subsystem does not follow the device ID.
    EXPECT_EQ(nrvmachine::hardware_ids(s.functions[1]),
              (std::vector<std::string>{"PCI\\VEN_1AED&DEV_3002&SUBSYS_30011AED&REV_03", "PCI\\VEN_1AED&DEV_3002&SUBSYS_30011AED",
                                        "PCI\\VEN_1AED&DEV_3002&REV_03", "PCI\\VEN_1AED&DEV_3002"}));
    EXPECT_TRUE(nrvmachine::driver_binds(s.driver, s.functions[0]));
    // Device 3002 is not among the IDs the default driver settings match, so a changed device ID
    // alone is enough to lose the driver.
    EXPECT_FALSE(nrvmachine::driver_binds(s.driver, s.functions[1]));
    nrvmachine::DriverSettings lower;
    // The same ID that hardware_ids returns, in lower case. Matching has to ignore case, and one
    // match among the function's four IDs is enough.
    lower.hardware_ids = {"pci\\ven_1aed&dev_3002&rev_03"};
    EXPECT_TRUE(nrvmachine::driver_binds(lower, s.functions[1]));
}

TEST(MachineScenario, RegistryValuesTakeTheirTypes) {
    // Values without a type take it from their JSON form: a number becomes a DWORD, a string
    // REG_SZ, a list of strings REG_MULTI_SZ. The other three need the object form with an
    // explicit type. 0x100000000, for one, is a bit too wide for a DWORD and is stored as type 11,
    // a QWORD.
    const Scenario s = parse(R"({
        "driver": {"parameters": {"WIN_LOG_VERBOSE": 1, "Name": "x", "List": ["a", "b"],
                                  "Big": {"type": 11, "data": "0x100000000"}, "Raw": {"type": 3, "data": [1, 255]},
                                  "Path": {"type": 2, "data": "%SystemRoot%"}}},
        "registry": {"Software\\Vendor": {"Seeded": 5}}
    })");
    const auto& p = s.driver.parameters;
    // The checks below go by index, so they also fix the order: parameters come out as the text
    // lists them, not sorted by name.
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0], nrvstore::RegValue::dword("WIN_LOG_VERBOSE", 1));
    EXPECT_EQ(p[1], nrvstore::RegValue::sz("Name", "x"));
    EXPECT_EQ(p[2], nrvstore::RegValue::multi_sz("List", {"a", "b"}));
    EXPECT_EQ(p[3], nrvstore::RegValue::qword("Big", 0x100000000ull));
    EXPECT_EQ(p[4], nrvstore::RegValue::binary("Raw", {1, 255}));
    EXPECT_EQ(p[5], nrvstore::RegValue::sz("Path", "%SystemRoot%", nrvstore::reg_expand_sz));
    ASSERT_EQ(s.registry.size(), 1u);
    // JSON's doubled backslash has become a single one in the stored path.
    EXPECT_EQ(s.registry[0].path, "Software\\Vendor");
}

// The card's board from the scenario: manufacturing data built from groups (the card's own image, byte for
// byte), an image file taken as it is, devices, sensor readings, the controller's nodes.
TEST(MachineScenario, BoardSectionBuildsTheCardsBoard) {
    // The file's path is spliced into the JSON text further down, between two raw literals, so it
    // goes in unescaped.
    const std::string file = ::testing::TempDir() + "/damaged-mid.bin";
    {
        std::vector<uint8_t> damaged = nrvcard::default_mid_image();
        damaged[0x17] ^= 0xFF;   // the product group's CRC no longer matches
        // Cut to 100 bytes so that the parser also has to fill the rest of the image.
        damaged.resize(100);
        // Binary mode keeps the image bytes unchanged. The stream lives in an inner block, so it
        // is flushed and closed before the parser opens the file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    }
    // The text is joined at run time because of the file name. The temporary string behind c_str()
    // lives until the end of this full expression, which is long enough for the parse; nothing may
    // keep the pointer beyond it.
    const Scenario s = parse(("{\"cards\": [{\"smp_present\": true, \"slot_power_limit\": {\"value\": 75, \"scale\": 0}, \"board\": {"
        R"("eeproms": [
            {"address": "0xA0", "mid": {"groups": [
                {"id": "product", "fields": [{"id": 1, "text": "SIMCARD-1"}, {"id": 10, "text": "SIM-P2"}]},
                {"id": 2, "fields": [{"id": 1, "text": "SIM000123"}, {"id": 3, "u16": 7}, {"id": 7, "u8": 0}]},
                {"id": "controller", "fields": [{"id": 1, "u32": 1000}, {"id": 2, "u32": 512}, {"id": 3, "u32": 1000},
                    {"id": 6, "u8": 1}, {"id": 8, "u8": 1}, {"id": 10, "u16": 1825}, {"id": 13, "u16": 85}]},
                {"id": "nand", "fields": [{"id": 10, "u16": 20}]}]}},
            {"address": "0xA8", "mid": {"file": ")" + file + R"("}},
            {"address": "0xB0", "mid": "blank"}],
           "power_monitor": {"current_ma": [[0, 1000], [500, 38000]]},
           "temperature_sensor": {"address": "0x90", "temperature_dc": -15},
           "external_power": {"connected": true},
           "selector": "stateful",
           "sensors": {"die_temperature_dc": [[0, 400], [1000, -200]], "holdup": 21000},
           "smp": {"nodes": [{"address": [1], "mids": ["default"]},
                             {"address": [1, 3], "kind": 2, "flags": "0x4001", "mid_slots": 2, "present": 1,
                              "mids": [null, "default"], "rails": [{"id": 31, "value": 12100}],
                              "temperatures": [{"id": 137, "value": [[0, 450], [60000, 900]]}]}],
                   "driver_port": 6, "status": "0x13"}}}]})").c_str());
    const nrvcard::CardConfig& c = s.cards[0].config;
    EXPECT_EQ(c.slot_power_limit_value, 75);
    const nrvcard::BoardConfig& b = c.board;
    ASSERT_EQ(b.eeproms.size(), 3u);
    EXPECT_EQ(b.eeproms[0].image, nrvcard::default_mid_image()) << "built from the groups byte for byte";
    // The XOR is computed as int, so the cast brings it back to one byte. The flipped byte must
    // arrive unrepaired, since the scenario is meant to be able to describe a card with damaged
    // data.
    EXPECT_EQ(b.eeproms[1].image[0x17], uint8_t(nrvcard::default_mid_image()[0x17] ^ 0xFF)) << "taken as it is";
    // Index 100 is the first byte after the 100 that were written.
    EXPECT_EQ(b.eeproms[1].image[100], 0xFF) << "a short file ends in erased bytes";
    // "blank" means a full-sized image of 1024 erased bytes, not an empty vector.
    EXPECT_EQ(b.eeproms[2].image, std::vector<uint8_t>(1024, 0xFF));
    EXPECT_EQ(b.current_ma.points.back(), (std::pair<uint64_t, int64_t>{500, 38000}));
    EXPECT_EQ(b.temperature_sensor_address, 0x90);
    // A reading may be a plain number instead of a list of points; the number then holds from time
    // 0. Negative values must survive, as here and in the die temperature's last point.
    EXPECT_EQ(b.board_temperature_dc.at(0), -15);
    // Naming the external power section does two things: it puts the device on the board, and
    // "connected" sets whether power is there.
    EXPECT_TRUE(b.external_power_device && b.external_power);
    EXPECT_TRUE(b.selector_stateful);
    EXPECT_EQ(b.die_temperature_dc.points.back().second, -200);
    EXPECT_EQ(b.holdup.at(0), 21000);
    ASSERT_EQ(b.smp_nodes.size(), 2u);
    EXPECT_EQ(b.smp_nodes[1].address, (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(b.smp_nodes[1].flags, 0x4001u);
    // A null entry keeps its place as an empty image, so the "default" after it is still at index
    // 1. Dropping nulls would shift the images to the wrong slots.
    EXPECT_TRUE(b.smp_nodes[1].mids[0].empty());
    EXPECT_EQ(b.smp_nodes[1].mids[1], nrvcard::default_mid_image());
    // The second pair is a later point on the curve, not a second sensor.
    EXPECT_EQ(b.smp_nodes[1].temperatures[0].value.points.size(), 2u);
    EXPECT_EQ(b.driver_port, 6);
    EXPECT_EQ(b.smp_status, 0x13);
    std::remove(file.c_str());
}

TEST(MachineScenario, BoardSectionRefusals) {
    // Builds a JSON list of 52 temperature records, with a comma before all but the first. The
    // entries are alike and carry just an id; the refusal is expected at the list itself, not at
    // one of its entries.
    const std::string records = [] {
        std::string r = "[";
        for (int i = 0; i < 52; ++i) r += std::string(i ? "," : "") + "{\"id\": 137}";
        return r + "]";
    }();
    // The table holds std::string rather than const char* because one text is put together at run
    // time from the records above. Several cases sit next to values the previous test accepts:
    // current 41000 against 38000, address 0xA4 against 0xA0. In the sensor case the second point
    // goes back from 10 to 5, so the path ends in /1/0, the second point's first number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"cards": [{"board": {"colour": 1}}]})", "/cards/0/board/colour"},
        {R"({"cards": [{"board": {"eeproms": [{"address": "0xA4"}]}}]})", "/cards/0/board/eeproms/0/address"},
        {R"({"cards": [{"board": {"eeproms": [{"address": 160, "mid": "used"}]}}]})", "/cards/0/board/eeproms/0/mid"},
        {R"({"cards": [{"board": {"eeproms": [{"address": 160, "mid": {"file": "mid.bin"}}]}}]})",
         "/cards/0/board/eeproms/0/mid/file"},
        // A device or a FIFO named as the image is refused, never read until it ends.
        {R"({"cards": [{"board": {"eeproms": [{"address": 160, "mid": {"file": "/dev/zero"}}]}}]})",
         "/cards/0/board/eeproms/0/mid/file"},
        {R"({"cards": [{"board": {"eeproms": [{"address": 160, "mid": {"groups": [{"id": 1, "fields": [{"id": 1, "u8": 1, "text": "x"}]}]}}]}}]})",
         "/cards/0/board/eeproms/0/mid/groups/0/fields/0"},
        {R"({"cards": [{"board": {"eeproms": [{"address": 160, "mid": {"groups": [{"id": 1, "fields": [{"id": 1, "u8": 256}]}]}}]}}]})",
         "/cards/0/board/eeproms/0/mid/groups/0/fields/0/u8"},
        {R"({"cards": [{"board": {"sensors": {"die_temperature_dc": [[10, 1], [5, 2]]}}}]})",
         "/cards/0/board/sensors/die_temperature_dc/1/0"},
        {R"({"cards": [{"board": {"power_monitor": {"current_ma": 41000}}}]})", "/cards/0/board/power_monitor/current_ma"},
        {R"({"cards": [{"board": {"smp": {"nodes": [{"address": [5], "temperatures": )" + records + "}]}}}]}",
         "/cards/0/board/smp/nodes/0/temperatures"},
        {R"({"cards": [{"board": {"smp": {"nodes": [{"address": [5]}, {"address": [6, 1]}]}}}]})",
         "/cards/0/board/smp/nodes/1/address"},
        {R"({"cards": [{"board": {"selector": "shared"}}]})", "/cards/0/board/selector"},
        {R"({"cards": [{"faults": [{"kind": "smp_drop", "command": 256}]}]})", "/cards/0/faults/0/command"},
    };
    for (const auto& [text, path] : cases) EXPECT_EQ(refused_path(text.c_str()), path) << text;
}

// Two pipelines program the NAND clock: a card without a part named gets the clock profile; one that
// names a clockless part is refused, unless its manufacturing data overrides the clock.
TEST(MachineScenario, TwoPipelinesNeedAPartWithANandClock) {
    // No part is named, so the parser may choose one that suits two pipelines.
    const Scenario s = parse(R"({"cards": [{"pipelines": 2}]})");
    EXPECT_EQ(s.cards[0].config.part.name, "clock");
    EXPECT_EQ(s.cards[0].config.part.id[0], 0x2C);
    // The same part passes with one pipeline on the next line, so the refusal comes from the
    // combination; it is reported at the part, not at the pipeline count.
    EXPECT_EQ(refused_path(R"({"cards": [{"pipelines": 2, "part": "default"}]})"), "/cards/0/part");
    EXPECT_EQ(refused_path(R"({"cards": [{"pipelines": 1, "part": "default"}]})"), "(accepted)");
    // The controller group's fields 20 and 21 carry the clock override, and with them the named
    // part is accepted.
    const Scenario overridden = parse(R"({"cards": [{"pipelines": 2, "part": "default", "board": {"eeproms": [
        {"address": "0xA0", "mid": {"groups": [{"id": "controller", "fields": [{"id": 20, "u16": 5000}, {"id": 21, "u16": 1250}]}]}}]}}]})");
    // The override lets the named part stand; the parser must not swap in "clock" here as it does
    // when no part is named.
    EXPECT_EQ(overridden.cards[0].config.part.name, "default");
}

TEST(MachineScenario, FactoryFormatAndRequestBlockIrqlKeys) {
    std::string path = nrvmachine::build_default_scenario();
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    // The default card is formatted at its first boot, as a factory tool would.
    const Scenario file = nrvmachine::parse_scenario_text(text.str(), nrvplat::ClockMode::real);
    // An ASSERT, because the lines below read through the optional.
    ASSERT_TRUE(file.factory_format.has_value());
    EXPECT_EQ(file.factory_format->sector_size, 512u);
    // The default card's media hold less than the capacity its manufacturing data sells: the factory
    // tool names the size.
    EXPECT_EQ(file.factory_format->sector_count, 524288u);
    // The built-in scenario asks for no format although the default file does, so the two machines
    // differ here even though their functions are alike.
    EXPECT_FALSE(parse("{}").factory_format.has_value());
    const Scenario given = parse(R"({"factory_format": {"sector_size": 4096, "sector_count": 1000, "quick": false}})");
    ASSERT_TRUE(given.factory_format.has_value());
    EXPECT_EQ(given.factory_format->sector_size, 4096u);
    EXPECT_EQ(given.factory_format->sector_count, 1000u);
    EXPECT_FALSE(given.factory_format->quick);
    // The key is text in the scenario but a plain flag in the result: "dispatch" sets it,
    // "passive" clears it, and another word is refused in the table below.
    EXPECT_TRUE(parse(R"({"faults": {"srb_irql": "dispatch"}})").faults.srb_at_dispatch);
    EXPECT_FALSE(parse(R"({"faults": {"srb_irql": "passive"}})").faults.srb_at_dispatch);
    // Sizes 512 and 4096 are accepted above; 520 and 8192 must not be. A section of the wrong JSON
    // type is refused at the section's own path, as with true in place of an object.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"factory_format": {"sector_size": 520}})", "/factory_format/sector_size"},
        {R"({"factory_format": {"sector_size": 8192}})", "/factory_format/sector_size"},
        {R"({"factory_format": {"sector_count": 0}})", "/factory_format/sector_count"},
        {R"({"factory_format": {"blocks": 1}})", "/factory_format/blocks"},
        {R"({"factory_format": true})", "/factory_format"},
        {R"({"faults": {"srb_irql": "high"}})", "/faults/srb_irql"},
    };
    for (const auto& [t, path] : cases) EXPECT_EQ(refused_path(t), path) << t;
}
