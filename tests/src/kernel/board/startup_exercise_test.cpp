// The start-up write exercise on the simulated card: with the pad mask at 0 its programs reach no pad,
// so the last mapped EB reads back as it was written; the registers come back and a channel with no
// mapped EB is refused.
#include <cstring>

#include "board/board_services.h"
#include "board/hw_dump.h"
#include "log_rig.h"
#include "nand/intr_config.h"
#include "nand/lebmap_row.h"
#include "nand/request_sync.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_reg.h"

namespace {

class StartupExerciseTest : public LogRigTest {
protected:
    uint32_t page_reg(uint32_t offset) { return knrv_reg_read32(ch->window->window_page + offset); }
};

TEST_F(StartupExerciseTest, TheLastMappedEbKeepsItsData) {
    const uint16_t eb = rig::kEbs - 1;
    Image image;
    put_opener(image, eb, 7);
    for (uint32_t k = 0; k < 8; ++k) image.put(slot(k), packet(0x01, 1000 + k));
    plant(eb, image);
    const uint32_t pages = (uint32_t)((image.bytes.size() + page - 1) / page);
    engine_rig::Buffer before(pages * page);
    ASSERT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(eb, 0), before.data(), (uint32_t)before.size(), 0), 0);
    ASSERT_EQ(memcmp(before.data(), image.bytes.data(), image.bytes.size()), 0);

    ch->board.exercise_bytes = 3 * page;  // over the pages just written
    ASSERT_EQ(startup_write_exercise(ch), 0);
    EXPECT_EQ(page_reg(HWDUMP_REG_PAD_ENABLE), HWDUMP_PADS_ALL);
    EXPECT_EQ(page_reg(TESSELA_REG_INT_MSK) & HWDUMP_EXERCISE_MASK, 0u);
    EXPECT_EQ(ch->board.exercise_running, 0u);

    engine_rig::Buffer after(pages * page);
    ASSERT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(eb, 0), after.data(), (uint32_t)after.size(), 0), 0);
    EXPECT_EQ(memcmp(after.data(), before.data(), before.size()), 0) << "the exercise programmed nothing";
}

TEST_F(StartupExerciseTest, NoMappedEbIsRefused) {
    for (uint32_t e = 1; e < rig::kEbs; ++e) ch->lebmap->rows[e].status = LEBMAP_ROW_RETIRED;
    EXPECT_EQ(startup_write_exercise(ch), -KNRV_EINVAL);
    EXPECT_EQ(logged("vrc0: cannot find any mapped EBs\n"), 1u) << "EB 0 is never used";
    EXPECT_EQ(page_reg(TESSELA_REG_INT_MSK) & HWDUMP_EXERCISE_MASK, 0u) << "nothing was changed";
}

}  // namespace
