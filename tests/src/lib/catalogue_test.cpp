// The attribute catalogue against what it must hold: how many rows of each type, internal and exported
// there are, the kind sets of the class shapes, the card's 252 attributes in 44 groups with the group
// tables each the inverse of the other, the storage-unit and disk maps, and the names messages show.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "attribute_map.h"
#include "catalogue.h"
#include "library.h"

using namespace hxl;

namespace {

// Each row adds one to its type's count, so the expected counts also add up to the number of rows,
// 373: ids 0 to 372. A row added or given another type needs the counts here changed with it.
TEST(Catalogue, CountsOfTypesInternalRowsAndEnumerations) {
    std::map<uint32_t, int> by_type;
    int internal = 0;
    std::vector<uint32_t> enums;
    for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id) {
        const attribute_descriptor& row = attribute_catalogue[id];
        ++by_type[row.type];
        internal += row.internal;
        if (row.is_enum) enums.push_back(id);
    }
    EXPECT_STREQ(attribute_catalogue[0].name, "none");
    EXPECT_EQ(attribute_catalogue[0].type, type_none);
    const std::map<uint32_t, int> expected = {{type_none, 1},      {type_u16, 17},  {type_u64, 95}, {type_timestamp, 3},
                                              {type_text, 37},     {type_u32, 87},  {type_float, 46}, {type_u8, 87}};
    EXPECT_EQ(by_type, expected);
    EXPECT_EQ(internal, 122);
    EXPECT_EQ(enums, (std::vector<uint32_t>{5, 40, 49, 67, 103, 148, 204, 212, 248, 251, 261, 285, 322, 354, 355, 360,
                                            362, 364, 366, 371, 372}));
    for (uint32_t id : enums) EXPECT_EQ(attribute_catalogue[id].type, type_u64) << id;
    // In these rows the table itself holds the placeholder instead of a name, unlike row 44, whose
    // name is kept and only hidden in messages.
    for (uint32_t id : {116u, 117u, 121u, 133u, 140u, 141u}) {
        EXPECT_STREQ(attribute_catalogue[id].name, hidden_attribute_name);
        EXPECT_EQ(attribute_catalogue[id].internal, 1u);
    }
}

// Rows with shape none export nothing and are skipped, so a name may repeat in the table as long
// as just one of its rows has a shape. The counts of the shapes add up to the 274 distinct
// exported names.
TEST(Catalogue, PairsBySetAndNamesEachExportedOnce) {
    std::map<pair_shape, int> pairs;
    std::set<std::string> exported;
    int settable = 0;
    for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id) {
        const attribute_descriptor& row = attribute_catalogue[id];
        if (row.shape == pair_shape::none) continue;
        ++pairs[row.shape];
        EXPECT_TRUE(exported.insert(row.name).second) << "two exports named " << row.name;
        settable += row.settable;
    }
    const std::map<pair_shape, int> expected = {
        {pair_shape::K, 142}, {pair_shape::U, 6}, {pair_shape::X, 3}, {pair_shape::A, 65}, {pair_shape::B, 30},
        {pair_shape::D, 8},   {pair_shape::E, 3}, {pair_shape::F, 3}, {pair_shape::G, 2}, {pair_shape::H, 1},
        {pair_shape::J, 1},   {pair_shape::M, 10}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(exported.size(), 274u);
    EXPECT_EQ(settable, 6);
    for (uint32_t id : {4u, 195u, 196u, 264u, 289u, 354u}) EXPECT_TRUE(attribute_catalogue[id].settable) << id;
    // A repeated name exports through the id the catalogue marks.
    const std::map<std::string, uint32_t> exporting = {{"sector_size_bytes", 288}, {"size_bytes", 300},
                                                       {"persistent_uid", 253},    {"vsu_type", 355},
                                                       {"ptrim_available", 268},   {"eb_index_type", 40}};
    for (const auto& [name, id] : exporting) {
        EXPECT_STREQ(attribute_catalogue[id].name, name.c_str());
        EXPECT_NE(attribute_catalogue[id].shape, pair_shape::none) << name;
    }
}

// Each shape in the table is tried with each kind in the list, so a kind accepted by mistake fails
// as well as one refused by mistake. Shape A, for instance, must accept 3 and 9 and refuse the
// other eleven.
TEST(Catalogue, KindSetsOfTheClassShape) {
    const uint32_t kinds[] = {0, 1, 2, 3, 4, 5, 6, 9, 17, 18, 19, 20, 21};
    const std::map<pair_shape, std::set<uint32_t>> sets = {
        {pair_shape::A, {3, 9}},           {pair_shape::B, {0, 2, 3, 9}},       {pair_shape::D, {0, 2, 3, 4, 9, 17}},
        {pair_shape::E, {5, 6, 9, 18, 19, 20, 21}}, {pair_shape::F, {5, 6, 9, 19, 20, 21}},
        {pair_shape::G, {18, 19}},         {pair_shape::H, {1}},                {pair_shape::J, {0, 2, 3, 4, 5, 9, 17}},
        {pair_shape::M, {0, 2}}};
    for (const auto& [shape, set] : sets)
        for (uint32_t kind : kinds)
            EXPECT_EQ(shape_accepts_kind(shape, kind), set.count(kind) == 1)
                << "shape " << static_cast<int>(shape) << " kind " << kind;
    EXPECT_FALSE(shape_accepts_kind(pair_shape::K, kind_qrn));  // not a class shape
}

TEST(Catalogue, CardAttributesAreTheCardPairsAndTheClassPairsThatServeACard) {
    ASSERT_TRUE(ensure_qrn_attribute_maps());
    const attribute_map& map = qrn_attribute_map();
    int card = 0;
    for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id) {
        const attribute_descriptor& row = attribute_catalogue[id];
        // shape_accepts_kind answers no for K, so the card's own pairs have to be asked for
        // separately.
        const bool serves_card = row.shape == pair_shape::K || shape_accepts_kind(row.shape, kind_qrn);
        // Group 0 stands for an attribute the card does not serve, so the map, the catalogue's
        // group column and the shapes have to agree for each id.
        EXPECT_EQ(map.group_of(id) != 0, serves_card) << row.name;
        EXPECT_EQ(map.group_of(id), row.card_group);
        card += serves_card;
    }
    // The shapes that accept kind 9 add up to this together with the K pairs: 142 K, 65 A, 30 B, 8
    // D, 3 E, 3 F and 1 J.
    EXPECT_EQ(card, 252);

    // Each group's list holds exactly the ids whose entry names the group, in id order.
    std::set<uint32_t> listed;
    for (uint16_t group = 1; group <= card_group_count; ++group) {
        // A group's list ends at id 0, which is free for this because row 0 is the one named none.
        // The null check has to stop the test, as the loop reads through the pointer.
        const uint32_t* members = map.members(group);
        ASSERT_NE(members, nullptr) << group;
        ASSERT_NE(members[0], 0u) << "group " << group << " is empty";
        uint32_t previous = 0;
        for (; *members != 0; ++members) {
            EXPECT_EQ(map.group_of(*members), group);
            // Strictly rising ids rule out a repeat within a group; the set insert below rules out
            // one between groups.
            EXPECT_GT(*members, previous);
            previous = *members;
            EXPECT_TRUE(listed.insert(*members).second);
        }
    }
    // Each listed id was seen to name its group, so 252 distinct ids against 252 mapped ones leave
    // none missing from the lists.
    EXPECT_EQ(listed.size(), 252u);
    // Group numbers on either side of the valid range, and the first id past the catalogue, get
    // the answer for not mapped.
    EXPECT_EQ(map.members(0), nullptr);
    EXPECT_EQ(map.members(card_group_count + 1), nullptr);
    EXPECT_EQ(map.group_of(HXL_ATTRIBUTE_COUNT), 0);

    // Some groups as the card's group table gives them.
    const std::map<uint16_t, std::vector<uint32_t>> groups = {
        {1, {112, 113, 114}}, {2, {290}}, {22, {289}}, {23, {195, 196}}, {33, {14, 148, 202}},
        {41, {3, 40, 56, 57, 58, 265, 268, 287, 288, 300}}};
    for (const auto& [group, ids] : groups) {
        std::vector<uint32_t> found;
        for (const uint32_t* m = map.members(group); *m != 0; ++m) found.push_back(*m);
        EXPECT_EQ(found, ids) << "group " << group;
    }
    size_t board_group = 0;
    for (const uint32_t* m = map.members(26); *m != 0; ++m) ++board_group;
    EXPECT_EQ(board_group, 35u);
}

// The loop runs over the whole catalogue, not just the listed ids, so an attribute mapped by
// mistake shows up too. Storage units use groups 1 to 7; disks have their ten ids in group 1.
TEST(Catalogue, StorageUnitAndDiskMapsHoldTheirClassesAttributes) {
    ASSERT_TRUE(ensure_vsu_attribute_maps());
    ASSERT_TRUE(ensure_disk_attribute_maps());
    const std::map<uint32_t, uint16_t> vsu = {{25, 1},  {354, 2}, {26, 3},  {199, 4}, {201, 4}, {253, 4},
                                              {287, 4}, {288, 4}, {300, 4}, {210, 5}, {111, 6}, {355, 7}};
    const std::set<uint32_t> disk = {23, 24, 25, 26, 185, 253, 287, 288, 293, 300};
    for (uint32_t id = 0; id < HXL_ATTRIBUTE_COUNT; ++id) {
        const auto it = vsu.find(id);
        EXPECT_EQ(vsu_attribute_map().group_of(id), it == vsu.end() ? 0 : it->second) << id;
        EXPECT_EQ(disk_attribute_map().group_of(id), disk.count(id) ? 1 : 0) << id;
        // What a class maps, its pairs serve.
        const attribute_descriptor& row = attribute_catalogue[id];
        if (it != vsu.end()) {
            EXPECT_TRUE(row.shape == pair_shape::U || shape_accepts_kind(row.shape, kind_vsu)) << id;
        }
        if (disk.count(id)) {
            EXPECT_TRUE(row.shape == pair_shape::X || shape_accepts_kind(row.shape, kind_disk)) << id;
        }
    }
    // Freed maps answer as if nothing were mapped: id 354, in group 2 a moment ago, is in group 0
    // now. A later user has to call the ensure functions again.
    free_vsu_attribute_maps();
    free_disk_attribute_maps();
    EXPECT_EQ(vsu_attribute_map().group_of(354), 0);
    EXPECT_EQ(vsu_attribute_map().members(2), nullptr);
}

TEST(Catalogue, NamesShownInMessages) {
    // The library is locked until hxl_init receives the access code.
    ASSERT_FALSE(library_unlocked());
    // 373 is the first id past the last row; it gets the placeholder instead of a read beyond the
    // table.
    EXPECT_STREQ(attribute_name(373), hidden_attribute_name);
    EXPECT_STREQ(attribute_name(44), hidden_attribute_name);  // ecc_expected_bits, internal
    // catalogue_name gives the table's name even for an internal row, which attribute_name
    // withholds while the library is locked.
    EXPECT_STREQ(catalogue_name(44), "ecc_expected_bits");
    EXPECT_STREQ(attribute_name(116), hidden_attribute_name);
    EXPECT_STREQ(attribute_name(293), "serial_number");
    EXPECT_STREQ(catalogue_name(999), hidden_attribute_name);
}

}  // namespace
