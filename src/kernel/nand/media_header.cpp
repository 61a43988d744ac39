// Media header codec: record bytes, scrambler keystream, filler, repeated copies with majority and mask
// merging, and the parity-pad rule.
#include "nand/media_header.h"

#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"

namespace {

// Bytes are placed one by one, so the media order does not depend on the host: id 0x1234 is stored
// as 0x34, 0x12.
void record_to_bytes(const eb_mask_header* r, uint8_t* b) {
    b[MAC_HEADER_OFFSET_ID] = static_cast<uint8_t>(r->id);
    b[MAC_HEADER_OFFSET_ID + 1] = static_cast<uint8_t>(r->id >> 8);
    b[MAC_HEADER_OFFSET_MODE] = static_cast<uint8_t>(r->scrambler_mode);
    b[MAC_HEADER_OFFSET_MODE + 1] = static_cast<uint8_t>(r->scrambler_mode >> 8);
    for (uint32_t i = 0; i < 4; i++) {
        b[MAC_HEADER_OFFSET_MASK + i] = static_cast<uint8_t>(r->pad_mask >> (8 * i));
    }
}

void record_from_bytes(const uint8_t* b, eb_mask_header* r) {
    r->id = static_cast<uint16_t>(b[MAC_HEADER_OFFSET_ID] | (b[MAC_HEADER_OFFSET_ID + 1] << 8));
    r->scrambler_mode = static_cast<uint16_t>(b[MAC_HEADER_OFFSET_MODE] | (b[MAC_HEADER_OFFSET_MODE + 1] << 8));
    r->pad_mask = 0;
    for (uint32_t i = 0; i < 4; i++) {
        r->pad_mask |= static_cast<uint32_t>(b[MAC_HEADER_OFFSET_MASK + i]) << (8 * i);
    }
}

// The engines this codec drives: normal layout, 8 data bytes, codeword and position list in bounds.
bool is_mac_engine(const bch_codec* e) {
    return e != nullptr && e->word_mask == 0 && e->data_bits == 8 * MAC_HEADER_BYTES &&
           bch_codec_bytes(e) <= MAC_MAX_CODED_BYTES && e->correctable_bits <= MAC_POSITION_LIST;
}

bool all_zero(const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Both words advance on each call and the sum wraps at 32 bits. From lcg 0 and xorshift 1, the
// words become 0x3C6EF35F and 0x42021, the result is 0x3C731380 and the filler byte is 0x80.
uint32_t mac_filler_step(mac_filler_state* state) {
    state->lcg = state->lcg * MAC_FILLER_LCG_MULTIPLIER + MAC_FILLER_LCG_INCREMENT;
    uint32_t x = state->xorshift;
    x ^= x << MAC_FILLER_XORSHIFT_LEFT1;
    x ^= x >> MAC_FILLER_XORSHIFT_RIGHT;
    x ^= x << MAC_FILLER_XORSHIFT_LEFT2;
    state->xorshift = x;
    return state->lcg + state->xorshift;
}

uint8_t mac_filler_byte(mac_filler_state* state) { return static_cast<uint8_t>(mac_filler_step(state)); }

// Eight steps of the register at a time. The feedback enters at bit 13 or above and moves down at most
// seven places within a byte's steps, so it reaches no output bit of that byte: the byte of keystream is
// the state's low byte, and the state moves on by the feedback of that byte's set bits, each shifted by
// the steps that remain after it (the table, built by the compiler).
static_assert((MAC_SCRAMBLE_FEEDBACK & 0xFF) == 0, "the feedback stays above the byte being stepped out");

namespace {

struct scramble_feedback {
    uint16_t of[256];
};

constexpr scramble_feedback scramble_feedback_build() {
    scramble_feedback table = {};
    for (uint32_t key = 0; key < 256; key++) {
        uint32_t feedback = 0;
        for (uint32_t bit = 0; bit < 8; bit++) {
            if ((key >> bit) & 1) {
                // Bit 7 leaves on the byte's last step, so its feedback is not shifted; bit 0
                // leaves first and is shifted by 7. Key 0xC0 gives 0x3000 ^ 0x6000 = 0x5000.
                feedback ^= MAC_SCRAMBLE_FEEDBACK >> (7 - bit);
            }
        }
        table.of[key] = static_cast<uint16_t>(feedback);
    }
    return table;
}

constexpr scramble_feedback kScrambleFeedback = scramble_feedback_build();

}  // namespace

void mac_scramble(uint8_t* record, uint16_t id) {
    // Bit 15 of the id is dropped, so 0x0001 and 0x8001 share a keystream, and an id whose low 15
    // bits are 0 leaves the record unchanged.
    uint32_t state = id & MAC_SCRAMBLE_STATE_MASK;
    for (uint32_t i = 0; i < MAC_HEADER_BYTES; i++) {
        const uint32_t key = state & 0xFF;
        state = (state >> 8) ^ kScrambleFeedback.of[key];
        // The register also steps through the id's two bytes, but their keystream is not applied,
        // so the id stays readable as the seed. For id 1 the keystream starts 0x01, 0xC0, 0x00,
        // 0x50: byte 2 keeps its value and byte 3 is XORed with 0x50.
        if (i >= MAC_SCRAMBLE_FIRST) {
            record[i] = static_cast<uint8_t>(record[i] ^ key);
        }
    }
}

const bch_code_params* mac_engine_params(uint32_t data_pads) {
    if (data_pads <= MAC24_MAX_DATA_PADS) {
        return &bch_params_mac24;
    }
    if (data_pads <= MAC32_MAX_DATA_PADS) {
        return &bch_params_mac32;
    }
    return nullptr;
}

bch_codec* mac_engine_create(const char* name, uint32_t data_pads) {
    // The stage lists are static so that they outlive this call, and each ends with a null.
    // Decoding starts with the invert stage that encoding ends with.
    static const bch_stage* const encode[] = {&bch_stage_encode, &bch_stage_invert, nullptr};
    static const bch_stage* const decode[] = {&bch_stage_invert, &bch_stage_syndromes, &bch_stage_berlekamp,
                                              &bch_stage_chien, nullptr};
    const bch_code_params* params = mac_engine_params(data_pads);
    if (params == nullptr) {
        knrv_print(MAC_MSG_NO_SCHEME, KNRV_LEVEL_ERROR, name);
        return nullptr;
    }
    bch_codec* engine = bch_codec_create(params, encode, decode, false);
    if (engine == nullptr) {
        knrv_print(MAC_MSG_ENGINE_FAILED, KNRV_LEVEL_ERROR, name);
    }
    return engine;
}

int mac_encode(bch_codec* engine, const eb_mask_header* record, uint8_t* unit, uint32_t repeat,
               uint32_t unit_length, mac_filler_state* filler, bool scramble) {
    if (!is_mac_engine(engine)) {
        return -KNRV_EINVAL;
    }
    const uint32_t coded = bch_codec_bytes(engine);
    // The product is taken in 64 bits so that a large repeat cannot wrap and pass the check.
    if (static_cast<uint64_t>(coded) * repeat > unit_length) {
        return -KNRV_EINVAL;
    }
    uint8_t c[MAC_MAX_CODED_BYTES] = {};
    record_to_bytes(record, c);
    // Scrambling comes before encoding, so the code protects the scrambled bytes; decoding has to
    // correct first and descramble after.
    if (scramble) {
        mac_scramble(c, record->id);
    }
    bch_codec_encode(engine, c, c);
    uint32_t at = 0;
    // Copies are interleaved: copy r of byte k lands at k * repeat + r, so with 24 copies, copy 3
    // of byte 2 is at 51. The decoder reads with data_pads as the stride, so it must equal the
    // repeat used here.
    for (uint32_t k = 0; k < coded; k++) {
        for (uint32_t r = 0; r < repeat; r++) {
            unit[at++] = c[k];
        }
    }
    while (at < unit_length) {
        unit[at++] = mac_filler_byte(filler);
    }
    return 0;
}

int mac_decode(bch_codec* engine, const uint8_t* unit, uint32_t unit_length, eb_mask_header* record,
               uint32_t data_pads, uint32_t min_good_pads, bool skip_correction, bool descramble,
               uint32_t* or_mask, uint32_t* and_mask) {
    // The masks are merged into what the caller passes, so the OR mask has to start at 0 and the
    // AND mask with all its bits set.
    if (!is_mac_engine(engine) || (or_mask == nullptr) != (and_mask == nullptr)) {
        return -KNRV_EINVAL;
    }
    const uint32_t coded = bch_codec_bytes(engine);
    if (data_pads == 0 || static_cast<uint64_t>(coded) * data_pads > unit_length) {
        return -KNRV_EINVAL;
    }
    const bool masks = or_mask != nullptr;
    int result = -KNRV_EINVAL;
    uint32_t blank = 0;
    for (uint32_t i = 0; i < data_pads; i++) {
        uint8_t c[MAC_MAX_CODED_BYTES];
        for (uint32_t k = 0; k < coded; k++) {
            c[k] = unit[i + k * data_pads];
        }
        // An all-zero copy holds no header and counts neither as good nor as erased.
        if (all_zero(c, coded)) {
            continue;
        }
        if (!skip_correction) {
            uint16_t positions[MAC_POSITION_LIST];
            for (uint32_t k = 0; k < MAC_POSITION_LIST; k++) {
                positions[k] = BCH_POSITION_NONE;
            }
            const int found = bch_codec_decode(engine, c, positions);
            // An uncorrectable copy is passed over, and the remaining pads can still supply the
            // header.
            if (found < 0) {
                continue;
            }
            for (int k = 0; k < found; k++) {
                const uint32_t p = positions[k];
                // Position 19 flips bit 3 of byte 2. Positions beyond the codeword are ignored,
                // which keeps the write inside c.
                if (p < 8 * coded) {
                    c[p / 8] = static_cast<uint8_t>(c[p / 8] ^ (1u << (p % 8)));
                }
            }
        }
        if (all_zero(c, MAC_HEADER_BYTES)) {
            continue;
        }
        if (descramble) {
            // The seed comes from the corrected id; a wrong bit in it would spoil bytes 2 to 7.
            mac_scramble(c, static_cast<uint16_t>(c[0] | (c[1] << 8)));
        }
        record_from_bytes(c, record);
        // An erased copy still overwrites record, so with masks the record ends as the last copy
        // read, erased or not.
        if (record->id == MAC_HEADER_ERASED_ID) {
            blank++;
            continue;
        }
        if (!masks) {
            return 0;
        }
        const uint32_t m = record->pad_mask & MAC_HEADER_MASK_BITS;
        *or_mask |= m;
        *and_mask &= m;
        result = 0;
    }
    // With a minimum of 0 good pads a unit with no readable copy would pass as erased: one blank copy
    // is needed at least.
    if (blank > 0 && blank >= min_good_pads) {
        // With masks, enough blank copies outweigh good ones, and the masks may already hold
        // merged bits. Without masks a good copy would have returned earlier, so 0 here comes with
        // a record whose id is 0xFFFF, which the caller must check.
        return masks ? -KNRV_ENOENT : 0;
    }
    return result;
}

int choose_parity_pad(uint32_t parity_pads, uint32_t total_pads, uint32_t good_pad_mask, uint16_t header_id) {
    if (parity_pads == 0) {
        return -1;
    }
    if (total_pads == MAC_PARITY_FIXED_TOTAL_PADS && (good_pad_mask & (1u << MAC_PARITY_FIXED_PAD)) != 0) {
        return MAC_PARITY_FIXED_PAD;
    }
    const uint32_t c = static_cast<uint32_t>(__builtin_popcount(good_pad_mask));
    if (c == 0) {
        return -1;
    }
    // k runs from 1 to the number of good pads and counts them from pad 0 up, so a rising id moves
    // the parity down. With pads 0, 1 and 3 good, id 3 gives k = 3 and pad 3, id 4 gives pad 1,
    // and id 5 gives pad 0.
    uint32_t k = c - (header_id % c);
    for (int bit = 0; bit < 32; bit++) {
        if ((good_pad_mask >> bit) & 1u) {
            if (--k == 0) {
                return bit;
            }
        }
    }
    return -1;
}
