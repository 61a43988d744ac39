// The pad and bank decisions of the NAND bring-up: the controller's pad geometry, what the status and
// ID bytes of every pad of every bank say (answering, write-protected, canonical, matching), the bad
// pads, the trimmed pad count and the NAND module configuration.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nand/nand_direct.h"

// Pads per bank the probe record holds; more cannot be probed.
#define NAND_PROBE_PADS NAND_DIRECT_MAX_PADS
#define NAND_PROBE_NO_CANONICAL (-1)
#define NAND_ID_MATCH_BYTES 5u         // leading ID bytes that make two pads the same part
#define NAND_CANONICAL_AGREEING 4u     // other pads that must agree with the canonical one
#define NAND_STATUS_WRITE_PROTECTED_A 0x40u
#define NAND_STATUS_WRITE_PROTECTED_B 0x60u

struct nand_probe_bank {
    uint32_t probed;                    // pad masks: the reset passed
    uint32_t answering;                 // an ID byte other than 0x00 and 0xFF
    uint32_t write_protected;
    uint32_t matching;                  // agrees with the canonical pad
    int32_t canonical;                  // NAND_PROBE_NO_CANONICAL for none
    uint8_t id[NAND_ID_BYTES][NAND_PROBE_PADS];
    uint8_t status[NAND_PROBE_PADS];
};

struct nand_probe_record {
    uint32_t banks_present;
    uint32_t banks_timed_out;
    uint32_t pads_probed;
    uint32_t pads_answering;
    uint32_t pads_write_protected;
    uint32_t pads_matching;
    uint32_t pad_count;
    uint32_t banks_reset;               // banks the probe reset
    uint32_t present_banks;             // highest present bank + 1
    uint32_t probed_pads;               // highest probed pad + 1
    nand_probe_bank bank[TESSELA_MAX_BANKS];
};

// Pad geometry of the controller.
struct nand_pads {
    uint32_t data;
    uint32_t parity;
    uint32_t total;
};

// How the NAND modules are laid out once the pads are known.
struct nand_module_config {
    uint32_t padded_pads;
    uint32_t lane_count;
    uint32_t modules;                   // 0: leave module_present alone
    uint32_t layout_divisor;
    uint32_t pad_group;
    uint32_t pad_group_shift;
};

#define NAND_MSG_PARITY_WIDTH "%s: unsupported pad geometry (parity_width=%d)\n"
#define NAND_MSG_TOO_MANY_PADS "%s: Too many pads for driver %d > %d\n"
#define NAND_MSG_NOT_ALL_BANKS "%s: Not all banks initialized\n"
#define NAND_MSG_NO_BANKS "%s: Failed to successfully initialize any banks\n"
#define NAND_MSG_NO_PADS "%s: Failed to successfully initialize any pads\n"
#define NAND_MSG_WRITE_PROTECTED "%s: Some pads are write protected:\n"
#define NAND_MSG_PAD_WRITE_PROTECTED "%s:   pad %d is write protected\n"
#define NAND_MSG_NO_CANONICAL "%s: could not find canonical value across %d pads\n"
#define NAND_MSG_BAD_PAD "%s: bad pad found: pad %d bank %d byte %d exp: 0x%02x act: 0x%02x\n"
#define NAND_MSG_BAD_PAD_RESET "%s: bad pad found: pad %d bank %d unexpected failure during reset\n"
#define NAND_MSG_BANK_ABSENT "%s: Physical bank %u absent: reset failed.\n"
#define NAND_MSG_TWO_MODULES "%s: Configuring for two modules\n"
#define NAND_MSG_THREE_MODULES "%s: Configuring for three modules\n"
#define NAND_MSG_UNKNOWN_PADS "%s: UNKNOWN PAD CONFIGURATION -- pads = %d\n"
#define NAND_MSG_UNSUPPORTED_FIRMWARE "%s: Unsupported firmware configuration\n"
#define NAND_MSG_MODULES_MISSING "%s: Requested %d nand modules, only %d nand modules installed.\n"

// From the data pads of register 0xD4 and the pads with parity of 0x1204: 0, or -22 for a parity
// width other than 0 or 1 and for more pads than a probe record holds.
int nand_pad_geometry(const char* name, uint32_t data_pads, uint32_t pads_with_parity, nand_pads* out);
// Derives answering, write-protected, canonical and matching pads from the probed pads' bytes.
void nand_probe_analyse(const char* name, nand_probe_record* record);
// Banks, pads and write protection: 0, or -4096; on 0 the canonical pad's ID of bank 0 in id.
int nand_probe_check(const char* name, const nand_probe_record* record, uint8_t id[NAND_ID_BYTES]);
// Marks the failed pads of every present bank in the mask (bit k + total x planes x bank); 0, or -1
// when a pad answered a different part. Pads at or above requested are failed without a message.
int nand_mark_bad_pads(const char* name, const nand_probe_record* record, const uint8_t id[NAND_ID_BYTES],
                       uint32_t total, uint32_t requested, uint32_t planes, uint32_t mask[TESSELA_PAD_MASK_WORDS]);
// The pad count once the top pads failed in every present bank are dropped.
uint32_t nand_trim_pads(const nand_probe_record* record, uint32_t total, uint32_t planes,
                        const uint32_t mask[TESSELA_PAD_MASK_WORDS]);
// Module layout 1 or 2 of the manufacturing data; 0, or -4096 for a pad count or layout without one.
int nand_configure_modules(const char* name, uint32_t total, uint32_t module_layout, nand_module_config* out);
#define NAND_MSG_MODULE_COUNT "%s: Requested module count value (%d) is invalid\n"
// Pads the driver is asked to use: total, or USE_MODULES (-1 none, else 1-3) x 8 / the module layout;
// 0, or -22 for a module count outside 1-3.
int nand_requested_pads(const char* name, uint32_t total, int32_t use_modules, uint32_t module_layout,
                        uint32_t* requested);
// The module configuration for the pads found against those requested: 0, -22 (fewer pads than
// requested) or -4096.
int nand_select_modules(const char* name, uint32_t total, uint32_t requested, int32_t use_modules,
                        uint32_t module_layout, nand_module_config* out);

// Resets each of the first banks and reads the status and ID bytes of the pads that passed the reset,
// then analyses them. Runs with the hardware initialisation flag set, so that the failure records of
// the resets land in the completion queue's init pad failures.
void tessela_probe_banks(tessela_channel* channel, nand_probe_record* record, uint32_t banks, uint32_t pads);
#define NAND_RESET_BUSY_NS 2200000ull
