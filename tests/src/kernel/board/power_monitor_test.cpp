// The board's port in its adapter, as the manufacturing-data parser asks for it: from the management
// controller's address, from the bus master that owns the two-wire bus, and for type 4 boards from the
// management controller's status byte.
#include "board/power_monitor.h"
#include "board_rig.h"

namespace {

class AdapterPositionTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        init_twowire_mutex();
    }
};

TEST_F(AdapterPositionTest, FromTheSmpAddressTheBusOwnerOrTheSmpStatus) {
    nrvcard::CardConfig config;
    config.pipelines = 2;
    config.smp_present = true;
    config.board.smp_status = 0x16;
    make_card(config);
    nand_dev* p0 = wired(0);
    nand_dev* p1 = wired(1, p0);
    // No SMP address: the selector tells which master asks (every master owns the bus in its own view).
    EXPECT_EQ(adapter_position(&p0->channel, 7), 0u);
    // A virtual controller asks on its master's channel.
    EXPECT_EQ(adapter_position(&p1->channel, 7), 0u);
    pmp_address& smp = p0->channel.board.smp_address;
    smp.length = 3;
    smp.path[0] = 2;
    smp.path[1] = 5;
    smp.path[2] = 1;
    EXPECT_EQ(adapter_position(&p0->channel, 7), 4u) << "the largest path byte less one";
    // Type 4: status 0x16 gives (0x16 & 3) + ((0x16 >> 2) & 4).
    EXPECT_EQ(adapter_position(&p0->channel, 4), 6u);

    nrvcard::CardConfig without;
    make_card(without);
    nand_dev* lone = wired(0);
    EXPECT_EQ(adapter_position(&lone->channel, 4), 0u) << "no status byte to read";
}

}  // namespace
