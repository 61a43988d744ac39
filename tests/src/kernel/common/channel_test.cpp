// The channel object's own services: its name, the metadata memory accounting, the EB info lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/channel.h"
#include "kernel_fixture.h"

namespace {

// Gives each test its own value-initialised channel that was never started and has no controller.
// The tests set fields by hand and then call the service, so a result depends only on the fields
// shown.
class ChannelTest : public KernelTest {
protected:
    std::unique_ptr<tessela_channel> ch{new tessela_channel{}};
};

TEST_F(ChannelTest, NameStandsInWithoutAController) {
    EXPECT_STREQ(tessela_channel_name(ch.get()), "vrc??");
    EXPECT_STREQ(tessela_channel_name(nullptr), "vrc??");
    ch->dev = reinterpret_cast<nand_dev*>(0x1000);
    EXPECT_STREQ(tessela_channel_name(ch.get()), "vrc??");  // bound but not yet named
    strcpy(ch->name, "vrc3");
    EXPECT_STREQ(tessela_channel_name(ch.get()), "vrc3");
}

TEST_F(ChannelTest, MetadataMemoryKeepsItsPeak) {
    tessela_md_memory_add(ch.get(), 4096);
    tessela_md_memory_add(ch.get(), 8192);
    tessela_md_memory_sub(ch.get(), 4096);
    EXPECT_EQ(ch->md_memory_current, 8192u);
    // The peak is the highest sum ever held, 4096 + 8192 = 12288, and giving 4096 back does not
    // lower it.
    EXPECT_EQ(ch->md_memory_peak, 12288u);
    tessela_md_memory_sub(ch.get(), 100000);  // more than held: stays meaningful
    // The counter is unsigned: 8192 - 100000 would wrap to a huge value, so the subtraction stops
    // at 0.
    EXPECT_EQ(ch->md_memory_current, 0u);
    EXPECT_EQ(ch->md_memory_peak, 12288u);
}

TEST_F(ChannelTest, EbInfoExistsOnlyInsideTheTable) {
    EXPECT_EQ(tessela_eb_info(ch.get(), 0), nullptr);
    std::vector<eb_info> table(3);
    ch->eb_info_table = table.data();
    // Three blocks make 0 to 2 the valid indexes; 3 is the first one past the end.
    ch->geometry.num_erase_blocks = 3;
    EXPECT_EQ(tessela_eb_info(ch.get(), 2), &table[2]);
    EXPECT_EQ(tessela_eb_info(ch.get(), 3), nullptr);
    EXPECT_EQ(tessela_eb_info(ch.get(), 0xFFFF), nullptr);
}

}  // namespace
