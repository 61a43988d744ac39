// The driver parameter table: lookup, bounds, read-only, text lengths, lists, names and the tokenizer.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_params.h"

namespace {

class ParamsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(params_init(), 0);
    }
    // Parameter values live in global variables that outlast a test, so the ones changed here go
    // back to their starting values, such as 512 for the block size.
    void TearDown() override {
        params_free();
        nrv_param_use_modules = -1;
        nrv_param_win_block_size = 512;
        nrv_param_nrv_affinity[0] = '\0';
        KernelTest::TearDown();
    }
    // Zeroing the record first terminates the name and leaves no field undefined. It sits on the
    // heap because its text field alone takes 4224 bytes.
    static std::unique_ptr<param_set_record> set_int(const char* name, int32_t v, uint64_t source = 0) {
        auto r = std::make_unique<param_set_record>();
        memset(r.get(), 0, sizeof(*r));
        strcpy(r->registry_name, name);
        r->form = NRV_PARAM_INT;
        r->value.integer = v;
        r->source_flags = source;
        return r;
    }
    // The record comes back even when the lookup fails, so callers must check result before they
    // rely on its fields.
    static std::unique_ptr<param_record> get(const char* name, int* result) {
        auto r = std::make_unique<param_record>();
        memset(r.get(), 0, sizeof(*r));
        strcpy(r->registry_name, name);
        *result = param_get(r.get());
        return r;
    }
};

TEST_F(ParamsTest, IntegerBoundsAndReadOnly) {
    struct Case { const char* name; int32_t value; int expected; };
    // Both ends of the range, -1 and 3, are accepted, and their neighbours -2 and 4 are refused
    // with -13. An unknown name answers -25. The order matters: 3 is the last accepted value, and
    // the check after the loop expects it.
    const Case cases[] = {
        {"USE_MODULES", -1, 0}, {"USE_MODULES", -2, -13}, {"USE_MODULES", 4, -13}, {"USE_MODULES", 3, 0},
        {"TESSELA_MAX_EBMAP_PROBE", 50, -13},  // read-only
        {"use_modules", 1, -25},               // registry names are case-sensitive
        {"NO_SUCH_PARAMETER", 1, -25},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(param_set(set_int(c.name, c.value).get()), c.expected) << c.name << " " << c.value;
    }
    EXPECT_EQ(nrv_param_use_modules, 3);
}

TEST_F(ParamsTest, RefusedSetKeepsItsSourceFlags) {
    EXPECT_EQ(param_set(set_int("TESSELA_MAX_EBMAP_PROBE", 1, 0x5).get()), -13);
    int result = 0;
    auto r = get("TESSELA_MAX_EBMAP_PROBE", &result);
    ASSERT_EQ(result, 0);
    // The refused call still recorded its source, 0x5, while the value stayed at 100 and not the 1
    // it asked for.
    EXPECT_EQ(r->source_flags, 0x5u);
    EXPECT_EQ(r->current_value.integer, 100);
}

TEST_F(ParamsTest, GetReportsDefaultCurrentAndSource) {
    ASSERT_EQ(param_set(set_int("WIN_BLOCK_SIZE", 4096, NRV_PARAM_SOURCE_REGISTRY).get()), 0);
    int result = 0;
    auto r = get("WIN_BLOCK_SIZE", &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(r->default_value.integer, 512);
    EXPECT_EQ(r->current_value.integer, 4096);
    EXPECT_EQ(r->source_flags, NRV_PARAM_SOURCE_REGISTRY);
    EXPECT_STREQ(r->name, "win_block_size");
    EXPECT_STREQ(r->help, "Number of bytes in a sector");
    EXPECT_EQ(r->visible, 1u);
    EXPECT_EQ(r->maximum, 2147483647);
    EXPECT_EQ(get("NOPE", &result)->read_only, 0u);
    EXPECT_EQ(result, -25);
}

TEST_F(ParamsTest, TextLengthLimitAndMissingTerminator) {
    auto r = std::make_unique<param_set_record>();
    memset(r.get(), 0, sizeof(*r));
    strcpy(r->registry_name, "NRV_AFFINITY");
    r->form = NRV_PARAM_TEXT;
    // 4223 characters and the zero left by the memset just fill the field, so this is the longest
    // text accepted.
    memset(r->value.text, 'a', 4223);
    EXPECT_EQ(param_set(r.get()), 0);
    EXPECT_EQ(strlen(nrv_param_nrv_affinity), 4223u);
    memset(r->value.text, 'b', sizeof(r->value.text));   // 4224 characters, no terminator inside the record
    EXPECT_EQ(param_set(r.get()), -13);
    // The refused text must not have overwritten even the start of the earlier one.
    EXPECT_EQ(nrv_param_nrv_affinity[0], 'a');
    // A name without its terminator inside the record matches nothing.
    memset(r->registry_name, 'N', sizeof(r->registry_name));
    EXPECT_EQ(param_set(r.get()), -25);
}

TEST_F(ParamsTest, NamesInSlotOrder) {
    // Filling with 'x' means that each zero found later was written by the call itself.
    std::vector<char> area(NRV_PARAM_COUNT * NRV_PARAM_NAME_SIZE, 'x');
    uint32_t total = 0;
    ASSERT_EQ(param_list_names(&total, area.data()), 0);
    std::vector<std::string> names;
    // The names lie one after another, each with its zero, and total counts both. "DISABLE_MSI"
    // with 11 characters moves the position on by 12.
    for (size_t at = 0; at < total; at += names.back().size() + 1) names.emplace_back(area.data() + at);
    ASSERT_EQ(names.size(), NRV_PARAM_COUNT);
    EXPECT_EQ(names.front(), "WIN_ENABLE_CHECK_DRIVE");
    EXPECT_EQ(names.back(), "DISABLE_MSI");
    // One more zero follows the last name and is not part of total, so the area needs room for it.
    EXPECT_EQ(area[total], '\0');
}

TEST(ParamsList, ParsesAndRefuses) {
    int_array_value list{};
    // The empty item between the commas is skipped, not stored as 0, so the count is 2.
    EXPECT_TRUE(param_parse_int_list("5,,7", &list));
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.values[0], 5);
    EXPECT_EQ(list.values[1], 7);
    // A single 0 makes the whole list fail, even though its other items are valid.
    EXPECT_FALSE(param_parse_int_list("5,0,7", &list));
    EXPECT_FALSE(param_parse_int_list("", &list));
    EXPECT_FALSE(param_parse_int_list(nullptr, &list));
}

TEST(ParamsToken, SkipsDelimitersAndSavesPosition) {
    char text[] = ";;0:3,N1;;4";
    char* saved = nullptr;
    // The first call passes the text and later ones pass null, going on from saved. Runs of ";"
    // count as one break, so no empty token appears, and the colon and comma stay inside the
    // token. Null marks the end.
    EXPECT_STREQ(param_next_token(text, ";", &saved), "0:3,N1");
    EXPECT_STREQ(param_next_token(nullptr, ";", &saved), "4");
    EXPECT_EQ(param_next_token(nullptr, ";", &saved), nullptr);
}

}  // namespace
