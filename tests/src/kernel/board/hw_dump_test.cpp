// The register decoder of the hardware dump: field layouts against hand-made values.
#include "board/hw_dump.h"

#include <gtest/gtest.h>

namespace {

// Runs hwdump_decode over a table of register values and layout strings, comparing the printed
// text and the returned field count, then repeats one decode into a buffer too small for its text.
TEST(HwDumpDecode, FieldsOfHandMadeValues) {
    struct Case {
        uint32_t value;
        const char* layout;
        const char* text;
        uint32_t fields;
    } cases[] = {
        {0x80000001u, "DCM_lock 31, power_good 3, bank0_cmd_done 0", " DCM_lock=1 power_good=0 bank0_cmd_done=1", 3},
        {0xABCD1234u, "vcnt 15:0, pcnt 31:16", " vcnt=4660 pcnt=43981", 2},
        {0xABCD1234u, "mask 23:0 h, rd_off 31:24", " mask=0xcd1234 rd_off=171", 2},
        {0xFFFFFFFFu, "all 31:0", " all=4294967295", 1},
        {0x30u, "wd_cnt[3:0] 7:4, PCIE link retrain (bar reset) 21", " wd_cnt[3:0]=3 PCIE link retrain (bar reset)=0", 2},
        {0x1u, "", "", 0},
        {0x1u, "bad 40, reversed 3:7, nobits", "", 0},  // malformed fields are left out
    };
    for (const Case& c : cases) {
        // The buffer starts uninitialised, so the rows that expect "" also prove that a decode
        // without fields still writes the terminator.
        char out[256];
        EXPECT_EQ(hwdump_decode(c.value, c.layout, out, sizeof(out)), c.fields) << c.layout;
        EXPECT_STREQ(out, c.text) << c.layout;
    }
    // Seven characters and the terminator fill it: " vcnt=4660 pcnt=43981" ends after the first
    // digit.
    char small[8];
    hwdump_decode(0xABCD1234u, "vcnt 15:0, pcnt 31:16", small, sizeof(small));
    EXPECT_STREQ(small, " vcnt=4") << "cut at the caller's size";
}

}  // namespace
