// Per-EB scrambler mode, the one-time scrambler bypass and the seed words of page operations.
#include "nand/scrambler.h"

#include "nand/hcq.h"
#include "nand/lebmap_row.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"

namespace {

// Chooses how each EB's data is scrambled and builds the seed words for the packetizer and
// depacketizer. The mode lives in two flag bits of the EB's map row: setting or resetting an EB
// stores it with the header id, and the seed emitter reads both back, so the row has to be in
// place before its pages are seeded. Seeds depend on header id, mode, page and offset, so a read
// has to see the values the program used. Leaving an EB unscrambled may need a channel-wide
// bypass, which is refused while another EB is scrambled.
constexpr uint8_t kModeBits = LEBMAP_ROW_SCRAMBLE_FIXED | LEBMAP_ROW_SCRAMBLE_SEEDED;

uint32_t mode_of(const lebmap_row* row) {
    // Seeded is tested first, so a row with both bits set counts as seeded.
    if (row->flags & LEBMAP_ROW_SCRAMBLE_SEEDED) return SCRAMBLE_MODE_SEEDED;
    if (row->flags & LEBMAP_ROW_SCRAMBLE_FIXED) return SCRAMBLE_MODE_FIXED;
    return SCRAMBLE_MODE_NONE;
}

void set_mode(lebmap_row* row, uint32_t mode) {
    // Both mode bits are cleared before one is set, so at most one remains; the row's other flags
    // are kept.
    row->flags = (uint8_t)(row->flags & ~kModeBits);
    if (mode == SCRAMBLE_MODE_FIXED) row->flags |= LEBMAP_ROW_SCRAMBLE_FIXED;
    if (mode == SCRAMBLE_MODE_SEEDED) row->flags |= LEBMAP_ROW_SCRAMBLE_SEEDED;
}

// Some EB of the channel other than leb is scrambled.
bool others_scrambled(tessela_channel* channel, uint32_t leb) {
    const nrv_lebmap* map = channel->lebmap;
    if (!map) return false;
    for (uint32_t eb = 0; eb < map->eb_count; ++eb) {
        // The EB itself is left out because its own mode is about to be cleared and must not block
        // the change.
        if (eb != leb && (map->rows[eb].flags & kModeBits)) return true;
    }
    return false;
}

void set_bypass_bit(tessela_channel* channel, uint32_t offset) {
    const bar_window* window = channel->window;
    // The register is read first so that its other bits are written back unchanged.
    const uint32_t value = bar_read32(bar_reg(window, offset), window);
    knrv_reg_write32(window->window_page + offset, value | SCRAMBLE_CTL_BYPASS);
}

// The bypass is channel-wide on the card: once written, every EB's data pass unscrambled.
int set_unscrambled(tessela_channel* channel, uint32_t leb, lebmap_row* row) {
    // The check and the two register writes run only while the flag is clear. A refusal comes
    // before any write, so registers and row mode stay as they were.
    if (!channel->scramble_bypass_written) {
        if (others_scrambled(channel, leb)) {
            knrv_print(SCRAMBLE_MSG_BYPASS_REFUSED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), leb);
            return -KNRV_EBUSY;
        }
        set_bypass_bit(channel, SCRAMBLE_REG_PKTZ_CTL);
        set_bypass_bit(channel, SCRAMBLE_REG_DPKT_CTL);
        channel->scramble_bypass_written = 1;
    }
    set_mode(row, SCRAMBLE_MODE_NONE);
    return 0;
}

// Falls back downwards only: seeded wanted with just the fixed scrambler present gives fixed, but
// fixed wanted with just the seeded one gives none.
uint32_t best_mode(const tessela_channel* channel, uint32_t wanted) {
    if (wanted >= SCRAMBLE_MODE_SEEDED && channel->scramble_seeded) return SCRAMBLE_MODE_SEEDED;
    if (wanted >= SCRAMBLE_MODE_FIXED && channel->scramble_fixed) return SCRAMBLE_MODE_FIXED;
    return SCRAMBLE_MODE_NONE;
}

}  // namespace

uint32_t stripe_seed_offset(uint32_t stripe) {
    // The arithmetic wraps modulo 2^32. Stripe 0 gives x = 0x7F4A7C15, shifted copies 0xA53E0A80
    // and 0x0003FA53, and the result 0xA53DF0D3. The seed word keeps only the low 15 bits of the
    // sum this goes into.
    const uint32_t x = stripe * SCRAMBLE_STRIPE_MULTIPLIER + SCRAMBLE_STRIPE_ADDEND;
    return (x << SCRAMBLE_STRIPE_LEFT_SHIFT) ^ (x >> SCRAMBLE_STRIPE_RIGHT_SHIFT);
}

int tessela_eb_set_scramble(tessela_channel* channel, uint32_t leb, uint16_t header_id, uint32_t wanted) {
    lebmap_row* row = lebmap_get_row(channel, leb);
    if (!row) return -KNRV_EINVAL;
    if (wanted > SCRAMBLE_MODE_SEEDED) {
        row->header_id = (int16_t)header_id;
        return 0;
    }
    // The id goes in whatever the mode: pages are seeded with it and the media header records it.
    row->header_id = (int16_t)header_id;
    const uint32_t mode = best_mode(channel, wanted);
    if (mode == SCRAMBLE_MODE_NONE) {
        const int rc = set_unscrambled(channel, leb, row);
        if (rc < 0) return rc;
    } else {
        set_mode(row, mode);
    }
    return (int)mode;
}

void tessela_eb_reset_scramble(tessela_channel* channel, uint32_t leb) {
    lebmap_row* row = lebmap_get_row(channel, leb);
    if (!row) return;
    row->header_id = 0;
    const uint32_t mode = best_mode(channel, SCRAMBLE_MODE_SEEDED);
    if (mode == SCRAMBLE_MODE_NONE) {
        // Refused only while other EBs are scrambled, which a channel without a scrambler never has.
        set_unscrambled(channel, leb, row);
    } else {
        set_mode(row, mode);
    }
}

uint32_t tessela_eb_scramble_mode(tessela_channel* channel, uint32_t leb) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    return row ? mode_of(row) : SCRAMBLE_MODE_NONE;
}

uint32_t tessela_emit_scramble_seeds(tessela_channel* channel, uint32_t leb, uint32_t offset, uint32_t length,
                                     uint32_t page, bool read_side) {
    if (nrv_param_bypass_ecc) return 0;
    const lebmap_row* row = lebmap_get_row(channel, leb);
    const uint32_t header_id = row ? (uint16_t)row->header_id : 0u;
    const uint32_t mode = row ? mode_of(row) : SCRAMBLE_MODE_NONE;
    const uint32_t chunk = channel->geometry.chunk_size;
    const bool has_scrambler = (channel->scramble_fixed || channel->scramble_seeded) && chunk;
    // h is the number of bytes one count unit covers, m the number of bytes after which the seed
    // goes up by one.
    uint32_t h = SCRAMBLE_UNIT_UNSCRAMBLED, m = SCRAMBLE_UNIT_UNSCRAMBLED, g = 0, f = 0;
    if (has_scrambler) {
        h = chunk;
        if (mode == SCRAMBLE_MODE_SEEDED) {
            m = chunk;
            // Pages of one stripe share an offset: with 4 banks, pages 0-3 are stripe 0 and 4-7
            // stripe 1. A bank count of 0 is taken as 1 to avoid dividing by zero.
            const uint32_t banks = channel->geometry.banks ? channel->geometry.banks : 1u;
            g = stripe_seed_offset(page / banks);
        } else if (mode == SCRAMBLE_MODE_FIXED) {
            m = chunk;
            if (channel->scramble_seeded) f = SCRAMBLE_SEED_FIXED;
        } else {
            f = SCRAMBLE_SEED_FIXED;
        }
    }
    const uint32_t seed_reg = read_side ? SCRAMBLE_REG_DPKT_SEED : SCRAMBLE_REG_PKTZ_SEED;
    uint32_t limit = chunk;
    // Without a scrambler h is 8, so such a read treats only 8 bytes as unseeded; with one, h
    // equals the chunk and the limit does not change.
    if (read_side && offset == 0 && channel->first_read_override) limit = h;
    uint32_t words = 0;
    // The media header fills the first chunk of an EB with an id and is written without a seed.
    if (header_id && offset < limit) {
        uint32_t span = limit - offset < length ? limit - offset : length;
        // Only whole units count. A span shorter than h queues nothing and leaves offset and
        // length to the loop below.
        const uint32_t count = span / h;
        span = count * h;
        if (count) {
            tessela_hcq_reg(channel, seed_reg, count | f);
            ++words;
        }
        offset += span;
        length -= span;
    }
    while (length >= h) {
        const uint32_t units = length / h;
        // The fixed-seed bit sits directly above the 15 count bits, so a longer run is split over
        // several words.
        const uint32_t count = units < SCRAMBLE_SEED_COUNT_MAX ? units : SCRAMBLE_SEED_COUNT_MAX;
        // In seeded mode with id 5, chunk 2048, offset 0 and length 8192, the header step takes
        // one chunk; this word then carries seed 5 + g + 1, count 3 and the id bit. A tail shorter
        // than h gets no word.
        uint32_t word = ((header_id + g + offset / m) << SCRAMBLE_SEED_SHIFT) & SCRAMBLE_SEED_FIELD;
        word |= count | f;
        if (header_id) word |= SCRAMBLE_SEED_HAS_ID;
        tessela_hcq_reg(channel, seed_reg, word);
        ++words;
        offset += count * h;
        length -= count * h;
    }
    return words;
}
