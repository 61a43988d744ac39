// Per-EB scrambler mode, the channel's one-time scrambler bypass, and the seed words queued before every
// page read and flush-page program.
#pragma once

#include <cstdint>

#include "common/channel.h"

// Scrambler registers, page offsets.
#define SCRAMBLE_REG_PKTZ_CTL 0x424u
#define SCRAMBLE_REG_PKTZ_SEED 0x428u
#define SCRAMBLE_REG_DPKT_CTL 0x434u
#define SCRAMBLE_REG_DPKT_SEED 0x438u
#define SCRAMBLE_CTL_BYPASS 0x4u

// Modes, as kept in bits 1-2 of the LEB-map row's flags.
#define SCRAMBLE_MODE_NONE 0u
#define SCRAMBLE_MODE_FIXED 1u
#define SCRAMBLE_MODE_SEEDED 2u

// Seed word.
#define SCRAMBLE_SEED_COUNT_MAX 0x7FFFu
#define SCRAMBLE_SEED_FIXED 0x8000u
#define SCRAMBLE_SEED_SHIFT 16
#define SCRAMBLE_SEED_FIELD 0x7FFF0000u
#define SCRAMBLE_SEED_HAS_ID 0x80000000u
#define SCRAMBLE_UNIT_UNSCRAMBLED 8u

// stripe_seed_offset: one multiply-add, then the exclusive or of two shifted copies. Media-format
// constants: media written with other values cannot be read back.
#define SCRAMBLE_STRIPE_MULTIPLIER 0x9E3779B1u
#define SCRAMBLE_STRIPE_ADDEND 0x7F4A7C15u
#define SCRAMBLE_STRIPE_LEFT_SHIFT 7
#define SCRAMBLE_STRIPE_RIGHT_SHIFT 13

#define SCRAMBLE_MSG_BYPASS_REFUSED \
    "%s: LEB %u: no scrambling refused, the channel-wide bypass would stop descrambling of its other EBs\n"

uint32_t stripe_seed_offset(uint32_t stripe);

// Stores the header id and sets the mode asked for or the best the channel supports below it: the
// mode set (0, 1 or 2). A wanted mode above 2 keeps the row's mode and answers 0. No scrambling while
// other EBs of the channel are scrambled is refused (logged): the bypass it needs is channel-wide;
// the id is stored all the same (the EB's media header carries it), the row keeps its mode and the
// answer is -16.
int tessela_eb_set_scramble(tessela_channel* channel, uint32_t leb, uint16_t header_id, uint32_t wanted);
// At erase: header id 0 and the best mode of the channel.
void tessela_eb_reset_scramble(tessela_channel* channel, uint32_t leb);
// The mode of an EB's row (SCRAMBLE_MODE_NONE without a row).
uint32_t tessela_eb_scramble_mode(tessela_channel* channel, uint32_t leb);
// Seed words for length bytes at LEB byte offset of the page: to the depacketizer on the read side,
// to the packetizer otherwise. The number of words queued.
uint32_t tessela_emit_scramble_seeds(tessela_channel* channel, uint32_t leb, uint32_t offset, uint32_t length,
                                     uint32_t page, bool read_side);
