// The identity, version and PCI controls as a program sees them on the default machine, whose board runs
// in minimal mode (its channel cannot start yet): the records byte by byte at the offsets programs read, the firmware words of the
// card's registers, refusals and fall-through, and a buffer the program does not own.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "control_machine.h"
#include "nrv/ioctl.h"

using json = nrvmachine::Json;

namespace {

// The tests compare whole NT status values, under errno-style names. In this file kEinval answers
// a control outside the minimal-mode list, and also a channel record whose first word is 1.
// kEnotty answers a control that nothing handles, and kEfault answers a buffer that was not shared
// with the machine.
constexpr NTSTATUS kEinval = NTS(0xC00000FA);
constexpr NTSTATUS kEnotty = NTS(0xC0000010);
constexpr NTSTATUS kEfault = NTS(0xC0000005);


// Copies the bytes out instead of casting the pointer, so an offset need not be aligned. Nothing
// checks the range: offset + 4 must lie within the record.
uint32_t u32(const std::vector<uint8_t>& r, size_t offset) {
    uint32_t v;
    memcpy(&v, r.data() + offset, 4);
    return v;
}
uint16_t u16(const std::vector<uint8_t>& r, size_t offset) {
    uint16_t v;
    memcpy(&v, r.data() + offset, 2);
    return v;
}

// Tests build on send(), which sizes the record from the control's own number. Records that need a
// meaningful first word are built by hand instead, because the fill would put 0xAAAAAAAA there.
class IdentMachine : public ControlMachineTest {
protected:
    // One control over a record of its size, prefilled with `fill` so untouched bytes show.
    std::vector<uint8_t> send(uint32_t portable, NTSTATUS expected = STATUS_SUCCESS, uint8_t fill = 0xAA) {
        // A test that expects zeros relies on this non-zero fill: a zero found afterwards was
        // written by the driver, and an 0xAA was left alone.
        std::vector<uint8_t> record(ControlClient::record_size(portable), fill);
        // Starts at a value that no success may leave behind, so the check for 0 below proves that
        // the completion set it.
        ULONG_PTR information = 99;
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value. The record comes back even after a mismatch, so callers go on to compare its
        // bytes.
        EXPECT_EQ(client_.ioctl(portable, record.data(), 0, &information), expected) << std::hex << portable;
        if (expected == STATUS_SUCCESS) {
            EXPECT_EQ(information, 0u) << std::hex << portable;
        }
        return record;
    }
};

TEST_F(IdentMachine, InterfaceLevelCountAndVersionTexts) {
    start_minimal();
    std::vector<uint8_t> api = send(NRV_IOCTL_GET_API_VERSION);
    EXPECT_EQ(u32(api, 0), 61u);
    EXPECT_EQ(u32(api, 4), 0u);

    EXPECT_EQ(u32(send(NRV_IOCTL_GET_CHANNEL_COUNT), 0), 1u);

    // The text has 10 + 1 + 9 + 1 + 12 = 33 characters, so its terminator is byte 33 and byte 34
    // is the first that must keep the fill.
    const std::string version = "3.2.6.1212 pinnacles@a1b2c3d4e5f0";
    std::vector<uint8_t> s = send(NRV_IOCTL_GET_VERSION_STRING);
    EXPECT_EQ(text(s, 0, 1024), version);
    EXPECT_EQ(s[33], 0u);
    EXPECT_EQ(s[34], 0xAA) << "only the text and its terminator are written";

    EXPECT_EQ(send(NRV_IOCTL_GET_ZERO16), std::vector<uint8_t>(16, 0));

    // The four words from offset 20 are the dotted numbers of the version text, 3.2.6.1212. The
    // text itself follows at offset 40 in a 1024-byte field, whose last byte is 1063. That byte
    // reads 0 here, whereas the plain version text control leaves its tail as sent.
    std::vector<uint8_t> v = send(NRV_IOCTL_GET_VERSION_INFO);
    EXPECT_EQ(u32(v, 0), 2u) << "minimal mode";
    EXPECT_EQ(u32(v, 4), 61u);
    EXPECT_EQ(u32(v, 8), 0u);
    EXPECT_EQ(u32(v, 12), 0u);
    EXPECT_EQ(u32(v, 16), 0u);
    EXPECT_EQ(u32(v, 20), 3u);
    EXPECT_EQ(u32(v, 24), 2u);
    EXPECT_EQ(u32(v, 28), 6u);
    EXPECT_EQ(u32(v, 32), 1212u);
    EXPECT_EQ(v[36], 1u) << "no LEB-map rewrite pending";
    EXPECT_EQ(v[37], 0u) << "no upgrade";
    EXPECT_EQ(text(v, 40, 1024), version);
    EXPECT_EQ(v[1063], 0u) << "the record is cleared first";
}

TEST_F(IdentMachine, DeviceIdentKeepsTheCallersWordsAndNamesThePipeline) {
    start();
    // Two 33-byte texts follow the first two words: 8 + 33 = 41 and 41 + 33 = 74. Bytes 74 to 79
    // are the gap before the word at 80, and they keep the caller's fill because the driver does
    // not write them.
    std::vector<uint8_t> r = send(NRV_IOCTL_GET_DEVICE_IDENT);
    EXPECT_EQ(u32(r, 0), 0xAAAAAAAAu);
    EXPECT_EQ(u32(r, 4), 2u);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 41), std::vector<uint8_t>(33, 0)) << "no client";
    EXPECT_EQ(text(r, 41, 33), "vrc0");
    EXPECT_EQ(r[73], 0u);
    for (size_t at = 74; at < 80; ++at) EXPECT_EQ(r[at], 0xAA) << at;
    EXPECT_EQ(u32(r, 80), 61u);
    EXPECT_EQ(u32(r, 84), 0u);
}

// One simulated card and the first two words expected from it. The keys in `card` are laid over
// the default card, so an empty object means the default card unchanged.
struct FirmwareCase {
    const char* what;
    json card;
    uint32_t version, revision;
};

class FirmwareMachine : public IdentMachine, public testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareMachine, FirmwareVersionComesFromTheCardsRegisters) {
    json scenario = default_scenario();
    // Overwrites key by key, so settings the case does not mention keep their defaults. GetParam()
    // returns a reference to one stored case, which is why begin() and end() from separate calls
    // belong to the same object.
    for (auto it = GetParam().card.begin(); it != GetParam().card.end(); ++it) scenario["cards"][0][it.key()] = it.value();
    start(scenario);
    std::vector<uint8_t> r = send(NRV_IOCTL_GET_FIRMWARE_VERSION);
    EXPECT_EQ(u32(r, 0), GetParam().version);
    EXPECT_EQ(u32(r, 4), GetParam().revision);
    // The remaining four words are the same for all three cases, so they do not depend on the card
    // settings varied here.
    EXPECT_EQ(u32(r, 8), 7341069u);
    EXPECT_EQ(u32(r, 12), 0x700800u);
    EXPECT_EQ(u32(r, 16), 109322u);
    EXPECT_EQ(u32(r, 20), 0u);
}

// In the first case a register value of 9400 plus 100000 gives 109400, and in the second 9999 plus
// 100000 gives 109999. The windowed case must reach 109400 with nothing added. Test names use the
// index because gtest accepts no spaces or punctuation in them, which the descriptions contain.
INSTANTIATE_TEST_SUITE_P(
    Cards, FirmwareMachine,
    testing::Values(FirmwareCase{"defaults: 0xD0 reads 105900, so 0x120C + 100000", json::object(), 0x700414u, 109400u},
                    FirmwareCase{"another revision and version", {{"firmware_revision", 9999}, {"version_word", 0x70041F}},
                                 0x70041Fu, 109999u},
                    FirmwareCase{"windowed: 0xD0 reads 0xCAFECAFE, so 0x120C alone", {{"windowed", true}}, 0x700414u,
                                 109400u}),
    [](const testing::TestParamInfo<FirmwareCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(IdentMachine, PciLocationAndSmpVersions) {
    start();
    std::vector<uint8_t> p = send(NRV_IOCTL_GET_PCI_LOCATION);
    EXPECT_EQ(p[0], 1u);  // bus
    EXPECT_EQ(p[1], 0u);  // device
    EXPECT_EQ(p[2], 0u);  // function
    EXPECT_EQ(p[3], 1u);  // slot number
    // The same pair of numbers is answered twice, first as 32-bit words and then as 16-bit ones.
    // Reading the first two at full width also proves that their upper halves are zero and not
    // leftover fill.
    EXPECT_EQ(u32(p, 4), 0x1AEDu);
    EXPECT_EQ(u32(p, 8), 0x3001u);
    EXPECT_EQ(u16(p, 12), 0x1AEDu);
    EXPECT_EQ(u16(p, 14), 0x3001u);
    // No management controller on this card.
    EXPECT_EQ(send(NRV_IOCTL_GET_SMP_VERSIONS), std::vector<uint8_t>(24, 0));
}

// A simulated NAND part, the mode to boot in and the ID bytes the control should then report. An
// empty `id` expects a successful answer of sixteen zeros, not a refusal.
struct NandIdCase {
    const char* what;
    json part;                  // null: the default part
    bool minimal;
    std::vector<uint8_t> id;    // the eight ID-area bytes; empty: no ID read
};

// gtest finds this overload through the type's namespace and prints the description in failure
// messages, where it would otherwise dump the object's raw bytes.
void PrintTo(const NandIdCase& c, std::ostream* os) { *os << c.what; }

class NandIdMachine : public IdentMachine, public testing::WithParamInterface<NandIdCase> {};

TEST_P(NandIdMachine, AnswersTheIdTheChannelReadAtBringUp) {
    const NandIdCase& c = GetParam();
    json scenario = c.minimal ? minimal_scenario() : default_scenario();
    // A null part must be skipped, not stored: assigning it would replace the default part with
    // null.
    if (!c.part.is_null()) scenario["cards"][0]["part"] = c.part;
    start(scenario);
    std::vector<uint8_t> expected(16, 0);
    // The first two ID bytes appear twice. For EC D3 10 A6 64 5A C3 81, byte 0 is EC, byte 4 is D3
    // and bytes 5 to 12 repeat all eight. Bytes 1 to 3 and 13 to 15 stay zero, and the
    // whole-record comparison checks them as well.
    if (!c.id.empty()) {
        expected[0] = c.id[0];  // the maker code word
        expected[4] = c.id[1];
        std::copy(c.id.begin(), c.id.end(), expected.begin() + 5);
    }
    EXPECT_EQ(send(NRV_IOCTL_GET_NAND_ID), expected) << c.what;
}

// The default part has zeros after its fifth ID byte, so it cannot show whether the last three are
// delivered. The second case can, because its last three are 5A C3 81.
INSTANTIATE_TEST_SUITE_P(
    Parts, NandIdMachine,
    testing::Values(NandIdCase{"the default part", nullptr, false, {0xEC, 0xDE, 0x00, 0x15, 0x10, 0, 0, 0}},
                    NandIdCase{"the three bytes after the five ID bytes come through",
                               {{"profile", "large"}, {"id", {0xEC, 0xD3, 0x10, 0xA6, 0x64, 0x5A, 0xC3, 0x81}}},
                               false,
                               {0xEC, 0xD3, 0x10, 0xA6, 0x64, 0x5A, 0xC3, 0x81}},
                    NandIdCase{"minimal mode reads no ID", nullptr, true, {}}),
    [](const testing::TestParamInfo<NandIdCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(IdentMachine, SmpVersionsComeFromTheManagementController) {
    json scenario = default_scenario();
    // A reference into the scenario, so the edits below reach the machine as long as they come
    // before start().
    json& card = scenario["cards"][0];
    card["smp_present"] = true;
    card["board"]["smp"]["nodes"] = json::array({{{"address", {5}}, {"kind", 0}, {"mid_slots", 1},
                                                   {"app_version", 0x04030201}, {"boot_version", 0x01020009}}});
    start(scenario);
    std::vector<uint8_t> v = send(NRV_IOCTL_GET_SMP_VERSIONS);
    EXPECT_EQ(v[0], 1u) << "controller present";
    EXPECT_EQ(v[1], 0u) << "no adapter node";
    // Versions are stored low byte first: 0x04030201 becomes 1, 2, 3, 4 and 0x01020009 becomes 9,
    // 0, 2, 1. With the two flag bytes before them and 14 zeros after, that accounts for all 24
    // bytes.
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 2, v.begin() + 10), std::vector<uint8_t>({1, 2, 3, 4, 9, 0, 2, 1}));
    EXPECT_EQ(std::vector<uint8_t>(v.begin() + 10, v.end()), std::vector<uint8_t>(14, 0));
}

TEST_F(IdentMachine, ChannelInfoAndStateInMinimalMode) {
    start_minimal();
    std::vector<uint8_t> record(240, 0xAA);
    // The first word has to be valid before the call. 0 is accepted here, while the same control
    // with 1 is refused at the end of this test.
    memset(record.data(), 0, 4);
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_CHANNEL_INFO, record.data()), STATUS_SUCCESS);
    EXPECT_EQ(u32(record, 4), 0xAAAAAAAAu) << "kept as sent";
    // The card's ECC strength register 0x00140027 stands in for the geometry's ECC values.
    EXPECT_EQ(u32(record, 148), 39u);
    // Both values come from that one register: the low half 0x0027 is 39 and the high half 0x0014
    // is 20.
    EXPECT_EQ(u32(record, 152), 20u);
    EXPECT_EQ(u32(record, 8), 0u) << "no NAND bring-up in minimal mode";
    EXPECT_EQ(u32(record, 224), 256u);

    std::vector<uint8_t> state(40, 0xAA);
    memset(state.data(), 0, 4);
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_CHANNEL_STATE, state.data()), STATUS_SUCCESS);
    EXPECT_EQ((int32_t)u32(state, 8), -1);
    EXPECT_EQ(u32(state, 24), 0u);
    EXPECT_EQ(u32(state, 28), 0x1000u) << "the manufacturing data loaded; the NAND clock never locked";
    EXPECT_EQ(state[32], 1u);

    // Clears the whole record before setting the low byte of the first word, so that word is
    // exactly 1 and is the one thing that differs from an all-zero request.
    record.assign(240, 0);
    record[0] = 1;
    EXPECT_EQ(client_.ioctl(NRV_IOCTL_GET_CHANNEL_INFO, record.data()), kEinval);
}

TEST_F(IdentMachine, ACardWhoseManufacturingDataIsBlankIsMinimalForIt) {
    json scenario = default_scenario();
    // Replaces the card's whole board object instead of merging into it, so this blank EEPROM is
    // the one board setting the scenario names.
    scenario["cards"][0]["board"] = {{"eeproms", json::array({{{"address", 0xA0}, {"mid", "blank"}}})}};
    start(scenario);
    std::vector<uint8_t> state(40, 0xAA);
    memset(state.data(), 0, 4);
    ASSERT_EQ(client_.ioctl(NRV_IOCTL_GET_CHANNEL_STATE, state.data()), STATUS_SUCCESS);
    EXPECT_EQ(u32(state, 28), 0x200u) << "the manufacturing data failed to load";
    EXPECT_EQ(state[32], 1u);
    std::vector<uint8_t> r = send(NRV_IOCTL_GET_BOARD_INFO);
    // The name is still built as pipeline, dash, serial. With an empty serial the dash remains at
    // the end.
    EXPECT_EQ(text(r, 296, 256), "vrc0-") << "no board serial";
    EXPECT_EQ(u32(r, 568), 0u) << "no board type";
}

TEST_F(IdentMachine, BoardInfoNamesThePipelineAndItsHardware) {
    start();
    // The text fields follow each other without gaps: 4 + 33 = 37, 37 + 129 = 166 and 166 + 129 =
    // 295, where the firmware byte sits. A changed field length would shift everything behind it.
    std::vector<uint8_t> r = send(NRV_IOCTL_GET_BOARD_INFO);
    EXPECT_EQ(u32(r, 0), 0u) << "built cleared";
    EXPECT_EQ(text(r, 4, 33), "vrc0");
    EXPECT_EQ(text(r, 37, 129), "SIM-P2") << "the manufacturing data's second product text";
    EXPECT_EQ(text(r, 166, 129), "SIM000123") << "the board serial";
    EXPECT_EQ(r[295], 1u) << "firmware kind 2";
    EXPECT_EQ(text(r, 296, 256), "vrc0-SIM000123") << "named after the board serial of the manufacturing data";
    EXPECT_EQ(u32(r, 568), 7u) << "board type";
    EXPECT_EQ(at<uint64_t>(r, 576), 0xec7a49750e5e3b0full) << "adapter serial number";
    EXPECT_EQ(r[584], 1u) << "board type known";
    EXPECT_EQ(text(r, 568 + 26, 129), "SIM000123");
    EXPECT_EQ(r[889], 0u) << "not reported in minimal mode";
    EXPECT_EQ(r[896], 1u) << "master";
    EXPECT_EQ(r[897], 0u);
    EXPECT_EQ(r[898], 1u) << "one pipeline";
}

TEST_F(IdentMachine, EachPipelineOfATwoPipelineCardAnswersForItself) {
    json scenario = default_scenario();
    scenario["cards"][0]["pipelines"] = 2;
    start(scenario);
    ControlClient second;
    ASSERT_EQ(second.open(u"\\DosDevices\\vrc1"), STATUS_SUCCESS);
    // Expected answers per open handle. Name, master flag and pipeline number differ between the
    // two, while the firmware byte and the pipeline count checked in the loop are shared by the
    // whole card.
    const struct {
        ControlClient* client;
        const char* name;
        uint8_t master, pipeline;
    } pipelines[] = {{&client_, "vrc0", 1, 0}, {&second, "vrc1", 0, 1}};
    for (const auto& p : pipelines) {
        SCOPED_TRACE(p.name);
        std::vector<uint8_t> r(904, 0xAA);
        ASSERT_EQ(p.client->ioctl(NRV_IOCTL_GET_BOARD_INFO, r.data()), STATUS_SUCCESS);
        EXPECT_EQ(text(r, 4, 33), p.name);
        // The byte is one less than the kind: 2 here for kind 3, and 1 for kind 2 on the
        // single-pipeline card.
        EXPECT_EQ(r[295], 2u) << "firmware kind 3";
        EXPECT_EQ(r[896], p.master);
        EXPECT_EQ(r[897], p.pipeline);
        EXPECT_EQ(r[898], 2u) << "the card's pipeline count";
        std::vector<uint8_t> ident(88, 0);
        ASSERT_EQ(p.client->ioctl(NRV_IOCTL_GET_DEVICE_IDENT, ident.data()), STATUS_SUCCESS);
        EXPECT_EQ(text(ident, 41, 33), p.name);
    }
    second.close();
}

TEST_F(IdentMachine, ControlsOutsideTheMinimalModeListAreRefused) {
    start_minimal();
    for (uint32_t portable : {NRV_IOCTL_GET_GEOMETRY, NRV_IOCTL_GET_LEB_MAP_CLEAN}) {
        // Emptied on each pass so that the line found below must come from this control and not
        // from the one before.
        nrvplat::clear_debug_capture();
        std::vector<uint8_t> r = send(portable, kEinval);
        char line[80];
        snprintf(line, sizeof line, ": IOCTL 0x%x unsupported in minimal mode", portable);
        EXPECT_TRUE(debug_has(line)) << line;
        EXPECT_EQ(r, std::vector<uint8_t>(r.size(), 0xAA)) << "the buffer is not touched";
    }
}

TEST_F(IdentMachine, UnservedControlsFallThroughToUnhandled) {
    start_minimal();
    // The PCI Express controls need the channel's bus-enumeration check, which minimal mode never turns on.
    for (uint32_t portable : {NRV_IOCTL_GET_PCIE_LINK, NRV_IOCTL_GET_PCIE_ERRORS}) {
        nrvplat::clear_debug_capture();
        // kEnotty instead of kEinval shows that these two got past the minimal-mode list and were
        // turned down later, where no handler took them.
        send(portable, kEnotty);
        char line[80];
        snprintf(line, sizeof line, ": Unhandled ioctl: windows: 0x%x, linux: 0x%x", ControlClient::windows_code(portable),
                 portable);
        EXPECT_TRUE(debug_has(line)) << line;
    }
}

TEST_F(IdentMachine, WrongInputLengthIsADifferentNumber) {
    start_minimal();
    // GET_API_VERSION sent with 16 bytes is 0x80106817: no control of the table, and in minimal mode not on
    // the allow-list either, which compares the whole number.
    std::vector<uint8_t> r(16, 0xAA);
    client_.share(r.data(), r.size());
    // The Windows code is the usual one and just the length differs. The number in the log carries
    // 0x10 in the bits from 16 up, so the driver forms it from the length actually sent.
    EXPECT_EQ(client_.raw(ControlClient::windows_code(NRV_IOCTL_GET_API_VERSION), r.data(), 16), kEinval);
    EXPECT_TRUE(debug_has(": IOCTL 0x80106817 unsupported in minimal mode"));
    EXPECT_EQ(r, std::vector<uint8_t>(16, 0xAA));
}

TEST_F(IdentMachine, ABufferTheProgramDoesNotOwnFaults) {
    start();
    for (uint32_t portable : {NRV_IOCTL_GET_API_VERSION, NRV_IOCTL_GET_VERSION_INFO, NRV_IOCTL_GET_DEVICE_IDENT,
                              NRV_IOCTL_GET_CHANNEL_INFO, NRV_IOCTL_GET_CHANNEL_STATE, NRV_IOCTL_GET_BOARD_INFO,
                              NRV_IOCTL_GET_FIRMWARE_VERSION}) {
        // Zero-filled so that the first word is one the channel controls accept. Otherwise kEinval
        // could hide the fault being tested.
        std::vector<uint8_t> r(ControlClient::record_size(portable), 0);
        // Not shared: every copy to or from it faults.
        EXPECT_EQ(client_.raw(ControlClient::windows_code(portable), r.data(), (uint32_t)r.size()), kEfault)
            << std::hex << portable;
    }
    // The pipeline still answers afterwards.
    EXPECT_EQ(u32(send(NRV_IOCTL_GET_API_VERSION), 0), 61u);
}

}  // namespace
