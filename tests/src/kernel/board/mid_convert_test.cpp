// The raw EEPROM layout and its conversion: raw images built record by record here, converted, and read
// back with the group walk; the record readers' refusals; the builders' room for CRC and terminator; and
// a converted image loaded from the card's EEPROM.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/mid_cache.h"
#include "board/mid_convert.h"
#include "board/midprom.h"
#include "board_rig.h"
#include "nrv-port/knrv_errno.h"

namespace {

// Computes the CRC-8 with polynomial 0x07 and start value 0xFF one message bit at a time, highest
// bit first. It shares no code with the driver's crc8, so a mistake there cannot hide in the
// images built here. An empty input returns the start value, 0xFF.
uint8_t crc8_reference(const uint8_t* p, size_t n) {
    uint8_t reg = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            // The shift leaves the higher message bits in place, so the final mask is what reduces
            // the XOR to the register's top bit against this one message bit.
            const bool out = ((reg >> 7) ^ (p[i] >> bit)) & 1;
            reg = (uint8_t)(reg << 1);
            if (out) reg ^= 0x07;
        }
    }
    return reg;
}

// Puts one length byte before the text and no terminator after it: lv("A") gives {1, 'A'}. The
// length is cast to a byte, so a text must stay below 256 characters.
std::vector<uint8_t> lv(const std::string& text) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.insert(out.begin(), (uint8_t)text.size());
    return out;
}
void put16(std::vector<uint8_t>& v, uint16_t x) { v.insert(v.end(), {(uint8_t)x, (uint8_t)(x >> 8)}); }
void put32(std::vector<uint8_t>& v, uint32_t x) {
    v.insert(v.end(), {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), (uint8_t)(x >> 24)});
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A raw image: the header with seven record offsets, then records {type, L, data, CRC-8 of data}.
struct RawImage {
    // Bytes that no record covers stay 0xFF.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1024, 0xFF);
    // 0xFFFF marks an index without a record; record() replaces it with the record's position.
    uint16_t offsets[7] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Bytes 0 to 15 are the header: the version, seven two-byte offsets and the header CRC. The
    // first record therefore starts at 16.
    size_t next = 16;
    uint8_t version = 1;

    // With at left at 0 the record is appended at next; 0 can serve as the default because the
    // header occupies that position. Nothing checks bounds: the data plus three bytes must fit
    // before byte 1024, and the data must stay below 255 bytes for L to fit its byte.
    void record(int index, uint8_t type, const std::vector<uint8_t>& data, size_t at = 0) {
        if (!at) at = next;
        bytes[at] = type;
        // L counts the data and the CRC byte behind it, but not the type or L itself.
        bytes[at + 1] = (uint8_t)(data.size() + 1);
        std::copy(data.begin(), data.end(), bytes.begin() + (long)at + 2);
        bytes[at + 2 + data.size()] = crc8_reference(data.data(), data.size());
        offsets[index] = (uint16_t)at;
        // The maximum keeps next from moving back, so a record placed by hand at a low position
        // cannot make a later append overwrite existing records.
        next = std::max(next, at + 3 + data.size());
    }
    // Writes the header from the current fields, so it has to be called after the last change to a
    // record or the version. It returns a copy, which lets a test damage the result and then call
    // it again for an intact one.
    std::vector<uint8_t> sealed() {
        bytes[0] = version;
        for (int i = 0; i < 7; ++i) {
            bytes[1 + 2 * i] = (uint8_t)offsets[i];
            bytes[2 + 2 * i] = (uint8_t)(offsets[i] >> 8);
        }
        // The CRC covers bytes 0 to 14 and must come after the version and offsets are in place.
        // Changes to record bytes do not disturb it.
        bytes[15] = crc8_reference(bytes.data(), 15);
        return bytes;
    }
};

std::vector<uint8_t> identity(uint64_t serial, const std::string& text_b, const std::string& part) {
    std::vector<uint8_t> data;
    // The serial is stored highest byte first, unlike the other numbers here: 0x123456 becomes 00
    // 00 00 12 34 56.
    for (int i = 5; i >= 0; --i) data.push_back((uint8_t)(serial >> (8 * i)));
    data.resize(20, 0);
    data = cat({data, lv("A"), lv(text_b), lv(part), lv("D")});
    put32(data, 0);
    data.push_back(0);
    return data;
}

// Holds the values of a full configuration record. The all-ones defaults stand for numbers that
// are not given, so a test sets only those it wants to see converted.
struct Config12 {
    uint64_t flags = 0;
    uint16_t words[4] = {1, 2, 3, 14};
    uint32_t capacity = 0xFFFFFFFF, sector = 0xFFFFFFFF, endurance = 0xFFFFFFFF, bandwidth = 0xFFFFFFFF;
    uint16_t lifespan = 0xFFFF;
    uint32_t nand_setting = 0xFFFFFFFF;
    uint16_t thresholds[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Lays out 51 bytes, so RawImage::record stores L = 52. The order and width of every line
    // matter, since the reader finds the values by position.
    std::vector<uint8_t> data() const {
        std::vector<uint8_t> d;
        put32(d, (uint32_t)flags);
        put32(d, (uint32_t)(flags >> 32));
        for (uint16_t w : words) put16(d, w);
        put32(d, capacity);
        put32(d, sector);
        // This single byte shifts all that follows: endurance starts at data byte 25, not 24.
        d.push_back(0);
        put32(d, endurance);
        put32(d, 0);
        put32(d, bandwidth);
        put16(d, lifespan);
        put32(d, nand_setting);
        for (uint16_t t : thresholds) put16(d, t);
        return d;
    }
};

mid_address eeprom(uint32_t address) { return boardrig::eeprom_address(address); }

// The image's groups in order, each as its fields {id -> value bytes} (a repeated id keeps every value).
using Fields = std::multimap<uint8_t, std::vector<uint8_t>>;
// Stops at the first offset that holds no valid group, so a damaged group shortens the result
// instead of raising an error. That is why the tests check the number of groups before indexing
// into it.
std::vector<std::pair<uint8_t, Fields>> groups_of(const uint8_t* image) {
    std::vector<std::pair<uint8_t, Fields>> out;
    for (uint32_t o = 0; mid_group_valid(image, o); o = mid_group_next(image, o)) {
        Fields fields;
        mid_walk walk = {image, o, 0};
        for (bool more = mid_field_first(&walk); more; more = mid_field_next(&walk)) {
            const uint8_t* v = mid_field_value(&walk);
            fields.emplace(mid_field_id(&walk), std::vector<uint8_t>(v, v + mid_field_size(&walk)));
        }
        out.emplace_back(mid_group_id(image, o), fields);
    }
    return out;
}
// Gives the low n bytes, lowest first: le(2500, 4) is C4 09 00 00. The width is part of the
// comparison, so le(1, 1) and le(1, 4) differ.
std::vector<uint8_t> le(uint32_t v, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back((uint8_t)(v >> (8 * i)));
    return out;
}
std::vector<uint8_t> str(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The conversion works in place on a copy of raw, which must hold at least 1,024 bytes. A failure
// is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
mid_image_buffer converted(const std::vector<uint8_t>& raw, uint32_t address) {
    mid_image_buffer image;
    memset(&image, 0, sizeof(image));
    memcpy(image.bytes, raw.data(), 1024);
    const mid_address a = eeprom(address);
    EXPECT_EQ(mid_convert(&image, &a), 0);
    return image;
}

// The converter allocates its working state from the pool.
class MidConvert : public KernelTest {};

// Fills all seven record slots with values that are mostly distinct, so a field taken from the
// wrong place shows up. Both the conversion test and the load test below rely on these numbers.
RawImage controller_raw() {
    RawImage raw;
    raw.record(0, 2, identity(0x123456, "TEXTB", "410006XYZ02"));
    raw.record(1, 3, cat({lv("PRODUCT"), lv("FS-2"), {0}}));
    raw.record(2, 4, cat({lv("dual_plane"), lv("1"), {0}}));
    raw.record(3, 4, cat({lv("leb_range_base"), lv("12abc"), {0}}));
    raw.record(4, 4, cat({lv("leb_range_num"), lv("30"), {0}}));
    raw.record(5, 4, cat({lv("alt_part_number"), lv("ALT-9"), {0}}));
    Config12 c;
    c.flags = 0x2 | 0x4 | 0x40 | 0x100;
    c.capacity = 353000;
    c.sector = 4096;
    c.endurance = 3000;
    c.bandwidth = 2500;
    c.lifespan = 1825;
    c.nand_setting = 7;
    c.thresholds[0] = 11;
    c.thresholds[2] = 33;
    raw.record(6, 10, c.data());   // type 10 with L = 52: the full layout
    return raw;
}

// Compares whole groups, so a surplus field fails as well as a missing one. Serial 0x123456 is
// expected as the text 1193046, "12abc" as 12, and capacity 353000 as 352000. The 30 of
// leb_range_num is expected in no group.
TEST_F(MidConvert, ControllerLayoutBecomesBoardControllerNandAndProductGroups) {
    mid_image_buffer image = converted(controller_raw().sealed(), 0xA0);
    const auto groups = groups_of(image.bytes);
    ASSERT_EQ(groups.size(), 4u);
    const Fields board = {{1, str("1193046")}, {2, str("TEXTB")},    {3, le(6, 2)}, {5, str("410006XYZ02")},
                          {6, le(2500, 4)},    {9, le(0, 1)},        {7, le(2, 1)}};
    const Fields controller = {{18, le(1000, 4)}, {16, le(300, 4)}, {17, le(100, 4)}, {1, le(352000, 4)},
                               {2, le(4096, 4)},  {3, le(3000, 4)}, {6, le(1, 1)},    {7, le(0, 1)},
                               {8, le(1, 1)},     {9, le(0, 1)},    {10, le(1825, 4)}, {13, le(100, 2)},
                               {14, le(0x90, 1)}, {4, le(1, 1)},    {11, le(12, 2)}};
    // Only thresholds 0 and 2 were set, giving fields 3 and 5; the two left at 0xFFFF produce no
    // field 4 or 6.
    const Fields nand = {{12, le(1, 4)}, {14, le(14, 4)}, {2, le(7, 4)}, {3, le(11, 4)}, {5, le(33, 4)}};
    const Fields product = {{1, str("PRODUCT")}, {3, str("FS-2")}, {9, str("ALT-9")}, {10, str("1193046")}};
    EXPECT_EQ(groups[0], std::make_pair((uint8_t)MID_GROUP_BOARD, board));
    EXPECT_EQ(groups[1], std::make_pair((uint8_t)MID_GROUP_CONTROLLER, controller));
    EXPECT_EQ(groups[2], std::make_pair((uint8_t)MID_GROUP_NAND, nand));
    EXPECT_EQ(groups[3], std::make_pair((uint8_t)MID_GROUP_PRODUCT, product));
    EXPECT_EQ(image.bytes[image.used - 1], MID_TERMINATOR);
    // The groups take 51 + 74 + 36 + 37 bytes, so used is 199 with the terminator. Byte 199 of the
    // raw image lay inside the configuration record, so 0xFF here shows that the old contents were
    // cleared.
    EXPECT_EQ(image.bytes[image.used], 0xFF);
}

// Address 0xB0 selects the adapter layout, which has no controller or NAND group. Three epo
// records with 1, 0 and 1 are expected to give two power fields: equal records are not merged, and
// the 0 adds none.
TEST_F(MidConvert, AdapterLayoutWritesAPowerFieldForEveryEpoRecord) {
    RawImage raw;
    raw.record(0, 2, identity(77, "B", "410003"));
    raw.record(1, 4, cat({lv("epo"), lv("1"), {0}}));
    raw.record(2, 4, cat({lv("epo"), lv("0"), {0}}));
    raw.record(3, 4, cat({lv("epo"), lv("1"), {0}}));
    raw.record(4, 3, cat({lv("NAME"), lv("OTHER"), {0}}));
    mid_image_buffer image = converted(raw.sealed(), 0xB0);
    const auto groups = groups_of(image.bytes);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].first, MID_GROUP_BOARD);
    EXPECT_EQ(groups[0].second.find(7)->second, le(2, 1)) << "a product code of the power-cut set";
    EXPECT_EQ(groups[0].second.find(3)->second, le(3, 2));
    EXPECT_EQ(groups[1], std::make_pair((uint8_t)MID_GROUP_PRODUCT,
                                        Fields{{1, str("NAME")}, {6, str("OTHER")}, {10, str("77")}}));
    EXPECT_EQ(groups[2], std::make_pair((uint8_t)MID_GROUP_POWER, Fields{{1, le(1, 1)}, {1, le(1, 1)}}));
}

// The first two calls pass the same zeroed image, so the differing error codes come from the
// address alone.
TEST_F(MidConvert, ImagesThatAreNotRawOrNotOnAMidEepromAreRefused) {
    mid_image_buffer image;
    memset(&image, 0, sizeof(image));
    mid_address smp = eeprom(0xA0);
    smp.source = MID_SOURCE_SMP;
    EXPECT_EQ(mid_convert(&image, &smp), -KNRV_EINVAL);
    const mid_address other = eeprom(0xA2);
    EXPECT_EQ(mid_convert(&image, &other), -KNRV_EFAULT);
    // Version 0: every record reader fails, and the groups keep only what needs no record.
    RawImage raw;
    // sealed() computes the header CRC over this version too, so the CRC is right and the version
    // alone makes the readers fail. The conversion itself still returns 0.
    raw.version = 0;
    raw.record(0, 2, identity(1, "B", "410001"));
    image = converted(raw.sealed(), 0xA0);
    const auto groups = groups_of(image.bytes);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].second, (Fields{{7, le(0, 1)}}));
    EXPECT_EQ(groups[1].second.size(), 3u) << "fields 18, 16 and 17";
    EXPECT_EQ(groups[2].second, (Fields{{12, le(1, 4)}}));
    EXPECT_TRUE(groups[3].second.empty());
}

// Each block starts from a fresh image and breaks one thing. ESRCH stands for a bad header or a
// missing identity, EPERM for an unusable record, and ENOENT for an index out of range.
TEST(MidRawRecords, EveryRefusal) {
    mid_raw_identity id;
    mid_raw_key_value kv;
    mid_raw_config config;
    mid_raw_product product;
    {
        RawImage raw;
        raw.record(0, 2, identity(0xA1B2C3D4E5F6ull, "B", "P"));
        EXPECT_EQ(mid_raw_read_identity(raw.sealed().data(), &id), 0);
        EXPECT_EQ(id.serial, 0xA1B2C3D4E5F6ull);
        EXPECT_STREQ(id.part_number, "P");
        std::vector<uint8_t> bytes = raw.sealed();
        bytes[15] ^= 1;
        EXPECT_EQ(mid_raw_read_identity(bytes.data(), &id), -KNRV_ESRCH) << "header CRC";
        bytes = raw.sealed();
        // The first record starts at 16 with its type and L, so byte 20 is the third data byte;
        // the record's stored CRC no longer matches it.
        bytes[20] ^= 1;
        EXPECT_EQ(mid_raw_read_identity(bytes.data(), &id), -KNRV_EPERM) << "record CRC";
    }
    {
        // A text whose length runs past the record: its CRC is right, its layout is not.
        std::vector<uint8_t> data = identity(1, "B", "P");
        // Cuts off the five trailing zeros and the two bytes of the last text, then lets that text
        // claim 60 bytes with none behind it. record() computes its CRC afterwards, over the
        // altered data.
        data.resize(data.size() - 7);
        data.push_back(60);
        RawImage raw;
        raw.record(0, 2, data);
        EXPECT_EQ(mid_raw_read_identity(raw.sealed().data(), &id), -KNRV_EPERM);
    }
    {
        // A record running past the image, its bytes there read as 0xFF: for a body of 128 bytes those
        // pass the CRC-8, so the length itself must refuse it.
        RawImage raw;
        raw.record(0, 3, {}, 1000);
        std::vector<uint8_t> bytes = raw.sealed();
        // The body would run from 1002 to 1130, past the image's 1,024 bytes. The header CRC stays
        // right because it covers only the first 15 bytes.
        bytes[1001] = 128;
        std::fill(bytes.begin() + 1002, bytes.end(), 0xFF);
        EXPECT_EQ(mid_raw_read_product(bytes.data(), &product), -KNRV_EPERM);
        std::vector<uint8_t> erased(128, 0xFF);
        EXPECT_EQ(crc8_reference(erased.data(), erased.size()), 0) << "why the CRC cannot catch it";
    }
    {
        RawImage raw;
        raw.record(1, 4, cat({lv("k"), lv("v"), {0}}));
        raw.record(2, 3, cat({lv("p"), lv("q"), {0}}));
        const std::vector<uint8_t> bytes = raw.sealed();
        EXPECT_EQ(mid_raw_read_key_value(bytes.data(), 1, &kv), 0);
        EXPECT_STREQ(kv.value, "v");
        // The header has seven offsets, so 6 is the last index and 7 is one past it.
        EXPECT_EQ(mid_raw_read_key_value(bytes.data(), 7, &kv), -KNRV_ENOENT);
        EXPECT_EQ(mid_raw_read_key_value(bytes.data(), 2, &kv), -KNRV_EPERM) << "not a key/value record";
        EXPECT_EQ(mid_raw_read_key_value(bytes.data(), 3, &kv), -KNRV_EPERM) << "no record";
        EXPECT_EQ(mid_raw_read_identity(bytes.data(), &id), -KNRV_ESRCH) << "index 0 empty";
    }
    {
        // Type 11 needs 36 data bytes; type 10 with L = 52 is read as the full layout.
        RawImage raw;
        raw.record(0, 11, std::vector<uint8_t>(20, 0));
        EXPECT_EQ(mid_raw_read_config(raw.sealed().data(), &config), -KNRV_EPERM);
        RawImage full;
        Config12 c;
        c.lifespan = 99;
        // The record sits at index 3 and the reader takes no index, so it has to find the
        // configuration by its type.
        full.record(3, 10, c.data());
        EXPECT_EQ(mid_raw_read_config(full.sealed().data(), &config), 0);
        EXPECT_EQ(config.type, 12);
        EXPECT_EQ(config.lifespan_days, 99);
        RawImage short10;
        // These 24 bytes end with the sector size, just before the place where the full layout has
        // endurance. L is 25 here, so the record keeps type 10.
        short10.record(3, 10, std::vector<uint8_t>(24, 0));
        EXPECT_EQ(mid_raw_read_config(short10.sealed().data(), &config), 0);
        EXPECT_EQ(config.type, 10);
        EXPECT_EQ(config.endurance_tb, 0xFFFFFFFFu) << "a number the type does not carry reads as all ones";
    }
}

TEST(MidBuild, AnImageKeepsRoomForEveryGroupsCrcAndTheTerminator) {
    mid_image_buffer image;
    mid_image_clear(&image);
    // A group needs a 4-byte header, a 2-byte CRC and the terminator: 1017 + 7 is exactly 1024,
    // while 1018 is one byte too many.
    image.used = 1017;
    EXPECT_NE(mid_append_group(&image, 1), nullptr);
    image.used = 1018;
    EXPECT_EQ(mid_append_group(&image, 1), nullptr);

    // Fill a group with fields until nothing fits: the chain stays valid and ends inside the image.
    mid_image_clear(&image);
    uint8_t* group = mid_append_group(&image, MID_GROUP_PRODUCT);
    ASSERT_NE(group, nullptr);
    const std::string value(250, 'v');
    int appended = 0;
    while (mid_append_text(&image, 1, value.c_str())) ++appended;
    // Each field takes 252 bytes with its id and size. After the 4-byte header, four of them reach
    // 1012; a fifth would end at 1264.
    EXPECT_EQ(appended, 4);
    // Tries sizes downwards until one fits. From 1012 to the limit of 1021 there are 9 bytes, so a
    // value of 7 bytes is the first accepted.
    for (uint8_t size = 255; size > 0; --size) {
        if (mid_append_field(&image, 2, value.c_str(), size)) break;
    }
    EXPECT_EQ(image.used, 1024u - 3u) << "exactly the CRC and the terminator left";
    EXPECT_FALSE(mid_append_u8(&image, 3, 1));
    // The group has to be closed before the image: its CRC takes used from 1021 to 1023, and the
    // terminator then takes the last byte.
    mid_end_group(&image, group);
    mid_end_image(&image);
    EXPECT_EQ(image.used, 1024u);
    EXPECT_TRUE(mid_group_valid(image.bytes, 0));
    EXPECT_EQ(groups_of(image.bytes)[0].second.size(), 5u);
    EXPECT_EQ(image.bytes[1023], MID_TERMINATOR);
}

// A raw image in the card's controller EEPROM is converted as it is cached, and the channel says so.
class MidConvertLoadTest : public BoardRigTest {};

TEST_F(MidConvertLoadTest, ARawControllerEepromLoadsAndMarksTheMidLegacy) {
    init_twowire_mutex();
    nrvcard::CardConfig config;
    config.board.eeproms = {{0xA0, controller_raw().sealed()}};
    make_card(config);
    nand_dev* d = wired();
    // load_midprom finds the EEPROM through this slot, so the address has to be set before the
    // call.
    d->channel.board.locations.slot[BOARD_LOC_CONTROLLER_MID].address = boardrig::eeprom_address(0xA0);
    EXPECT_EQ(load_midprom(&d->channel, d), 0);
    const mid_settings& mid = d->channel.board.mid;
    EXPECT_EQ(mid.legacy, 1u);
    EXPECT_EQ(mid.default_capacity_mb, 352000u);
    EXPECT_EQ(d->channel.board.sector_size, 4096u);
    EXPECT_EQ(mid.thermal_threshold_c, 100u);
    EXPECT_EQ(mid.powercut_holdup, 2u);
    // Two thresholds were given, but the higher one is the third, so the count is 3.
    EXPECT_EQ(mid.nand_threshold_count, 3u);
    EXPECT_EQ(d->channel.board.locations.board_temp_sensor, 0x90);
    EXPECT_STREQ(mid.product_name, "PRODUCT");
    // The product code gives type 6, which names the board serial but not the adapter.
    EXPECT_STREQ(d->channel.board.serial_text, "1193046");
    EXPECT_EQ(d->identity.board_type, 0u);
    // The load leaves the image cached on the channel, and this fixture has no teardown of its own
    // to free it.
    mid_cache_free(&d->channel);
}

}  // namespace
