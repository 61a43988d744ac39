// Interrupt affinity of a card: the NRV_AFFINITY text (syntax check and the entry for a card), node
// masks, and the default placement that spreads the cards of one node over its processors.
#pragma once

#include <cstdint>

#include <nt/ntddk.h>

#define NRV_MSG_AFFINITY_BAD_DEVICE "NRV_AFFINITY: Invalid device number\n"
#define NRV_MSG_AFFINITY_BAD_NUMBER "NRV_AFFINITY: Invalid group or node number\n"
#define NRV_MSG_AFFINITY_BAD_MASK "NRV_AFFINITY: Invalid mask\n"
#define NRV_MSG_AFFINITY_MASK_TOO_LONG "NRV_AFFINITY: Invalid mask - too long\n"
#define NRV_MSG_AFFINITY_SYNTAX \
    "Invalid NRV_AFFINITY parameter syntax at character %u: \"%s\". Manual affinity settings are disabled!\n"
#define NRV_MSG_AFFINITY_SYNTAX_NO_TEXT \
    "Invalid NRV_AFFINITY parameter syntax at character %u. Manual affinity settings are disabled!\n"
#define NRV_MSG_AFFINITY_FIRMWARE "vrc%d: firmware affinity configuration found - setting to node %u"
#define NRV_MSG_AFFINITY_NONE                                                                             \
    "vrc%d: no affinity configuration found: it is recommended to use nrv-config to tune interrupt " \
    "placement via NRV_AFFINITY for best performance."

#define NRV_AFFINITY_MASK_DIGITS 16u
#define NRV_AFFINITY_MAX_NODES 64u

// The placement chosen for a card; a zero mask means none.
struct nrv_affinity {
    KAFFINITY mask;   // group-relative
    USHORT node;
    USHORT group;
};

// The entry of the text that applies to a card.
struct nrv_affinity_entry {
    bool node;        // "N": a NUMA node; "G" or no letter: a processor group
    ULONG number;
    ULONG64 mask;     // relative to the node or group; all ones when absent
};

// True for a well-formed text (an empty one included); otherwise logs what is wrong and where.
bool nrv_affinity_check(const char* text);
// The first entry naming (domain, bus); false when none does, or when no working copy can be made.
bool nrv_affinity_parse(const char* text, ULONG domain, ULONG bus, nrv_affinity_entry* entry);
// A node-relative mask as the node's group and a group-relative mask of its active processors.
void nrv_affinity_node_mask(USHORT node, ULONG64 node_mask, USHORT* group, KAFFINITY* group_mask);

// The whole choice for one card: the text's entry, else (unless default placement is disabled) one
// processor of the card's node. pdo is asked for the node; board names the card in messages.
void nrv_affinity_choose(const char* text, ULONG domain, ULONG bus, DEVICE_OBJECT* pdo, int board,
                         bool default_disabled, nrv_affinity* out);
// Forgets the rotation of the default placement (driver load).
void nrv_affinity_reset(void);
