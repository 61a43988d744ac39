// Interrupt affinity: the NRV_AFFINITY syntax check, the entry for a card, node masks and the default
// placement that gives consecutive cards of a node consecutive processors.
#include "nrv-port/windows/ntdrv/affinity.h"

#include <cstring>

#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"

// Turns the NRV_AFFINITY text, or failing that the card's NUMA node, into a processor group and
// mask. nrv_affinity_choose drives it: the text must pass nrv_affinity_check before
// nrv_affinity_parse looks for the card's entry, since the parser tests no syntax itself. Without
// an entry the default placement takes the node's next processor, remembered in aff_rotation,
// which all cards share and nrv_affinity_reset puts back to its start.
enum affinity_state {
    AFF_DEVICE_START,  // first digit of the domain or the bus
    AFF_DEVICE,        // in the domain or the bus
    AFF_NUMBER_START,  // letters or the first digit of the group or node number
    AFF_NUMBER,        // in the group or node number
    AFF_MASK_START,    // "0x" or the first hexadecimal digit
    AFF_MASK_PREFIXED, // after "0x"
    AFF_MASK,          // in the mask
};

static bool aff_digit(char c) { return c >= '0' && c <= '9'; }
static bool aff_hex(char c) { return aff_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
static bool aff_letter(char c) { return c == 'G' || c == 'g' || c == 'N' || c == 'n'; }

static const char* aff_state_message(affinity_state state) {
    switch (state) {
    case AFF_DEVICE_START:
    case AFF_DEVICE:
        return NRV_MSG_AFFINITY_BAD_DEVICE;
    case AFF_NUMBER_START:
    case AFF_NUMBER:
        return NRV_MSG_AFFINITY_BAD_NUMBER;
    default:
        return NRV_MSG_AFFINITY_BAD_MASK;
    }
}

// position counts from 0, the message from 1. For "3,Q" the bad character is at 2, so the log says
// character 3 and quotes "3,Q". When the text ends too early, position equals length and the whole
// text is quoted.
static void aff_report(const char* text, SIZE_T length, SIZE_T position, const char* what) {
    knrv_print(what, KNRV_LEVEL_ERROR);
    // Quote the text up to and including the offending character.
    const SIZE_T shown = position < length ? position + 1 : length;
    char* copy = static_cast<char*>(knrv_malloc(shown + 1, KNRV_TAG_SMALL));
    if (!copy) {
        knrv_print(NRV_MSG_AFFINITY_SYNTAX_NO_TEXT, KNRV_LEVEL_ERROR, (ULONG)(position + 1));
        return;
    }
    memcpy(copy, text, shown);
    copy[shown] = '\0';
    knrv_print(NRV_MSG_AFFINITY_SYNTAX, KNRV_LEVEL_ERROR, (ULONG)(position + 1), copy);
    knrv_free(copy);
}

// Walks the text one character at a time and stops at the first that does not fit its state.
// "0:3,N1,0xF" reads as domain 0, bus 3, node 1, mask F and ends in AFF_MASK.
bool nrv_affinity_check(const char* text) {
    const SIZE_T length = strlen(text);
    if (length == 0) return true;
    affinity_state state = AFF_DEVICE_START;
    bool colon = false;
    unsigned digits = 0;
    for (SIZE_T i = 0; i < length; ++i) {
        const char c = text[i];
        const char* bad = nullptr;
        switch (state) {
        case AFF_DEVICE_START:
            if (aff_digit(c)) {
                state = AFF_DEVICE;
            } else {
                bad = NRV_MSG_AFFINITY_BAD_DEVICE;
            }
            break;
        case AFF_DEVICE:
            if (aff_digit(c)) break;
            if (c == ':' && !colon) {
                colon = true;
                state = AFF_DEVICE_START;
            } else if (c == ',') {
                state = AFF_NUMBER_START;
            } else {
                bad = NRV_MSG_AFFINITY_BAD_DEVICE;
            }
            break;
        case AFF_NUMBER_START:
            if (aff_letter(c)) break;
            if (aff_digit(c)) {
                state = AFF_NUMBER;
            } else {
                bad = NRV_MSG_AFFINITY_BAD_NUMBER;
            }
            break;
        case AFF_NUMBER:
            if (aff_digit(c)) break;
            if (c == ',') {
                state = AFF_MASK_START;
            } else if (c == ';') {
                state = AFF_DEVICE_START;
                colon = false;
            } else {
                bad = NRV_MSG_AFFINITY_BAD_NUMBER;
            }
            break;
        case AFF_MASK_START:
            // Reading text[i + 1] stays inside the string, since at worst it is the terminator.
            // The x is skipped here, so the prefix does not count towards the digit limit.
            if (c == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
                ++i;
                state = AFF_MASK_PREFIXED;
            } else if (aff_hex(c)) {
                state = AFF_MASK;
                digits = 1;
            } else {
                bad = NRV_MSG_AFFINITY_BAD_MASK;
            }
            break;
        case AFF_MASK_PREFIXED:
            if (aff_hex(c)) {
                state = AFF_MASK;
                digits = 1;
            } else {
                bad = NRV_MSG_AFFINITY_BAD_MASK;
            }
            break;
        case AFF_MASK:
            if (aff_hex(c)) {
                // Sixteen digits fill the 64-bit mask; leading zeros count too, so a seventeenth
                // digit is refused whatever its value.
                if (++digits > NRV_AFFINITY_MASK_DIGITS) bad = NRV_MSG_AFFINITY_MASK_TOO_LONG;
            } else if (c == ';') {
                state = AFF_DEVICE_START;
                colon = false;
            } else {
                bad = NRV_MSG_AFFINITY_BAD_MASK;
            }
            break;
        }
        if (bad) {
            aff_report(text, length, i, bad);
            return false;
        }
    }
    // Only a number or a mask may end the text. A trailing semicolon, as in "3,1;", leaves
    // AFF_DEVICE_START and is reported as a bad device.
    if (state == AFF_NUMBER || state == AFF_MASK) return true;
    aff_report(text, length, length, aff_state_message(state));
    return false;
}

// One entry of a checked text: [domain ":"] bus "," letters number ["," ["0x"] mask].
static void aff_parse_entry(char* entry, ULONG* domain, ULONG* bus, nrv_affinity_entry* out) {
    const char* p = entry;
    ULONG first = knrv_strtoul(p, &p, 10);
    *domain = 0;
    *bus = first;
    if (*p == ':') {
        *domain = first;
        *bus = knrv_strtoul(p + 1, &p, 10);
    }
    if (*p == ',') ++p;
    out->node = false;
    // Of several letters the last one decides, so "GN1" names node 1.
    while (aff_letter(*p)) {
        out->node = *p == 'N' || *p == 'n';
        ++p;
    }
    out->number = knrv_strtoul(p, &p, 10);
    out->mask = ~0ull;
    if (*p == ',') out->mask = knrv_strtoull(p + 1, nullptr, 16);
}

// Tokenizes a private copy so that the caller's text stays whole. Later entries for the same card
// are ignored, and *entry is written only on a match.
bool nrv_affinity_parse(const char* text, ULONG domain, ULONG bus, nrv_affinity_entry* entry) {
    const SIZE_T length = strlen(text);
    char* copy = static_cast<char*>(knrv_malloc(length + 1, KNRV_TAG_SMALL));
    if (!copy) return false;
    memcpy(copy, text, length + 1);
    bool found = false;
    char* saved = nullptr;
    for (char* token = param_next_token(copy, ";", &saved); token && !found;
         token = param_next_token(nullptr, ";", &saved)) {
        ULONG entry_domain, entry_bus;
        nrv_affinity_entry candidate;
        aff_parse_entry(token, &entry_domain, &entry_bus, &candidate);
        if (entry_domain == domain && entry_bus == bus) {
            *entry = candidate;
            found = true;
        }
    }
    knrv_free(copy);
    return found;
}

// The node's active processors; without the routine every node is taken as all of group 0.
static void aff_node_active(USHORT node, GROUP_AFFINITY* affinity) {
    // Group 0 with an empty mask is what callers see if the query fills nothing in; the fallback
    // below relies on the zeroed group.
    memset(affinity, 0, sizeof(*affinity));
    PKE_QUERY_NODE_ACTIVE_AFFINITY query = knrv_globals.routines.ke_query_node_active_affinity;
    if (query) {
        USHORT count = 0;
        query(node, affinity, &count);
    } else {
        affinity->Mask = KeQueryGroupAffinity(0);
    }
}

void nrv_affinity_node_mask(USHORT node, ULONG64 node_mask, USHORT* group, KAFFINITY* group_mask) {
    GROUP_AFFINITY active;
    aff_node_active(node, &active);
    *group = active.Group;
    // Counting the trailing zeros of 0 is undefined, so a node without active processors must
    // leave here.
    if (active.Mask == 0) {
        *group_mask = 0;
        return;
    }
    // Bit 0 of node_mask stands for the node's lowest active processor. With active processors
    // 0xF0 and node_mask 0x3, first is 4 and the result 0x30; all ones gives the whole node, 0xF0.
    const unsigned first = (unsigned)__builtin_ctzll(active.Mask);
    *group_mask = (KAFFINITY)(node_mask << first) & active.Mask;
}

// Driver-wide: the last processor bit handed out per node (-1 before the first).
static int aff_rotation[NRV_AFFINITY_MAX_NODES];
// Until this is set the array holds zeros, which would read as processor 0 already handed out.
static bool aff_rotation_ready;

void nrv_affinity_reset(void) {
    for (int& bit : aff_rotation) bit = -1;
    aff_rotation_ready = true;
}

void nrv_affinity_choose(const char* text, ULONG domain, ULONG bus, DEVICE_OBJECT* pdo, int board,
                         bool default_disabled, nrv_affinity* out) {
    memset(out, 0, sizeof(*out));
    nrv_affinity_entry entry;
    // Empty or malformed text, or text without an entry for this card, falls through to the
    // default placement. An entry that is found settles the matter, even if its mask comes out
    // zero.
    if (text[0] != '\0' && nrv_affinity_check(text) && nrv_affinity_parse(text, domain, bus, &entry)) {
        if (entry.node) {
            out->node = (USHORT)entry.number;
            nrv_affinity_node_mask(out->node, entry.mask, &out->group, &out->mask);
        } else {
            out->group = (USHORT)entry.number;
            out->mask = (KAFFINITY)entry.mask & KeQueryGroupAffinity(out->group);
        }
        return;
    }
    if (default_disabled) return;

    USHORT node = 0;
    PIO_GET_DEVICE_NUMA_NODE get_node = knrv_globals.routines.io_get_device_numa_node;
    if (get_node && pdo && NT_SUCCESS(get_node(pdo, &node))) {
        knrv_print(NRV_MSG_AFFINITY_FIRMWARE, KNRV_LEVEL_INFO, board, (ULONG)node);
    } else {
        node = 0;
        knrv_print(NRV_MSG_AFFINITY_NONE, KNRV_LEVEL_WARNING, board);
    }
    GROUP_AFFINITY active;
    aff_node_active(node, &active);
    out->node = node;
    out->group = active.Group;
    // The loop below ends only at a set bit, so an empty mask must return first.
    if (active.Mask == 0) return;
    if (!aff_rotation_ready) nrv_affinity_reset();
    int& bit = aff_rotation[node % NRV_AFFINITY_MAX_NODES];
    // Starts after the last processor handed out and wraps at 64. With active processors 0xF0 the
    // first card moves from -1 up to bit 4, the next three get 5, 6 and 7, and the fifth gets 4
    // again.
    do {
        bit = (bit + 1) % 64;
    } while (((active.Mask >> bit) & 1) == 0);
    out->mask = (KAFFINITY)1 << bit;
}
