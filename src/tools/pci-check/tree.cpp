// The bridge tree by secondary and subordinate bus, and what it measures: the bandwidth the functions
// below each bridge can use, and the cards below it.
#include <stdlib.h>
#include <string.h>

#include "pci_check.h"

namespace pcicheck {

// Builds a tree of bridges from the table's records and computes totals over it.
// pci_build_bridge_tree hangs bridges under the node that leads to their primary bus;
// bridge_sum_needed and bridge_count_cards then work from the leaves up and store a total in each
// node. Nodes below root_bridge are heap blocks held by their parent until bridge_tree_free
// releases them.
bridge_node root_bridge;

namespace {

// Both ends count: a bridge with buses 3 to 7 holds 3 as well as 7.
bool holds(const bridge_node* node, uint8_t bus) { return bus >= node->secondary && bus <= node->subordinate; }

bridge_node* first_child_holding(const bridge_node* node, uint8_t bus) {
    for (int i = 0; i < node->child_count; ++i) {
        if (holds(node->children[i], bus)) return node->children[i];
    }
    return nullptr;
}

bool has_child_for(const bridge_node* node, uint8_t secondary) {
    for (int i = 0; i < node->child_count; ++i) {
        if (node->children[i]->secondary == secondary) return true;
    }
    return false;
}

// The functions on the node's secondary bus, in location order.
template <typename Visit>
void for_each_on_bus(const bridge_node* node, Visit visit) {
    for (const pci_device_record* r = next_in_location_order(0); r; r = next_in_location_order(location_key(*r))) {
        if (r->segment == node->segment && r->bus == node->secondary) visit(*r);
    }
}

}  // namespace

bridge_node* bridge_node_add(bridge_node* parent, const pci_device_record& record) {
    // Null, here or after a failed allocation, leaves the parent unchanged.
    if (parent->child_count >= (int)bridge_children_max) return nullptr;
    auto* node = static_cast<bridge_node*>(calloc(1, sizeof(bridge_node)));
    if (!node) return nullptr;
    node->parent = parent;
    node->segment = record.segment;
    node->bus = record.bus;
    node->device = record.device;
    node->function = function_of(record);
    node->secondary = cfg8(record, cfg_secondary_bus);
    node->subordinate = cfg8(record, cfg_subordinate_bus);
    const uint16_t pcie = pcie_capability(record);
    // This is the link as it currently runs, while bridge_sum_needed reads the maximum from link
    // capabilities. A bridge without the capability gets 0.
    node->available = pcie ? link_bandwidth(cfg16(record, (uint16_t)(pcie + reg_link_status))) : 0;
    parent->children[parent->child_count++] = node;
    return node;
}

bridge_node* bridge_find_deepest(uint8_t bus, bridge_node* node) {
    // For bus 2, a node covering 1 to 5 with a child covering 2 to 4 yields the child. If no child
    // holds the bus, the last node reached is the answer.
    while (node->child_count > 0 && node->secondary != bus) {
        bridge_node* next = first_child_holding(node, bus);
        if (!next) break;
        node = next;
    }
    return node;
}

void pci_build_bridge_tree() {
    for (const pci_device_record* r = next_in_location_order(0); r; r = next_in_location_order(location_key(*r))) {
        if (!is_bridge(*r)) continue;
        const uint8_t primary = cfg8(*r, cfg_primary_bus);
        // A bridge can only attach to nodes already added, so upstream bridges must come first in
        // location order. The root stays the parent when no child of it covers the primary bus.
        bridge_node* parent = &root_bridge;
        if (root_bridge.child_count > 0 && primary != root_bridge.secondary) {
            bridge_node* holder = first_child_holding(&root_bridge, primary);
            if (holder) parent = bridge_find_deepest(primary, holder);
        }
        if (!has_child_for(parent, cfg8(*r, cfg_secondary_bus))) bridge_node_add(parent, *r);
    }
}

int32_t bridge_sum_needed(bridge_node* node) {
    int32_t needed = 0;
    for (int i = 0; i < node->child_count; ++i) needed += bridge_sum_needed(node->children[i]);
    // Functions of one device share its link: function 0 stands for them.
    for_each_on_bus(node, [&](const pci_device_record& r) {
        // Bridges add nothing themselves, since what lies below them came in through the children.
        if (is_bridge(r) || function_of(r) != 0) return;
        const uint16_t pcie = pcie_capability(r);
        if (pcie) needed += link_bandwidth(cfg32(r, (uint16_t)(pcie + reg_link_capabilities)));
    });
    node->needed = needed;
    return needed;
}

int32_t bridge_count_cards(bridge_node* node) {
    int32_t cards = 0;
    for (int i = 0; i < node->child_count; ++i) cards += bridge_count_cards(node->children[i]);
    for_each_on_bus(node, [&](const pci_device_record& r) {
        if (r.vendor_id == card_vendor_id) ++cards;
    });
    node->cards = cards;
    return cards;
}

void bridge_tree_free(bridge_node* node) {
    for (int i = 0; i < node->child_count; ++i) {
        // The children's own subtrees go first, while their pointers are still readable. The node
        // passed in is not freed, which lets the static root_bridge be passed.
        bridge_tree_free(node->children[i]);
        free(node->children[i]);
        node->children[i] = nullptr;
    }
    node->child_count = 0;
}

}  // namespace pcicheck
