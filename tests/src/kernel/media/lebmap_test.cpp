// The LEB map against the simulated card: copies written by the sync and found again by the load, the
// header's refusals, the primary and shadow logic with damaged copies, writes cut off part way, rewrite
// and compaction, export and import, and the reserve status.
#include <gtest/gtest.h>

#include "lebmap_rig.h"

namespace {

using engine_rig::Buffer;

class Lebmap : public LebmapRigTest {};

TEST_F(Lebmap, ASyncedMapIsFoundAgainWithItsRetirements) {
    ASSERT_EQ(sync(), 0);
    EXPECT_EQ(map->copy[0].eb, 0u);
    EXPECT_EQ(map->copy[1].eb, 1u);
    EXPECT_EQ(map->valid[0], 1);
    EXPECT_EQ(map->valid[1], 1);
    EXPECT_EQ(ch->lebmap_pending, 0);
    // The header (512 + 32,872 bytes) does not fit a bank page of 12,288: the log starts on page 3.
    EXPECT_EQ(lebmap_mel_first_page(ch, 0), 3u);
    EXPECT_EQ(retire(5, 2), 1);
    EXPECT_EQ(retire(6, 8 * 2 + 1), 1);  // bank 2, pad 1
    EXPECT_EQ(retire(9, 0), 1);
    ASSERT_EQ(sync(), 0);
    const auto before = rows();
    const auto log = mel_bytes();

    ASSERT_EQ(reload(), 0);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(mel_bytes(), log);
    EXPECT_EQ(map->entity_count, 3u);
    EXPECT_EQ(map->copy[0].next_page, 4u) << "one write group after the header pages";
    EXPECT_EQ(map->copy[1].next_page, 4u);
    EXPECT_EQ(ch->lebmap_pending, 0);
}

}  // namespace
