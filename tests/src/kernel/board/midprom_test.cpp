// The manufacturing-data image: CRC vectors, the group chain and field walk with their refusals, each
// group parser's effect on the channel and the board identity, and load_midprom on the simulated card.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board/mid_cache.h"
#include "board/midprom.h"
#include "board_rig.h"
#include "nrv-port/knrv_params.h"

namespace {

using nrvcard::MidField;
using nrvcard::MidGroup;

// The value is the bare text without a terminator, so an empty text makes a field of size 0.
MidField text(uint8_t id, const std::string& t) { return {id, std::vector<uint8_t>(t.begin(), t.end())}; }
// The size is passed separately from the value because the parsers read a field according to its
// width.
MidField number(uint8_t id, uint32_t v, size_t size) { return boardrig::mid_number(id, v, size); }
MidField bytes(uint8_t id, size_t size, uint8_t fill = 0x5A) { return {id, std::vector<uint8_t>(size, fill)}; }

// CRCs straight from their definition: the message's bits, most significant first, divided by the
// polynomial after the initial register is XOR-ed into the leading bits.
uint32_t crc_by_division(const std::vector<uint8_t>& message, unsigned width, uint32_t poly, uint32_t init) {
    // For width 16 these are 0x8000 and 0xFFFF, for width 8 they are 0x80 and 0xFF. The mask drops
    // the bit that each shift pushes out of the register.
    const uint32_t top = 1u << (width - 1), mask = (top << 1) - 1;
    uint32_t reg = init;
    for (uint8_t byte : message) {
        for (int bit = 7; bit >= 0; --bit) {
            // Comparing two truth values with != is their XOR: the polynomial is applied when the
            // register's top bit and the message bit differ.
            const bool out = ((reg & top) != 0) != (((byte >> bit) & 1) != 0);
            reg = (reg << 1) & mask;
            if (out) reg ^= poly;
        }
    }
    return reg;
}

// Checks the driver's CRCs in two ways: against fixed results for the usual "123456789" message,
// and against the slow division above on random data. The first would catch an error in the
// division itself.
TEST(MidCrc, CheckValuesAndRandomMessagesAgreeWithTheDefinition) {
    const std::string check = "123456789";
    const std::vector<uint8_t> digits(check.begin(), check.end());
    EXPECT_EQ(crc16_ccitt(digits.data(), (uint16_t)digits.size()), 0x29B1);
    EXPECT_EQ(crc8(digits.data(), (uint32_t)digits.size()), 0xFB);
    // No bytes leave the register at its start value, and the null pointer must not be read.
    EXPECT_EQ(crc16_ccitt(nullptr, 0), 0xFFFF);
    // The fixed seed produces the same messages on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (size_t length : {1u, 2u, 17u, 255u, 1020u}) {
        std::vector<uint8_t> m(length);
        for (uint8_t& b : m) b = (uint8_t)rng();
        EXPECT_EQ(crc16_ccitt(m.data(), (uint16_t)length), crc_by_division(m, 16, 0x1021, 0xFFFF)) << length;
        EXPECT_EQ(crc8(m.data(), (uint32_t)length), crc_by_division(m, 8, 0x07, 0xFF)) << length;
        // A block followed by its own CRC-8 checks to 0: how the raw layout's records are sealed.
        m.push_back(crc8(m.data(), (uint32_t)length));
        EXPECT_EQ(crc8(m.data(), (uint32_t)m.size()), 0) << length;
    }
}

// A heap image of exactly 1,024 bytes, so a read past its end is an error the sanitizer reports.
std::unique_ptr<uint8_t[]> image_of(const std::vector<uint8_t>& bytes) {
    std::unique_ptr<uint8_t[]> image(new uint8_t[MID_IMAGE_BYTES]);
    memset(image.get(), 0xFF, MID_IMAGE_BYTES);
    // An empty vector may return a null pointer, which memcpy must not receive even for zero
    // bytes. Input longer than the image is cut off.
    if (!bytes.empty()) memcpy(image.get(), bytes.data(), std::min<size_t>(bytes.size(), MID_IMAGE_BYTES));
    return image;
}

// A group of raw field bytes at offset, with its length and CRC as given or computed.
void put_group(uint8_t* image, uint32_t offset, const std::vector<uint8_t>& fields, int length = -1, int crc = -1,
               uint8_t format = 2, uint8_t id = 1) {
    // L counts the field bytes and the two CRC bytes, not the 4-byte header: {1, 1, 'x'} gives 5
    // in a group of 9 bytes. A negative length or crc asks for the right value; any other is
    // stored as given, so a case can break just one of them.
    const uint16_t l = length >= 0 ? (uint16_t)length : (uint16_t)(fields.size() + 2);
    // The CRC covers the field bytes only. A changed format or length therefore leaves it correct,
    // and a refusal has to come from the header check.
    const uint16_t c = crc >= 0 ? (uint16_t)crc : nrvcard::mid_crc16(fields.data(), fields.size());
    image[offset] = format;
    image[offset + 1] = id;
    image[offset + 2] = (uint8_t)l;
    image[offset + 3] = (uint8_t)(l >> 8);
    if (!fields.empty()) memcpy(image + offset + 4, fields.data(), fields.size());
    // The CRC's position follows the real number of field bytes, not L. Nothing checks bounds:
    // offset + 6 + the field bytes must not exceed 1,024.
    image[offset + 4 + fields.size()] = (uint8_t)c;
    image[offset + 5 + fields.size()] = (uint8_t)(c >> 8);
}

// The smallest valid L is 2, a group with nothing but its CRC. At offset 1000 the limit is 20: 17
// field bytes give L = 19 and pass, while 18 give L = 20 and are refused, although that group
// would end exactly at the image's end.
TEST(MidGroupChain, EveryRefusal) {
    struct Case {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> fields;
        int length, crc;
        uint8_t format;
        bool valid;
    } cases[] = {
        {"a group", 0, {1, 1, 'x'}, -1, -1, 2, true},
        {"no fields", 0, {}, -1, -1, 2, true},
        {"format 3", 0, {1, 1, 'x'}, -1, -1, 3, false},
        {"L 1", 0, {}, 1, -1, 2, false},
        {"L 0", 0, {}, 0, -1, 2, false},
        {"CRC wrong", 0, {1, 1, 'x'}, -1, 0x1234, 2, false},
        {"L just below 1020 - o", 1000, std::vector<uint8_t>(17, 7), -1, -1, 2, true},
        {"L at 1020 - o", 1000, std::vector<uint8_t>(18, 7), -1, -1, 2, false},
    };
    for (const Case& c : cases) {
        auto image = image_of({});
        put_group(image.get(), c.offset, c.fields, c.length, c.crc, c.format);
        EXPECT_EQ(mid_group_valid(image.get(), c.offset), c.valid) << c.what;
    }
    // A chain can step to the last bytes of the image: a header that does not fit is never read.
    auto image = image_of({});
    put_group(image.get(), 1000, std::vector<uint8_t>(17, 7));
    // The step is the header plus L: 1000 + 4 + 19 = 1023.
    EXPECT_EQ(mid_group_next(image.get(), 1000), 1023u);
    // Plants a valid format byte, so the refusal at 1023 must come from the offset and not from
    // the format.
    image[1023] = 2;
    // A 4-byte header has to start at 1020 or earlier to fit. As the image is a heap block of
    // exact size, reading the rest of such a header would be reported.
    for (uint32_t offset : {1021u, 1022u, 1023u}) EXPECT_FALSE(mid_group_valid(image.get(), offset)) << offset;
}

// Collects the ids the walk accepts. put_group gives the group a matching L and CRC, so anything
// malformed in a case lies within the field bytes.
std::vector<uint8_t> walk_ids(const std::vector<uint8_t>& fields) {
    auto image = image_of({});
    put_group(image.get(), 0, fields);
    mid_walk walk = {image.get(), 0, 0};
    std::vector<uint8_t> ids;
    for (bool more = mid_field_first(&walk); more; more = mid_field_next(&walk)) ids.push_back(mid_field_id(&walk));
    return ids;
}

// The walk ends quietly at the first field that does not fit and keeps those before it. In {1, 1,
// 'a', 2, 2, 'b'} the second field claims two bytes but only one precedes the CRC, so just id 1 is
// returned.
TEST(MidFieldWalk, FieldsAreReadOnlyWhileTheyEndInsideTheFieldBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> fields;
        std::vector<uint8_t> ids;
    } cases[] = {
        {"none", {}, {}},
        {"one filling the group", {1, 2, 'a', 'b'}, {1}},
        {"two", {1, 1, 'a', 2, 0}, {1, 2}},
        {"first value one byte into the CRC", {1, 3, 'a', 'b'}, {}},
        {"last value one byte into the CRC", {1, 1, 'a', 2, 2, 'b'}, {1}},
        {"last header's size byte is the CRC", {1, 1, 'a', 2}, {1}},
        {"size 0 is a field", {1, 0, 2, 1, 'z'}, {1, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(walk_ids(c.fields), c.ids) << c.what;
}

// The width read depends on the field's size: one byte for 1, two for 2 or 3, and four from 4
// upwards, lowest byte first. Three bytes 11 22 33 therefore read as 0x2211, and a fifth byte is
// ignored.
TEST(MidFieldWalk, NumbersBySizeAndSizeZeroReadsNothing) {
    const std::vector<uint8_t> value = {0x11, 0x22, 0x33, 0x44, 0x55};
    struct Case {
        uint8_t size;
        bool has;
        uint32_t number;
        uint16_t u16;
    } cases[] = {{0, false, 0, 0},          {1, true, 0x11, 0x11},         {2, true, 0x2211, 0x2211},
                 {3, true, 0x2211, 0x2211}, {4, true, 0x44332211, 0x2211}, {5, true, 0x44332211, 0x2211}};
    for (const Case& c : cases) {
        std::vector<uint8_t> fields = {9, c.size};
        fields.insert(fields.end(), value.begin(), value.begin() + c.size);
        auto image = image_of({});
        put_group(image.get(), 0, fields);
        mid_walk walk = {image.get(), 0, 0};
        ASSERT_TRUE(mid_field_first(&walk));
        // Both outputs start at 0, so the size 0 case also shows that a failed read leaves them
        // unchanged.
        uint32_t n = 0;
        uint16_t v = 0;
        EXPECT_EQ(mid_field_number(&walk, &n), c.has) << (int)c.size;
        EXPECT_EQ(mid_field_u16(&walk, &v), c.has) << (int)c.size;
        EXPECT_EQ(n, c.number) << (int)c.size;
        EXPECT_EQ(v, c.u16) << (int)c.size;
    }
}

// Each character is added after multiplying the sum by 257: "AB" gives 65 * 257 + 66 = 16771. Nine
// characters exceed 64 bits, so the last expected value is the sum after wrapping around.
TEST(MidSerial, HashIsBase257OfTheText) {
    EXPECT_EQ(serial_hash(""), 0u);
    EXPECT_EQ(serial_hash("A"), 65u);
    EXPECT_EQ(serial_hash("AB"), 65u * 257 + 66);
    EXPECT_EQ(serial_hash("SIM000123"), 0xec7a49750e5e3b0full);
}

// Parts are compared from the left and the first difference decides: 4.9.9 is below 5.4.3 despite
// its larger later parts. A part missing from the minimum demands nothing, as 5.4 shows, and a
// fourth part is ignored.
TEST(MidVersion, DriverOlderThanTheMinimum) {
    const uint32_t driver[3] = {5, 4, 3};
    struct Case {
        const char* minimum;
        bool older;
    } cases[] = {{"5.3", false}, {"5.4.3", false}, {"4.9.9", false}, {"5.4", false}, {"5.4.4", true},
                 {"6", true},    {"5.5.0", true},  {"5.4.3.9", false}};
    for (const Case& c : cases) EXPECT_EQ(mid_driver_older(c.minimum, driver), c.older) << c.minimum;
}

// Parsers on a wired channel of the default card (the board parser asks the bus for the adapter position).
class MidParseTest : public BoardRigTest {
protected:
    // The card must exist before a channel is wired to it, and the defaults must be in place
    // before a parser runs, because parsers change only what their fields mention.
    void SetUp() override {
        BoardRigTest::SetUp();
        init_twowire_mutex();
        make_card({});
        d_ = wired();
        mid_set_defaults(&d_->channel, d_);
        d_->channel.board.sector_size = 512;
        // Comes last, so that messages from the setup are not counted as the parser's.
        nrvplat::clear_debug_capture();
    }
    // Parses every group of an image built from the groups; the section bits.
    uint32_t parse(const std::vector<MidGroup>& groups, nand_dev* d = nullptr) {
        // Without a device the fixture's own is used. Tests that need a channel with no earlier
        // parse behind it pass another one.
        if (!d) d = d_;
        const std::vector<uint8_t> image = nrvcard::build_mid_image(groups);
        uint32_t sections = 0;
        for (uint32_t o = 0; mid_group_valid(image.data(), o); o = mid_group_next(image.data(), o)) {
            mid_walk walk = {image.data(), o, 0};
            // Groups are dispatched in image order, and each parser adds its bits to the same
            // sections value. A group with another id is skipped.
            switch (mid_group_id(image.data(), o)) {
            case MID_GROUP_PRODUCT: mid_parse_product(&d->channel, &walk, d, &sections); break;
            case MID_GROUP_BOARD: mid_parse_board(&d->channel, &walk, d, &sections); break;
            case MID_GROUP_CONTROLLER: mid_parse_controller(&d->channel, &walk, d, &sections); break;
            case MID_GROUP_POWER: mid_parse_power(&d->channel, &walk, d, &sections); break;
            case MID_GROUP_NAND: mid_parse_nand(&d->channel, &walk, d, &sections); break;
            }
        }
        return sections;
    }
    const mid_settings& mid() const { return d_->channel.board.mid; }
    nand_dev* d_ = nullptr;
};

// A group without fields sets no bit, the same as a group that is absent. The board group in the
// second image has a field but adds no bit to the expected result either.
TEST_F(MidParseTest, SectionsCountOnlyGroupsWithAFieldRead) {
    EXPECT_EQ(parse({{1, {}}, {3, {}}, {4, {}}, {5, {}}}), 0u);
    EXPECT_EQ(parse({{1, {text(1, "P")}}, {2, {number(3, 7, 2)}}, {3, {number(13, 85, 2)}}, {4, {number(9, 0, 1)}},
                     {5, {number(10, 1, 2)}}}),
              MID_SECTION_PRODUCT | MID_SECTION_CONTROLLER | MID_SECTION_POWER | MID_SECTION_NAND);
}

// Every case parses a controller group with one field and compares the log as well as the setting.
// The sector size is held between 512 and 4096. An endurance of 5000000 TB becomes 5000000000 GB,
// which no longer fits 32 bits. A capacity field of size 0 changes nothing and logs nothing, yet
// still counts as a section.
TEST_F(MidParseTest, ControllerFieldsSetTheChannelAndSayWhatTheyFound) {
    struct Case {
        MidField field;
        std::vector<std::string> messages;
        std::function<bool(const tessela_channel&)> check;
    } cases[] = {
        {number(1, 1500, 4), {"vrc0: Default capacity        1.500 GBytes\n"},
         [](const tessela_channel& c) { return c.board.mid.default_capacity_mb == 1500; }},
        {number(2, 8192, 4), {"vrc0: Default sector size     8192 bytes\n", "vrc0:        but limited by OS to 4096 bytes\n"},
         [](const tessela_channel& c) { return c.board.sector_size == 4096; }},
        {number(2, 256, 2), {"vrc0: Default sector size     256 bytes\n", "vrc0:        but limited by OS to 512 bytes\n"},
         [](const tessela_channel& c) { return c.board.sector_size == 512; }},
        {number(2, 4096, 4), {"vrc0: Default sector size     4096 bytes\n"},
         [](const tessela_channel& c) { return c.board.sector_size == 4096; }},
        {number(3, 1050, 4), {"vrc0: Rated endurance         1.05 PBytes\n"},
         [](const tessela_channel& c) { return c.board.mid.rated_endurance_tb == 1050 && c.board.mid.rated_endurance_gb == 1050000; }},
        {number(3, 5000000, 4), {"vrc0: Rated endurance         5000.00 PBytes\n"},
         [](const tessela_channel& c) { return c.board.mid.rated_endurance_gb == 5000000000ull; }},
        {number(4, 7, 1), {}, [](const tessela_channel& c) { return c.board.mid.dual_plane == 1; }},
        {number(4, 0, 1), {}, [](const tessela_channel& c) { return c.board.mid.dual_plane == 0; }},
        {number(5, 2, 1), {}, [](const tessela_channel& c) { return c.board.mid.smlc_mode == 1; }},
        {number(9, 1, 1), {}, [](const tessela_channel& c) { return c.board.mid.lifetime_allow_config == 1; }},
        {number(10, 1825, 2), {"vrc0: Rated Lifespan          5 years\n"},
         [](const tessela_channel& c) { return c.board.mid.rated_lifespan_days == 1825; }},
        {number(11, 40, 2), {"vrc0: MID: leb_range_base 40\n"}, [](const tessela_channel& c) { return c.board.mid.leb_range_base == 40; }},
        {number(12, 900, 2), {"vrc0: MID: leb_range_num 900\n"}, [](const tessela_channel& c) { return c.board.mid.leb_range_num == 900; }},
        {number(13, 100, 2), {"vrc0: 100C temp range hardware found\n"},
         [](const tessela_channel& c) { return c.board.mid.thermal_threshold_c == 100; }},
        {number(14, 0x90, 1), {}, [](const tessela_channel& c) { return c.board.locations.board_temp_sensor == 0x90; }},
        {number(19, 4, 1), {}, [](const tessela_channel& c) { return c.board.mid.bank_limit == 4; }},
        {number(21, 0x1234, 2), {}, [](const tessela_channel& c) { return c.board.mid.timing_override[1] == 0x1234; }},
        {number(23, 2000500, 4), {"vrc0: Maximum capacity        2000.500 GBytes\n"},
         [](const tessela_channel& c) { return c.board.mid.max_capacity_mb == 2000500; }},
        {number(1, 0, 0), {}, [](const tessela_channel& c) { return c.board.mid.default_capacity_mb == 0; }},
    };
    // The setting, the sector size and the log are reset for each case, so the result of an
    // earlier one cannot satisfy a later check.
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.field.id);
        mid_set_defaults(&d_->channel, d_);
        d_->channel.board.sector_size = 512;
        nrvplat::clear_debug_capture();
        EXPECT_EQ(parse({{MID_GROUP_CONTROLLER, {c.field}}}), MID_SECTION_CONTROLLER);
        EXPECT_TRUE(c.check(d_->channel));
        for (const std::string& m : c.messages) EXPECT_EQ(logged(m), 1u) << m;
        // Comparing the total number of messages also catches an unexpected one; a case with an
        // empty list requires silence.
        EXPECT_EQ(nrvplat::debug_capture().size(), c.messages.size());
    }
}

// A present mask of 0 is not compared, so field 3 passes against it. Against 5 the same field
// differs, which puts the device in minimal mode.
TEST_F(MidParseTest, NandModuleMaskAgainstTheControllerNodesPresentMask) {
    struct Case {
        uint8_t present, field;
        bool minimal;
    } cases[] = {{0, 3, false}, {3, 3, false}, {5, 3, true}};
    for (const Case& c : cases) {
        // All cases share one device, so the reason left by an earlier case must be cleared first.
        d_->minimal_mode_reason = 0;
        d_->channel.board.nodes[0].present_mask = c.present;
        nrvplat::clear_debug_capture();
        parse({{MID_GROUP_CONTROLLER, {number(15, c.field, 1)}}});
        EXPECT_EQ(d_->minimal_mode_reason, c.minimal ? (NRV_MMR_ACTIVE | NRV_MMR_NAND) : 0u) << (int)c.present;
        EXPECT_EQ(logged("vrc0 MINIMAL MODE DRIVER: NAND Module Mask (0x3) doesn't match NAND Present Mask (0x5)\n"),
                  c.minimal ? 1u : 0u);
    }
}

// The minimum version is compared with the version this driver is built with. 3.2.6 is equal and
// passes, while 3.2.7 is newer and forces minimal mode. These texts have to change along with the
// driver's version.
TEST_F(MidParseTest, ProductTextsAndTheMinimumDriverVersion) {
    const std::string long_name(200, 'N');
    parse({{MID_GROUP_PRODUCT, {text(1, long_name), text(10, "SECOND"), text(11, "3.2.6")}}});
    // Building a string from the stored name also shows that a terminator follows the 128 bytes
    // taken.
    EXPECT_EQ(std::string(mid().product_name), std::string(128, 'N')) << "at most 128 bytes taken";
    EXPECT_STREQ(mid().product_text2, "SECOND");
    EXPECT_EQ(d_->minimal_mode_reason, 0u) << "this driver is 3.2.6";
    parse({{MID_GROUP_PRODUCT, {text(11, "3.2.7")}}});
    EXPECT_EQ(d_->minimal_mode_reason, NRV_MMR_ACTIVE | NRV_MMR_DRIVER_VERSION);
    EXPECT_EQ(logged("vrc0 MINIMAL MODE DRIVER: Driver version 3.2.6 less than minimum 3.2.7\n"), 1u);
}

// The type field decides which serial numbers a group's text goes to. Later parts use a newly
// wired device each, because the board type and the serials stay on the device they were parsed
// into.
TEST_F(MidParseTest, BoardTypesSetTheSerialNumbersAndTheBoardType) {
    // Type 7 sets both serial numbers.
    parse({{MID_GROUP_BOARD, {text(1, "SIM000123"), number(3, 7, 2)}}});
    EXPECT_STREQ(d_->channel.board.serial_text, "SIM000123");
    EXPECT_EQ(d_->channel.board.serial_number, serial_hash("SIM000123"));
    EXPECT_STREQ(d_->identity.adapter_serial_text, "SIM000123");
    // The cast makes a copy: EXPECT_EQ takes its arguments by reference, and a reference cannot be
    // bound to a packed field.
    EXPECT_EQ((uint64_t)d_->identity.adapter_serial, serial_hash("SIM000123")) << "the block is packed";
    EXPECT_EQ(d_->identity.board_type, 7u);
    EXPECT_EQ(logged("vrc0: Board serial number is SIM000123\n"), 1u);
    EXPECT_EQ(logged("vrc0: Adapter serial number is SIM000123\n"), 1u);

    // Type 5 with no type-giving group before: board type 4; after a type 1 group it changes nothing.
    nand_dev* fresh = wired(0, nullptr, 1);
    parse({{MID_GROUP_BOARD, {text(1, "AD5"), number(3, 5, 2)}}}, fresh);
    EXPECT_EQ(fresh->identity.board_type, 4u);
    EXPECT_EQ(fresh->identity.board_type_known, 1u);
    EXPECT_STREQ(fresh->identity.adapter_serial_text, "AD5");
    EXPECT_EQ(logged("vrc1: adapter serial number is AD5\n"), 1u);
    nand_dev* typed = wired(0, nullptr, 2);
    // Both groups are in one image, so their order matters: the type 1 group comes first and its
    // type and serial must survive the type 5 group.
    parse({{MID_GROUP_BOARD, {text(1, "T1"), number(3, 1, 2)}}, {MID_GROUP_BOARD, {text(1, "T5"), number(3, 5, 2)}}},
          typed);
    EXPECT_EQ(typed->identity.board_type, 1u);
    EXPECT_STREQ(typed->identity.adapter_serial_text, "T1");
    EXPECT_STREQ(typed->channel.board.serial_text, "") << "type 1 sets no board serial";

    // A serial field of size 0 reads nothing: the type still counts.
    nand_dev* empty = wired(0, nullptr, 3);
    parse({{MID_GROUP_BOARD, {text(1, ""), number(3, 7, 2)}}}, empty);
    EXPECT_EQ(empty->identity.board_type, 7u);
    EXPECT_STREQ(empty->identity.adapter_serial_text, "");
    EXPECT_EQ((uint64_t)empty->identity.adapter_serial, 0u);
}

// For type 14 the board serial is the group's text followed by a dash and the SMP path digits, and
// the hash is taken over this longer text. Path {1, 2} turns "ABC" into "ABC-12".
TEST_F(MidParseTest, BoardTypeFourteenSerialCarriesTheSmpPathAndThePipeline) {
    nrvcard::CardConfig config;
    config.pipelines = 2;
    make_card(config);
    // The setup wired d_ to the default card, so it has to be wired again once the card with two
    // pipelines exists.
    d_ = wired();
    mid_address& smp = d_->channel.board.locations.slot[BOARD_LOC_SMP].address;
    smp.length = 2;
    smp.path[0] = 1;
    smp.path[1] = 2;
    parse({{MID_GROUP_BOARD, {text(1, "ABC"), number(3, 14, 2)}}});
    EXPECT_STREQ(d_->channel.board.serial_text, "ABC-12");
    EXPECT_EQ(d_->channel.board.serial_number, serial_hash("ABC-12"));

    // Wired as pipeline 1 alongside d_. The test sets the path on d_ only, yet "-12" is expected
    // here too, followed by P1 for the pipeline.
    nand_dev* second = wired(1, d_, 1);
    second->channel.board.pipeline_count = 2;
    parse({{MID_GROUP_BOARD, {text(1, "ABC"), number(3, 14, 2)}}}, second);
    EXPECT_STREQ(second->channel.board.serial_text, "ABC-12P1");
    EXPECT_STREQ(second->identity.adapter_serial_text, "ABC") << "the adapter serial is the group's text";

    // A suffix that would not fit with its terminator is left off.
    const std::string near_full(126, 'S');
    // 126 characters plus "-12" would make 129 before the terminator. The suffix is dropped whole,
    // not cut, so the serial stays the plain text.
    parse({{MID_GROUP_BOARD, {text(1, near_full), number(3, 14, 2)}}});
    EXPECT_EQ(std::string(d_->channel.board.serial_text), near_full);
}

TEST_F(MidParseTest, PowercutHoldUpTypeIsTheLargestBelowThree) {
    // The values arrive as 1, 2, 3, 1. The 2 replaces the 1, the 3 is out of range and ignored,
    // and the final 1 does not lower the result.
    parse({{MID_GROUP_BOARD, {number(7, 1, 1)}}, {MID_GROUP_BOARD, {number(7, 2, 1)}},
           {MID_GROUP_BOARD, {number(7, 3, 1)}}, {MID_GROUP_BOARD, {number(7, 1, 1)}}});
    EXPECT_EQ(mid().powercut_holdup, 2u);
}

// Field 2 alone leaves the override off. Field 1 turns it on even with the value 0, so its
// presence counts and not its number.
TEST_F(MidParseTest, PowerGroupSetsTheExternalPowerOverride) {
    parse({{MID_GROUP_POWER, {number(2, 1, 1)}}});
    EXPECT_EQ(d_->identity.external_power_override, 0u);
    EXPECT_EQ(parse({{MID_GROUP_POWER, {number(1, 0, 1)}}}), MID_SECTION_POWER);
    EXPECT_EQ(d_->identity.external_power_override, 1u);
    EXPECT_EQ(logged("vrc0: MID: external_power_override enabled\n"), 1u);
}

// Blobs may have up to 128 bytes, and the aging factor may lie from 100 to 2000 with both ends
// allowed. A value outside sets the error bit in addition to the section bit, so a faulty group
// still counts as present.
TEST_F(MidParseTest, NandFieldsAndWhatMarksANandError) {
    struct Case {
        const char* what;
        MidField field;
        bool error;
        std::string message;
    } cases[] = {
        {"blob 1 of 128", bytes(7, 128), false, ""},
        {"blob 1 of 129", bytes(7, 129), true, "vrc0: equalization 1 blob is too long\n"},
        {"blob 2 of 200", bytes(8, 200), true, "vrc0: equalization 2 blob is too long\n"},
        {"aging 99", number(16, 99, 2), true, "vrc0: Aging Factor (x100) of 99 outside of expected range of 100 and 2000.\n"},
        {"aging 2001", number(16, 2001, 2), true,
         "vrc0: Aging Factor (x100) of 2001 outside of expected range of 100 and 2000.\n"},
        {"aging 100", number(16, 100, 2), false, ""},
        {"aging 2000", number(16, 2000, 2), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mid_set_defaults(&d_->channel, d_);
        nrvplat::clear_debug_capture();
        const uint32_t sections = parse({{MID_GROUP_NAND, {c.field}}});
        EXPECT_EQ((sections & MID_SECTION_NAND_ERROR) != 0, c.error);
        EXPECT_NE(sections & MID_SECTION_NAND, 0u);
        // An empty message means the log is not checked for that case, not that it must be silent.
        if (!c.message.empty()) {
            EXPECT_EQ(logged(c.message), 1u);
        }
    }
    // Clears what the cases left behind, then parses several fields as one group. Fields 10 and 11
    // are stored times 1000, so 20 becomes 20000 and 3 becomes 3000; field 15 keeps only that it
    // is not 0. Field 5 is the third threshold, so it lands at index 2.
    mid_set_defaults(&d_->channel, d_);
    parse({{MID_GROUP_NAND,
            {number(2, 0xABCDEF01, 4), number(5, 33, 2), number(10, 20, 2), number(11, 3, 2), number(15, 9, 1),
             bytes(8, 21, 0x77), bytes(7, 0)}}});
    EXPECT_EQ(mid().nand_setting, 0xABCDEF01u);
    EXPECT_EQ(mid().nand_threshold[2], 33u);
    EXPECT_EQ(mid().nand_threshold_count, 3u) << "at least the rank of the threshold given";
    EXPECT_EQ(mid().read_count_limit, 20000u);
    EXPECT_EQ(mid().nand_op_param, 3000u);
    EXPECT_EQ(mid().nand_slc_mode, 1);
    EXPECT_EQ(mid().eq_length, 21u);
    EXPECT_EQ(mid().eq_blob[20], 0x77);
    EXPECT_EQ(mid().retention_length, 0u) << "a blob of length 0 is stored empty";
}

// load_midprom against the card, with the MID read through the cache.
class LoadMidpromTest : public MidParseTest {
protected:
    // The load parameter is a global shared by all tests, so its value is kept here and put back
    // afterwards.
    void SetUp() override {
        MidParseTest::SetUp();
        load_saved_ = nrv_param_tessela_load_midprom;
    }
    // The caches are freed while the devices still exist, before the base class takes the rig
    // down. Some channels have already been freed by their test, so mid_cache_free has to accept
    // one with nothing cached.
    void TearDown() override {
        nrv_param_tessela_load_midprom = load_saved_;
        for (auto& d : devs_) mid_cache_free(&d->channel);
        MidParseTest::TearDown();
    }
    // Builds a new card with the given image as its only listed EEPROM and wires a device to it.
    // The device is not loaded yet, so a test can still change settings first.
    nand_dev* board_with(const std::vector<uint8_t>& controller_image) {
        nrvcard::CardConfig config;
        config.board.eeproms = {{0xA0, controller_image}};
        make_card(config);
        nand_dev* d = wired();
        board_locations& loc = d->channel.board.locations;
        // These fill three consecutive slots starting at the adapter's, so their order matters.
        // Only the last, 0xA0, matches the EEPROM configured above.
        const uint32_t addresses[3] = {0xA8, 0xB0, 0xA0};
        for (uint32_t i = 0; i < 3; ++i) loc.slot[BOARD_LOC_ADAPTER_MID + i].address = boardrig::eeprom_address(addresses[i]);
        nrvplat::clear_debug_capture();
        return d;
    }
    int32_t load_saved_ = 1;
};

TEST_F(LoadMidpromTest, TheCardsImageIsUsable) {
    nand_dev* d = board_with(nrvcard::default_mid_image());
    d->channel.board.mid.leb_range_num = 7;  // defaults are written first
    EXPECT_EQ(load_midprom(&d->channel, d), 0);
    EXPECT_EQ(d->channel.board.mid.leb_range_num, 0xFFFFu);
    // 2 and -1 are defaults that remain when the image has no such field; a field 4 would have
    // made dual_plane 0 or 1.
    EXPECT_EQ(d->channel.board.mid.dual_plane, 2);
    EXPECT_EQ(d->channel.board.mid.nand_slc_mode, -1);
    EXPECT_EQ(d->channel.board.mid.read_count_limit, 20000u);
    EXPECT_STREQ(d->channel.board.serial_text, "SIM000123");
}

// Each image lacks one required section or holds a bad NAND value. An empty NAND group is reported
// just like a missing one, since no field of it was read. With an aging factor of 99 every section
// is present and the load still fails.
TEST_F(LoadMidpromTest, MissingSectionsAndNandErrorsFailTheLoad) {
    struct Case {
        const char* what;
        std::vector<MidGroup> groups;
        std::vector<std::string> messages;
    } cases[] = {
        {"no product", {{3, {number(13, 85, 2)}}, {5, {number(10, 1, 2)}}}, {"vrc0: MID missing Product section.\n"}},
        {"no controller", {{1, {text(1, "P")}}, {5, {number(10, 1, 2)}}}, {"vrc0: MID missing Controller section.\n"}},
        {"no NAND", {{1, {text(1, "P")}}, {3, {number(13, 85, 2)}}}, {"vrc0: MID missing NAND section.\n"}},
        {"empty NAND group", {{1, {text(1, "P")}}, {3, {number(13, 85, 2)}}, {5, {}}}, {"vrc0: MID missing NAND section.\n"}},
        {"NAND error", {{1, {text(1, "P")}}, {3, {number(13, 85, 2)}}, {5, {number(16, 99, 2)}}},
         {"vrc0: Aging Factor (x100) of 99 outside of expected range of 100 and 2000.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nand_dev* d = board_with(nrvcard::build_mid_image(c.groups));
        EXPECT_EQ(load_midprom(&d->channel, d), MID_FAILED);
        for (const std::string& m : c.messages) EXPECT_EQ(logged(m), 1u) << m;
        // The next case builds another card and device, so this channel's cache is released first.
        mid_cache_free(&d->channel);
    }
}

// The EEPROM is all 0xFF and holds no valid group, so a load that used it would miss its sections.
// The result 0 shows that the image plays no part, while 85 shows that the defaults are still
// written.
TEST_F(LoadMidpromTest, DisabledByTheParameterLeavesTheDefaults) {
    nand_dev* d = board_with(std::vector<uint8_t>(1024, 0xFF));
    // TearDown restores this global, so the tests that follow load the image again.
    nrv_param_tessela_load_midprom = 0;
    EXPECT_EQ(load_midprom(&d->channel, d), 0);
    EXPECT_EQ(logged("vrc0: tessela_load_midprom disabled!\n"), 1u);
    EXPECT_EQ(d->channel.board.mid.thermal_threshold_c, 85u);
}

}  // namespace
