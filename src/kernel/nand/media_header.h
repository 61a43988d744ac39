// Media header codec: the 8-byte header at the start of every EB, coded with the MAC ECC engine,
// repeated once per data pad, scrambled and followed by filler; and the parity-pad rule of a bank.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nand/bch.h"

// The header record. On media: u16 id at bytes 0-1, u16 at 2-3, u32 at 4-7, little-endian.
struct eb_mask_header {
    uint16_t id;                 // never 0 nor 0xFFFF when drawn; 0xFFFF reads as erased
    uint16_t scrambler_mode;     // the EB's data-scrambler mode plus 1
    uint32_t pad_mask;           // bank 0's good-pad mask, bits 0-29
};
static_assert(sizeof(eb_mask_header) == 8);
static_assert(offsetof(eb_mask_header, id) == 0);
static_assert(offsetof(eb_mask_header, scrambler_mode) == 2);
static_assert(offsetof(eb_mask_header, pad_mask) == 4);

#define MAC_HEADER_BYTES 8u
#define MAC_HEADER_OFFSET_ID 0u
#define MAC_HEADER_OFFSET_MODE 2u
#define MAC_HEADER_OFFSET_MASK 4u
#define MAC_SCRAMBLE_FIRST 2u        // bytes 2-7 are scrambled; the id seeds the keystream
#define MAC_HEADER_ERASED_ID 0xFFFFu
#define MAC_HEADER_MASK_BITS 0x3FFFFFFFu
#define MAC_MAX_CODED_BYTES 37u      // the larger of the two engines' codewords
#define MAC_POSITION_LIST 27u        // the larger of the two engines' t
#define MAC24_MAX_DATA_PADS 24u
#define MAC32_MAX_DATA_PADS 32u
#define MAC_PARITY_FIXED_TOTAL_PADS 25u  // with 24 + 1 pads the parity stays on the last pad while it is good
#define MAC_PARITY_FIXED_PAD 24u

// On-flash format constants, fixed once: changing any of them makes existing headers unreadable.
// Scrambler: 15-bit Galois LFSR shifting right, feedback x^15 + x^14 + 1 (maximal length).
#define MAC_SCRAMBLE_STATE_MASK 0x7FFFu
#define MAC_SCRAMBLE_FEEDBACK 0x6000u
#define MAC_SCRAMBLE_STEPS 64u
// Filler and header-id generator: 32-bit LCG (the Numerical Recipes pair) plus xorshift 13/17/5.
#define MAC_FILLER_LCG_MULTIPLIER 1664525u
#define MAC_FILLER_LCG_INCREMENT 1013904223u
#define MAC_FILLER_XORSHIFT_LEFT1 13u
#define MAC_FILLER_XORSHIFT_RIGHT 17u
#define MAC_FILLER_XORSHIFT_LEFT2 5u

// Messages of the engine's creation for media management's LEB map.
#define MAC_MSG_NO_SCHEME "%s: no MAC ECC scheme.\n"
#define MAC_MSG_ENGINE_FAILED "%s: cannot initialize MAC ECC engine.\n"

// The caller's two state words; a xorshift word of 0 stays 0, so the caller seeds it non-zero.
struct mac_filler_state {
    uint32_t lcg;
    uint32_t xorshift;
};

// One step of both words; the sum of the new words. Media management draws header ids with it.
uint32_t mac_filler_step(mac_filler_state* state);
// The next filler byte: the low byte of one step.
uint8_t mac_filler_byte(mac_filler_state* state);

// XORs bytes 2-7 of an 8-byte record with the keystream of id; applying it twice restores the record.
void mac_scramble(uint8_t* record, uint16_t id);

// The engine's block for a channel's data pads: mac24 up to 24, mac32 for 25 to 32, none above.
const bch_code_params* mac_engine_params(uint32_t data_pads);
// Creates the engine for data_pads, logging MAC_MSG_NO_SCHEME or MAC_MSG_ENGINE_FAILED with name
// on failure.
bch_codec* mac_engine_create(const char* name, uint32_t data_pads);

// Writes the encoded header unit: each coded byte repeat times, then filler up to unit_length.
// 0, or -22 (nothing written) when the unit cannot hold repeat copies or the engine is not a MAC engine.
int mac_encode(bch_codec* engine, const eb_mask_header* record, uint8_t* unit, uint32_t repeat,
               uint32_t unit_length, mac_filler_state* filler, bool scramble);

// Reads the copies of a unit of unit_length bytes interleaved over data_pads pads. Without masks the
// first good copy wins (0); with masks (both or none) the pad masks of all good copies are merged.
// -2 when at least min_good_pads copies (and at least one) hold an erased header and masks were given;
// -22 when no copy yields a header, or the unit is too short for data_pads copies.
int mac_decode(bch_codec* engine, const uint8_t* unit, uint32_t unit_length, eb_mask_header* record,
               uint32_t data_pads, uint32_t min_good_pads, bool skip_correction, bool descramble,
               uint32_t* or_mask, uint32_t* and_mask);

// The parity pad of a bank, rotating over the good pads with the header id (pad 24 of 25 stays while
// good); -1 without parity pads or good pads.
int choose_parity_pad(uint32_t parity_pads, uint32_t total_pads, uint32_t good_pad_mask, uint16_t header_id);
