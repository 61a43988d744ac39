// The bridge tree over a table of functions: parents by bus range through a chain, bandwidth needed by
// the functions below a bridge against what its link offers, and the cards below it.
#include <gtest/gtest.h>

#include <cstring>

#include "pci_check.h"

namespace pcicheck {
namespace {

// Offset in the config space where each record here keeps its only capability, so the walk
// succeeds at its first step.
constexpr uint16_t kPcie = 0x40;

void put16(pci_device_record* r, uint16_t at, uint16_t v) { cfg_store16(r, at, v); }

// Takes the next free slot of the global table and clears it, so nothing from an earlier test
// survives there. The index equals the slot, and the pointer stays usable after later adds because
// the table does not move.
pci_device_record* add(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendor, uint32_t link_capabilities) {
    pci_device_record* r = &devices[device_count];
    memset(r, 0, sizeof *r);
    r->index = (uint32_t)device_count++;
    r->bus = bus;
    r->device = device;
    r->function_word = function;
    r->vendor_id = vendor;
    r->config[cfg_status] = status_capability_list;
    r->config[cfg_capabilities] = kPcie;
    r->config[kPcie] = capability_pcie;
    // Only the low 16 bits are stored, which is enough for speed and width: 0x41 is speed 1 in
    // bits 0 to 3 and width 4 from bit 4 up.
    put16(r, (uint16_t)(kPcie + reg_link_capabilities), (uint16_t)link_capabilities);
    return r;
}

// The link capabilities are 0, so a bridge brings no bandwidth need of its own; what it offers
// comes from the link status instead.
pci_device_record* add_bridge(uint8_t bus, uint8_t device, uint8_t secondary, uint8_t subordinate,
                              uint16_t link_status) {
    pci_device_record* r = add(bus, device, 0, 0x8086, 0);
    put16(r, cfg_class, class_pci_bridge);
    r->config[cfg_primary_bus] = bus;
    r->config[cfg_secondary_bus] = secondary;
    r->config[cfg_subordinate_bus] = subordinate;
    put16(r, (uint16_t)(kPcie + reg_link_status), link_status);
    return r;
}

class BridgeTree : public testing::Test {
protected:
    // The table and the root are globals shared by all tests. Slot 0 stays an empty record and
    // add() starts at slot 1; the root must lose its old children before a new tree is built.
    void SetUp() override {
        memset(&devices[0], 0, sizeof devices[0]);
        device_count = 1;
        bridge_tree_free(&root_bridge);
    }
    void TearDown() override { bridge_tree_free(&root_bridge); }
    // The order matters: both later passes work on the nodes that the first one hangs under the
    // root.
    void build() {
        pci_build_bridge_tree();
        bridge_sum_needed(&root_bridge);
        bridge_count_cards(&root_bridge);
    }
};

TEST_F(BridgeTree, AChainHangsByBusRangeAndAddsUpWhatIsBelow) {
    add_bridge(0, 1, 1, 3, 0x1082);  // x8 5 GT/s: 4000
    add_bridge(1, 0, 2, 3, 0x1042);  // x4 5 GT/s: 2000
    add_bridge(2, 0, 3, 3, 0x1041);  // x4 2.5 GT/s: 1000
    add(3, 0, 0, card_vendor_id, 0x41);
    add(3, 0, 1, card_vendor_id, 0x41);  // shares function 0's link
    add(2, 1, 0, 0x10DE, 0x41);
    build();
    ASSERT_EQ(root_bridge.child_count, 1);
    const bridge_node* port = root_bridge.children[0];
    ASSERT_EQ(port->child_count, 1);
    const bridge_node* middle = port->children[0];
    ASSERT_EQ(middle->child_count, 1);
    const bridge_node* last = middle->children[0];
    EXPECT_EQ(last->secondary, 3);
    EXPECT_EQ(last->parent, middle);
    // Functions 0 and 1 sit on one x4 link at 2.5 GT/s, so it counts once: 4 * 250 = 1000, not
    // 2000.
    EXPECT_EQ(last->needed, 1000);
    EXPECT_EQ(last->available, 1000);
    EXPECT_EQ(last->cards, 2);  // every function of the card's vendor counts
    // 1000 from bus 3 plus 1000 from the other vendor's device on bus 2. That device adds
    // bandwidth but no card.
    EXPECT_EQ(middle->needed, 2000);
    EXPECT_EQ(middle->cards, 2);
    EXPECT_EQ(port->needed, 2000);
    EXPECT_EQ(port->available, 4000);
    EXPECT_EQ(root_bridge.needed, 2000);
}

// Width times the rate per lane: 250, 500 or 1000 for speeds 1 to 3. 0x102 is width 16 at speed 2,
// so 16 * 500 = 8000; speeds 0 and 4 give 0.
TEST_F(BridgeTree, LinkBandwidthByWidthAndSpeed) {
    const struct {
        uint32_t link;
        int bandwidth;
    } cases[] = {{0x41, 1000}, {0x42, 2000}, {0x83, 8000}, {0x11, 250}, {0x84, 0}, {0x80, 0}, {0x102, 8000}};
    for (const auto& c : cases) EXPECT_EQ(link_bandwidth(c.link), c.bandwidth) << std::hex << c.link;
}

TEST_F(BridgeTree, ABridgeSeenTwiceIsAddedOnce) {
    add_bridge(0, 1, 1, 1, 0x1082);
    add_bridge(0, 2, 1, 1, 0x1082);  // claims the same secondary bus
    build();
    EXPECT_EQ(root_bridge.child_count, 1);
}

TEST_F(BridgeTree, TheMakersOtherProductsAreNoCards) {
    pci_device_record* other = add(1, 0, 0, card_vendor_id, 0);
    // Low bits are set on top of the excluded value, and the id must still count as excluded. The
    // last record has an accepted device id under another vendor, so both ids have to match.
    other->device_id = excluded_device_value | 0x005;
    pci_device_record* card = add(1, 1, 0, card_vendor_id, 0);
    card->device_id = 0x3001;
    pci_device_record* foreign = add(1, 2, 0, 0x10DE, 0);
    foreign->device_id = 0x3001;
    EXPECT_FALSE(is_card(*other));
    EXPECT_TRUE(is_card(*card));
    EXPECT_FALSE(is_card(*foreign));
}

}  // namespace
}  // namespace pcicheck
