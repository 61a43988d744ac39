// BCH codec: field tables, the generator polynomial and the division by it by table, the stages of the
// encode and decode pipelines, the root search, and the two buffer layouts.
#include "nand/bch.h"

#include <cstring>

#include "nrv-port/knrv_mem.h"

const bch_code_params bch_params_11bit = {1913, 1792, 11, 0x805, 7, 61};
const bch_code_params bch_params_mac24 = {289, 64, 27, 0x211, 7, 117};
const bch_code_params bch_params_mac32 = {232, 64, 26, 0x11D, 0, 89};

namespace {

void* bch_alloc_zeroed(uint64_t bytes) {
    void* p = knrv_malloc(static_cast<SIZE_T>(bytes), KNRV_TAG_LARGE);
    if (p != nullptr) {
        memset(p, 0, static_cast<size_t>(bytes));
    }
    return p;
}

inline int bit_get(const uint8_t* buf, uint32_t bit) { return (buf[bit >> 3] >> (bit & 7)) & 1; }
inline void bit_set(uint8_t* buf, uint32_t bit) { buf[bit >> 3] = static_cast<uint8_t>(buf[bit >> 3] | (1u << (bit & 7))); }

inline uint32_t parity_bits(const bch_codec* c) { return c->codeword_bits - c->data_bits; }
inline uint32_t parity_area_bytes(const bch_codec* c) { return (parity_bits(c) + c->pad_bits + 7) / 8; }

// a + b in [0, n) for a and b in [0, n).
inline uint32_t mod_add(uint32_t a, uint32_t b, uint32_t n) {
    const uint32_t s = a + b;
    return s >= n ? s - n : s;
}

uint32_t field_degree_for(uint32_t n_bits) {
    uint32_t m = 0;
    while (m < 31 && (1u << m) < n_bits) {
        m++;
    }
    return (n_bits == 0) ? 0 : (m == 0 ? 1 : m);
}

// The driver's hosts are little-endian: a buffer's words are its bytes in order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v) { memcpy(p, &v, sizeof(v)); }

// Short runs of bytes as whole words and then a 4-, 2- and 1-byte piece: a stage reads its input in the
// pieces the stage before it wrote, so that every read is forwarded from one write. The records here are
// a few dozen bytes, where a call of the library's routines costs more than the work.
inline uint64_t tail_load(const uint8_t* p, uint32_t tail) {
    uint64_t v = 0;
    uint32_t at = 0;
    if (tail & 4) {
        v = load_le32(p);
        at = 4;
    }
    if (tail & 2) {
        uint16_t half;
        memcpy(&half, p + at, sizeof(half));
        v |= static_cast<uint64_t>(half) << (8 * at);
        at += 2;
    }
    if (tail & 1) {
        v |= static_cast<uint64_t>(p[at]) << (8 * at);
    }
    return v;
}

inline void tail_store(uint8_t* p, uint32_t tail, uint64_t v) {
    uint32_t at = 0;
    if (tail & 4) {
        const uint32_t word = static_cast<uint32_t>(v);
        memcpy(p, &word, sizeof(word));
        at = 4;
    }
    if (tail & 2) {
        const uint16_t half = static_cast<uint16_t>(v >> (8 * at));
        memcpy(p + at, &half, sizeof(half));
        at += 2;
    }
    if (tail & 1) {
        p[at] = static_cast<uint8_t>(v >> (8 * at));
    }
}

inline void bytes_zero(uint8_t* p, uint32_t bytes) {
    const uint32_t whole = bytes / 8;
    for (uint32_t w = 0; w < whole; w++) {
        store_le64(p + 8 * w, 0);
    }
    tail_store(p + 8 * whole, bytes % 8, 0);
}

// Whether any bit outside ignore (a mask of the first word) is set.
inline bool bytes_any(const uint8_t* p, uint32_t bytes, uint64_t ignore) {
    if (bytes < 8) {
        return (tail_load(p, bytes) & ~ignore) != 0;
    }
    const uint8_t* end = p + bytes - bytes % 8;
    uint64_t any = load_le64(p) & ~ignore;
    for (const uint8_t* at = p + 8; at < end; at += 8) {
        any |= load_le64(at);
    }
    return (any | tail_load(end, bytes % 8)) != 0;
}

// The inverse of reading the area as little-endian words.
inline void area_store(uint8_t* area, uint32_t bytes, const uint64_t* z) {
    const uint32_t whole = bytes / 8;
    for (uint32_t w = 0; w < whole; w++) {
        store_le64(area + 8 * w, z[w]);
    }
    if (bytes % 8 != 0) {
        tail_store(area + 8 * whole, bytes % 8, z[whole]);
    }
}

// Bits [bit, bit + 64) of the little-endian number z, zeros below bit 0.
inline uint64_t bits_at(const uint64_t* z, int32_t bit) {
    if (bit < 0) {
        return z[0] << -bit;
    }
    const uint32_t q = static_cast<uint32_t>(bit) / 64, s = static_cast<uint32_t>(bit) % 64;
    return s == 0 ? z[q] : (z[q] >> s) | (z[q + 1] << (64 - s));
}

// ---- division by g(x) ----

// The register times x^32 plus chunk times x^(N-K), reduced: chunk's bit 31 is its highest exponent.
// The four table rows of the step are independent loads, so one step costs about one load's latency.
inline __attribute__((always_inline)) void remainder_step32(const uint64_t* table, uint32_t words, uint64_t* r,
                                                            uint32_t chunk) {
    const uint32_t top = static_cast<uint32_t>(r[0] >> 32) ^ chunk;
    const uint64_t* t0 = table + (0 * BCH_REMAINDER_TABLE_ENTRIES + (top & 0xFF)) * words;
    const uint64_t* t1 = table + (1 * BCH_REMAINDER_TABLE_ENTRIES + ((top >> 8) & 0xFF)) * words;
    const uint64_t* t2 = table + (2 * BCH_REMAINDER_TABLE_ENTRIES + ((top >> 16) & 0xFF)) * words;
    const uint64_t* t3 = table + (3 * BCH_REMAINDER_TABLE_ENTRIES + (top >> 24)) * words;
    for (uint32_t w = 0; w + 1 < words; w++) {
        r[w] = ((r[w] << 32) | (r[w + 1] >> 32)) ^ t0[w] ^ t1[w] ^ t2[w] ^ t3[w];
    }
    r[words - 1] = (r[words - 1] << 32) ^ t0[words - 1] ^ t1[words - 1] ^ t2[words - 1] ^ t3[words - 1];
}

inline void remainder_step8(const uint64_t* table, uint32_t words, uint64_t* r, uint8_t byte) {
    const uint64_t* t0 = table + ((static_cast<uint32_t>(r[0] >> 56) ^ byte) * words);
    for (uint32_t w = 0; w + 1 < words; w++) {
        r[w] = ((r[w] << 8) | (r[w + 1] >> 56)) ^ t0[w];
    }
    r[words - 1] = (r[words - 1] << 8) ^ t0[words - 1];
}

// The data area taken highest exponent first. Word-reversed: the data words in buffer order, each
// word's upper half before its lower. Normal: data bit i at buffer bit i, so from the last byte down.
inline __attribute__((always_inline)) void remainder_run(const bch_codec* c, const uint8_t* buf, uint64_t* r,
                                                         uint32_t words) {
    const uint64_t* table = static_cast<const uint64_t*>(c->remainder_table.data);
    const uint32_t bytes = c->data_bits / 8;
    for (uint32_t w = 0; w < words; w++) {
        r[w] = 0;
    }
    if (c->word_mask != 0) {
        for (uint32_t at = 0; at < bytes; at += 8) {
            remainder_step32(table, words, r, load_le32(buf + at + 4));
            remainder_step32(table, words, r, load_le32(buf + at));
        }
        return;
    }
    uint32_t at = bytes;
    for (; at % BCH_REMAINDER_STEP_BYTES != 0; at--) {
        remainder_step8(table, words, r, buf[at - 1]);
    }
    for (; at > 0; at -= BCH_REMAINDER_STEP_BYTES) {
        remainder_step32(table, words, r, load_le32(buf + at - BCH_REMAINDER_STEP_BYTES));
    }
}

// The register of the codes in use (two to four words) in named variables: held in an array, the
// compiler packs it into vector registers and passes it through memory between steps, which puts a
// store and a reload on the chain of every step.
struct small_register {
    uint64_t w0, w1, w2, w3;
};

inline __attribute__((always_inline)) uint64_t row_word(const uint64_t* const* rows, uint32_t w) {
    return rows[0][w] ^ rows[1][w] ^ rows[2][w] ^ rows[3][w];
}

inline __attribute__((always_inline)) void small_step32(const uint64_t* table, uint32_t words, small_register* r,
                                                        uint32_t chunk) {
    const uint32_t top = static_cast<uint32_t>(r->w0 >> 32) ^ chunk;
    const uint64_t* rows[4] = {
        table + (0 * BCH_REMAINDER_TABLE_ENTRIES + (top & 0xFF)) * words,
        table + (1 * BCH_REMAINDER_TABLE_ENTRIES + ((top >> 8) & 0xFF)) * words,
        table + (2 * BCH_REMAINDER_TABLE_ENTRIES + ((top >> 16) & 0xFF)) * words,
        table + (3 * BCH_REMAINDER_TABLE_ENTRIES + (top >> 24)) * words,
    };
    const uint64_t w0 = ((r->w0 << 32) | (r->w1 >> 32)) ^ row_word(rows, 0);
    const uint64_t w1 = ((r->w1 << 32) | (words > 2 ? r->w2 >> 32 : 0)) ^ row_word(rows, 1);
    if (words > 2) {
        r->w2 = ((r->w2 << 32) | (words > 3 ? r->w3 >> 32 : 0)) ^ row_word(rows, 2);
    }
    if (words > 3) {
        r->w3 = (r->w3 << 32) ^ row_word(rows, 3);
    }
    r->w0 = w0;
    r->w1 = w1;
}

// The register of two words times x^64 plus chunk times x^(N-K): the top word moves out through the
// eight table rows, summed as a balanced tree so that the next step waits for three XORs, not eight.
inline __attribute__((always_inline)) const uint64_t* wide_row(const uint64_t* table, uint64_t top, uint32_t k) {
    return table + (k * BCH_REMAINDER_TABLE_ENTRIES + ((top >> (8 * k)) & 0xFF)) * 2;
}

inline __attribute__((always_inline)) void wide_step64(const uint64_t* table, small_register* r, uint64_t chunk) {
    static_assert(BCH_REMAINDER_WIDE_BYTES == 8, "eight rows a step");
    const uint64_t top = r->w0 ^ chunk;
    const uint64_t *r0 = wide_row(table, top, 0), *r1 = wide_row(table, top, 1), *r2 = wide_row(table, top, 2),
                   *r3 = wide_row(table, top, 3), *r4 = wide_row(table, top, 4), *r5 = wide_row(table, top, 5),
                   *r6 = wide_row(table, top, 6), *r7 = wide_row(table, top, 7);
    r->w0 = ((r0[0] ^ r1[0]) ^ (r2[0] ^ r3[0])) ^ ((r4[0] ^ r5[0]) ^ (r6[0] ^ r7[0])) ^ r->w1;
    r->w1 = ((r0[1] ^ r1[1]) ^ (r2[1] ^ r3[1])) ^ ((r4[1] ^ r5[1]) ^ (r6[1] ^ r7[1]));
}

// The division of the data area into r, for the layouts whose data is whole steps (all in use).
inline __attribute__((always_inline)) void small_division(const bch_codec* c, const uint8_t* buf, uint32_t words,
                                                          small_register* r) {
    const uint64_t* table = static_cast<const uint64_t*>(c->remainder_table.data);
    const uint32_t bytes = c->data_bits / 8;
    *r = {0, 0, 0, 0};
    if (words == 2 && c->remainder_step == BCH_REMAINDER_WIDE_BYTES) {
        if (c->word_mask != 0) {
            for (uint32_t at = 0; at < bytes; at += 8) {
                wide_step64(table, r, load_le64(buf + at));
            }
            return;
        }
        for (uint32_t at = bytes; at > 0; at -= 8) {
            wide_step64(table, r, load_le64(buf + at - 8));
        }
        return;
    }
    if (c->word_mask != 0) {
        for (uint32_t at = 0; at < bytes; at += 8) {
            small_step32(table, words, r, load_le32(buf + at + 4));
            small_step32(table, words, r, load_le32(buf + at));
        }
        return;
    }
    for (uint32_t at = bytes; at > 0; at -= BCH_REMAINDER_STEP_BYTES) {
        small_step32(table, words, r, load_le32(buf + at - BCH_REMAINDER_STEP_BYTES));
    }
}

inline void small_store(const small_register* r, uint32_t words, uint64_t* out) {
    const uint64_t all[4] = {r->w0, r->w1, r->w2, r->w3};
    for (uint32_t w = 0; w < words; w++) {
        out[w] = all[w];
    }
}

// Word i of the area of bytes bytes, little-endian, zero beyond.
inline uint64_t area_word(const uint8_t* area, uint32_t bytes, uint32_t i) {
    if (8 * i + 8 <= bytes) {
        return load_le64(area + 8 * i);
    }
    return 8 * i < bytes ? tail_load(area + 8 * i, bytes % 8) : 0;
}

// XORs the parity bits of buf (the coefficients below x^(N-K), not the pad) into the register.
inline __attribute__((always_inline)) void parity_fold(const bch_codec* c, const uint8_t* buf, uint64_t* r,
                                                       uint32_t words) {
    const uint8_t* area = buf + c->data_bits / 8;
    const uint32_t shift = c->remainder_shift;
    if (c->word_mask != 0) {
        // Parity and pad fill whole words, highest first, the pad bits at the bottom of the last:
        // parity-area word w is the register's word w.
        for (uint32_t w = 0; w + 1 < words; w++) {
            r[w] ^= load_le64(area + 8 * w);
        }
        r[words - 1] ^= load_le64(area + 8 * (words - 1)) & ~((1ull << shift) - 1);
        return;
    }
    // The area's bits, lowest first, moved up by the register's shift: the pad bits above x^(N-K-1)
    // fall off the top.
    const uint32_t bytes = parity_area_bytes(c);
    uint64_t below = 0;
    for (uint32_t low = 0; low < words; low++) {
        const uint64_t word = area_word(area, bytes, low);
        r[words - 1 - low] ^= shift == 0 ? word : (word << shift) | below;
        below = shift == 0 ? 0 : word >> (64 - shift);
    }
}

// x^(N-K) d(x) mod g(x) for the data area of buf, in the register's form; with fold, the remainder of
// the whole received word, its parity bits added. The register widths in use get a body of their own.
inline __attribute__((always_inline)) void remainder_of(const bch_codec* c, const uint8_t* buf, uint64_t* r,
                                                        uint32_t words, bool fold) {
    small_register small;
    small_division(c, buf, words, &small);
    small_store(&small, words, r);
    if (fold) {
        parity_fold(c, buf, r, words);
    }
}

void data_remainder(const bch_codec* c, const uint8_t* buf, uint64_t* r, bool fold) {
    const uint32_t words = c->remainder_words;
    if (words < 2 || words > 4 || c->remainder_whole_steps == 0) {
        remainder_run(c, buf, r, words);
        if (fold) {
            parity_fold(c, buf, r, words);
        }
        return;
    }
    switch (words) {
    case 2:
        remainder_of(c, buf, r, 2, fold);
        break;
    case 3:
        remainder_of(c, buf, r, 3, fold);
        break;
    default:
        remainder_of(c, buf, r, 4, fold);
        break;
    }
}

// The remainder of the received word of buf by g(x) into r; whether it is nonzero. Kept out of line, as
// the stages' field work is, so that each stage's path for a clean word stays a few instructions.
__attribute__((noinline)) bool received_remainder(const bch_codec* c, const uint8_t* buf, uint64_t* r) {
    data_remainder(c, buf, r, true);
    uint64_t any = 0;
    for (uint32_t w = 0; w < c->remainder_words; w++) {
        any |= r[w];
    }
    return any != 0;
}

// Writes the register as the parity area of buf, pad bits 0.
void parity_store(const bch_codec* c, const uint64_t* r, uint8_t* buf) {
    uint8_t* area = buf + c->data_bits / 8;
    const uint32_t words = c->remainder_words;
    if (c->word_mask != 0) {
        for (uint32_t w = 0; w < words; w++) {
            store_le64(area + 8 * w, r[w]);
        }
        return;
    }
    // The pad may reach one word past the register: two zero words above it.
    const uint32_t shift = c->remainder_shift;
    const uint32_t bytes = parity_area_bytes(c);
    uint64_t low_first[BCH_MAX_PARITY_WORDS + 2];
    for (uint32_t w = 0; w < words; w++) {
        low_first[w] = r[words - 1 - w];
    }
    low_first[words] = 0;
    low_first[words + 1] = 0;
    uint64_t z[BCH_MAX_PARITY_WORDS + 1];
    for (uint32_t w = 0; 8 * w < bytes; w++) {
        z[w] = bits_at(low_first, static_cast<int32_t>(64 * w + shift));
    }
    area_store(area, bytes, z);
}

// The register form of x^e, e < N - K.
inline void register_set(const bch_codec* c, uint64_t* r, uint32_t e) {
    const uint32_t at = e + c->remainder_shift;
    r[c->remainder_words - 1 - at / 64] |= 1ull << (at % 64);
}

// Row v of table k is the sum of x^(N-K+8k+b) mod g(x) over the set bits b of v; the powers come from
// x^(N-K) mod g(x) (g without its leading term) by multiplying by x.
int remainder_table_build(bch_codec* c) {
    const uint32_t p = parity_bits(c);
    const uint32_t words = (p + 63) / 64;
    c->remainder_words = words;
    c->remainder_shift = 64 * words - p;
    c->remainder_step = words == 2 ? BCH_REMAINDER_WIDE_BYTES : BCH_REMAINDER_STEP_BYTES;
    // The word-reversed layout's data is whole words; the normal layout's must be whole steps.
    c->remainder_whole_steps = (c->word_mask != 0 || (c->data_bits / 8) % c->remainder_step == 0) ? 1 : 0;
    const uint32_t rows = c->remainder_step * BCH_REMAINDER_TABLE_ENTRIES;
    if (bch_buffer_init(&c->remainder_table, 8, rows * words) < 0) {
        return -1;
    }
    uint64_t* table = static_cast<uint64_t*>(c->remainder_table.data);
    uint64_t g[BCH_MAX_PARITY_WORDS] = {};
    const uint8_t* gbytes = static_cast<const uint8_t*>(c->generator.data);
    for (uint32_t j = 0; j < p; j++) {
        if (bit_get(gbytes, j)) {
            register_set(c, g, j);
        }
    }
    uint64_t power[BCH_MAX_PARITY_WORDS];
    memcpy(power, g, words * sizeof(uint64_t));
    for (uint32_t k = 0; k < c->remainder_step; k++) {
        uint64_t* rows_k = table + k * BCH_REMAINDER_TABLE_ENTRIES * words;
        for (uint32_t b = 0; b < 8; b++) {
            // Rows whose lowest set bit is b: the power plus the row without that bit.
            const uint32_t bit = 1u << b;
            for (uint32_t v = bit; v < 2 * bit; v++) {
                for (uint32_t w = 0; w < words; w++) {
                    rows_k[v * words + w] = rows_k[(v - bit) * words + w] ^ power[w];
                }
            }
            const bool carry = (power[0] >> 63) != 0;
            for (uint32_t w = 0; w + 1 < words; w++) {
                power[w] = (power[w] << 1) | (power[w + 1] >> 63);
            }
            power[words - 1] <<= 1;
            if (carry) {
                for (uint32_t w = 0; w < words; w++) {
                    power[w] ^= g[w];
                }
            }
        }
    }
    return 0;
}

// Systematic encoding into out (its parity area rewritten).
void encode_into(const bch_codec* c, const uint8_t* in, uint8_t* out) {
    uint64_t r[BCH_MAX_PARITY_WORDS];
    data_remainder(c, in, r, false);
    if (in != out) {
        memcpy(out, in, c->data_bits / 8);
    }
    parity_store(c, r, out);
}

// ---- stages ----

struct encode_state {
    bch_buffer codeword;
};

int encode_setup(bch_codec* c, bch_state_cell* cell, bch_buffer** output) {
    encode_state* s = static_cast<encode_state*>(bch_alloc_zeroed(sizeof(encode_state)));
    if (s == nullptr) {
        return -1;
    }
    if (bch_buffer_init(&s->codeword, 1, bch_codec_bytes(c)) < 0) {
        knrv_free(s);
        return -1;
    }
    cell->state = s;
    cell->size = sizeof(*s);
    *output = &s->codeword;
    return 0;
}

int encode_run(bch_codec* c, bch_state_cell*, const bch_buffer* input, bch_buffer* output) {
    encode_into(c, static_cast<const uint8_t*>(input->data), static_cast<uint8_t*>(output->data));
    return 0;
}

void encode_free(bch_state_cell* cell) {
    encode_state* s = static_cast<encode_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->codeword);
        knrv_free(s);
    }
    cell->state = nullptr;
    cell->size = 0;
}

struct invert_state {
    // The complement of the parity area of the all-ones message's codeword, over the whole codeword as
    // little-endian words, zero over the data and past the end.
    bch_buffer mask;
    bch_buffer codeword;
};

void invert_free(bch_state_cell* cell) {
    invert_state* s = static_cast<invert_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->mask);
        bch_buffer_free(&s->codeword);
        knrv_free(s);
    }
    cell->state = nullptr;
    cell->size = 0;
}

int invert_setup(bch_codec* c, bch_state_cell* cell, bch_buffer** output) {
    invert_state* s = static_cast<invert_state*>(bch_alloc_zeroed(sizeof(invert_state)));
    if (s == nullptr) {
        return -1;
    }
    cell->state = s;
    cell->size = sizeof(*s);
    const uint32_t bytes = bch_codec_bytes(c);
    if (bch_buffer_init(&s->mask, 8, (bytes + 7) / 8) < 0 || bch_buffer_init(&s->codeword, 1, bytes) < 0) {
        invert_free(cell);
        return -1;
    }
    uint8_t* cw = static_cast<uint8_t*>(s->codeword.data);
    memset(cw, 0xFF, c->data_bits / 8);
    encode_into(c, cw, cw);
    uint64_t* mask = static_cast<uint64_t*>(s->mask.data);
    for (uint32_t i = c->data_bits / 8; i < bytes; i++) {
        mask[i / 8] |= static_cast<uint64_t>(static_cast<uint8_t>(~cw[i])) << (8 * (i % 8));
    }
    *output = &s->codeword;
    return 0;
}

// The whole word, mask included, word by word: input and output may be the same buffer.
int invert_run(bch_codec* c, bch_state_cell* cell, const bch_buffer* input, bch_buffer* output) {
    const invert_state* s = static_cast<const invert_state*>(cell->state);
    const uint8_t* in = static_cast<const uint8_t*>(input->data);
    uint8_t* out = static_cast<uint8_t*>(output->data);
    const uint64_t* mask = static_cast<const uint64_t*>(s->mask.data);
    const uint32_t bytes = (c->codeword_bits + c->pad_bits + 7) / 8;
    const uint32_t whole = bytes / 8;
    for (uint32_t w = 0; w < whole; w++) {
        store_le64(out + 8 * w, load_le64(in + 8 * w) ^ mask[w]);
    }
    if (bytes % 8 != 0) {
        tail_store(out + 8 * whole, bytes % 8, tail_load(in + 8 * whole, bytes % 8) ^ mask[whole]);
    }
    return 0;
}

struct syndrome_state {
    bch_buffer syndromes;  // S_1..S_2t
    // Row p, for the register's bit p, holds the odd syndromes of that bit's power of x packed m bits
    // each (S_(2i+1) at bits i m..i m + m - 1): the odd syndromes of a remainder are the XOR of the rows
    // of its set bits.
    bch_buffer rows;
    uint32_t row_words;
    bch_buffer packed;     // row_words + 1: the gathered rows and a zero word above them
    bool zeros_held;       // the stage's own output holds the zero syndromes of a clean word
};

void syndrome_free(bch_state_cell* cell) {
    syndrome_state* s = static_cast<syndrome_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->syndromes);
        bch_buffer_free(&s->rows);
        bch_buffer_free(&s->packed);
        knrv_free(s);
    }
    cell->state = nullptr;
    cell->size = 0;
}

int syndrome_setup(bch_codec* c, bch_state_cell* cell, bch_buffer** output) {
    syndrome_state* s = static_cast<syndrome_state*>(bch_alloc_zeroed(sizeof(syndrome_state)));
    if (s == nullptr) {
        return -1;
    }
    cell->state = s;
    cell->size = sizeof(*s);
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    s->row_words = (t * gf->m + 63) / 64;
    if (bch_buffer_init(&s->syndromes, 2, 2 * t) < 0 ||
        bch_buffer_init(&s->rows, 8, 64 * c->remainder_words * s->row_words) < 0 ||
        bch_buffer_init(&s->packed, 8, s->row_words + 1) < 0) {
        syndrome_free(cell);
        return -1;
    }
    for (uint32_t e = 0; e < parity_bits(c); e++) {
        uint64_t* row = static_cast<uint64_t*>(s->rows.data) + (e + c->remainder_shift) * s->row_words;
        for (uint32_t i = 0; i < t; i++) {
            const uint64_t value = static_cast<uint16_t>(gf->alpha[(static_cast<uint64_t>(2 * i + 1) * e) % gf->n]);
            const uint32_t at = i * gf->m;
            row[at / 64] |= value << (at % 64);
            if (at % 64 + gf->m > 64) {
                row[at / 64 + 1] |= value >> (64 - at % 64);
            }
        }
    }
    *output = &s->syndromes;
    return 0;
}

// The XOR of the rows of the register's set bits into packed (row_words words, at most four: the
// packed syndromes of the codes in use) in variables.
inline __attribute__((always_inline)) void rows_gather(const uint64_t* rows, uint32_t row_words, const uint64_t* r,
                                                       uint32_t words, uint64_t* packed) {
    uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    for (uint32_t w = 0; w < words; w++) {
        uint64_t bits = r[w];
        const uint64_t* base = rows + 64 * (words - 1 - w) * row_words;
        while (bits != 0) {
            const uint64_t* row = base + static_cast<uint32_t>(__builtin_ctzll(bits)) * row_words;
            p0 ^= row[0];
            p1 ^= row_words > 1 ? row[1] : 0;
            p2 ^= row_words > 2 ? row[2] : 0;
            p3 ^= row_words > 3 ? row[3] : 0;
            bits &= bits - 1;
        }
    }
    const uint64_t all[4] = {p0, p1, p2, p3};
    for (uint32_t k = 0; k < row_words; k++) {
        packed[k] = all[k];
    }
}

// S_j = c(alpha^j) = r(alpha^j) for the remainder r = c mod g, since g(alpha^j) = 0 for j <= 2t; only the
// N codeword bits count, pad bits are not coefficients. A zero remainder is a codeword. The even
// syndromes are squares of smaller ones, as for any binary word.
__attribute__((noinline)) void syndromes_of(const bch_codec* c, const syndrome_state* st, const uint64_t* r, uint16_t* s) {
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    const uint32_t words = c->remainder_words;
    const uint64_t* rows = static_cast<const uint64_t*>(st->rows.data);
    const uint32_t row_words = st->row_words;
    uint64_t* packed = static_cast<uint64_t*>(st->packed.data);
    switch (row_words) {
    case 1:
        rows_gather(rows, 1, r, words, packed);
        break;
    case 2:
        rows_gather(rows, 2, r, words, packed);
        break;
    case 3:
        rows_gather(rows, 3, r, words, packed);
        break;
    case 4:
        rows_gather(rows, 4, r, words, packed);
        break;
    default:
        for (uint32_t k = 0; k < row_words; k++) {
            packed[k] = 0;
        }
        for (uint32_t w = 0; w < words; w++) {
            for (uint64_t bits = r[w]; bits != 0; bits &= bits - 1) {
                const uint64_t* row = rows + (64 * (words - 1 - w) + static_cast<uint32_t>(__builtin_ctzll(bits))) * row_words;
                for (uint32_t k = 0; k < row_words; k++) {
                    packed[k] ^= row[k];
                }
            }
        }
        break;
    }
    const uint32_t m = gf->m;
    const uint32_t value_mask = (1u << m) - 1;
    for (uint32_t i = 0; i < t; i++) {
        s[2 * i] = static_cast<uint16_t>(bits_at(packed, static_cast<int32_t>(i * m)) & value_mask);
    }
    for (uint32_t j = 2; j <= 2 * t; j += 2) {
        const uint16_t half = s[j / 2 - 1];
        s[j - 1] = half == 0 ? 0 : static_cast<uint16_t>(gf->alpha[mod_add(gf->log[half], gf->log[half], gf->n)]);
    }
}

// The clean word's path stays short: the field work is a function of its own, and the stage's own
// output, once it holds zeros, is left as it is until a word has syndromes (clean words come in runs:
// rewriting them would also make the next stage read what was just stored).
int syndrome_run(bch_codec* c, bch_state_cell* cell, const bch_buffer* input, bch_buffer* output) {
    syndrome_state* st = static_cast<syndrome_state*>(cell->state);
    const bool own = output == &st->syndromes;
    uint64_t r[BCH_MAX_PARITY_WORDS];
    uint16_t* s = static_cast<uint16_t*>(output->data);
    if (!received_remainder(c, static_cast<const uint8_t*>(input->data), r)) {
        if (!own || !st->zeros_held) {
            bytes_zero(reinterpret_cast<uint8_t*>(s), 2 * c->correctable_bits * sizeof(uint16_t));
        }
        st->zeros_held = own;
        return 0;
    }
    st->zeros_held = false;
    syndromes_of(c, st, r, s);
    return 0;
}

struct berlekamp_state {
    // Three polynomials in logarithm form (-1 for 0), whose roles rotate: Lambda, the next Lambda, and
    // B' of B = x^shift B'.
    bch_buffer lambda;
    bch_buffer next;
    bch_buffer b;
    bch_buffer locator;    // Lambda_0..Lambda_t
    bch_buffer logs;       // log S_1..S_2t at 1..2t
    bool one_held;         // the stage's own output holds the locator 1 of a clean word
};

void berlekamp_free(bch_state_cell* cell) {
    berlekamp_state* s = static_cast<berlekamp_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->lambda);
        bch_buffer_free(&s->next);
        bch_buffer_free(&s->b);
        bch_buffer_free(&s->locator);
        bch_buffer_free(&s->logs);
        knrv_free(s);
    }
    cell->state = nullptr;
    cell->size = 0;
}

int berlekamp_setup(bch_codec* c, bch_state_cell* cell, bch_buffer** output) {
    berlekamp_state* s = static_cast<berlekamp_state*>(bch_alloc_zeroed(sizeof(berlekamp_state)));
    if (s == nullptr) {
        return -1;
    }
    cell->state = s;
    cell->size = sizeof(*s);
    const uint32_t t = c->correctable_bits;
    const uint32_t work = 2 * t + 3;
    if (bch_buffer_init(&s->lambda, 2, work) < 0 || bch_buffer_init(&s->next, 2, work) < 0 ||
        bch_buffer_init(&s->b, 2, work) < 0 || bch_buffer_init(&s->locator, 2, t + 1) < 0 ||
        bch_buffer_init(&s->logs, 2, 2 * t + 1) < 0) {
        berlekamp_free(cell);
        return -1;
    }
    *output = &s->locator;
    return 0;
}

inline uint32_t gf_term(const bch_gf* gf, int32_t log_a, int32_t log_b) {
    return static_cast<uint16_t>(gf->alpha[mod_add(static_cast<uint32_t>(log_a), static_cast<uint32_t>(log_b), gf->n)]);
}

// Products are taken in logarithm form. Each polynomial is kept to the top of its nonzero terms, and B
// as x^shift B': B := x^2 B moves nothing and B := x Lambda takes over Lambda's array. What lies above a
// polynomial's top is 0 and adds nothing, and B beyond x^(t-1) never reaches Lambda_0..Lambda_t.
__attribute__((noinline)) void berlekamp_iterate(const bch_codec* c, berlekamp_state* st, const uint16_t* syn,
                                                  uint16_t* locator) {
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    int16_t* log_syn = static_cast<int16_t*>(st->logs.data);
    for (uint32_t j = 1; j <= 2 * t; j++) {
        log_syn[j] = gf->log[syn[j - 1]];
    }
    int16_t* lambda = static_cast<int16_t*>(st->lambda.data);
    int16_t* next = static_cast<int16_t*>(st->next.data);
    int16_t* b = static_cast<int16_t*>(st->b.data);
    lambda[0] = 0;
    b[0] = 0;
    uint32_t lambda_top = 0, b_shift = 0, b_top = 0;
    int32_t log_gamma = 0;
    int32_t k = 0;
    for (uint32_t r = 0; r < t; r++) {
        uint32_t delta = 0;
        const uint32_t last = lambda_top < 2 * r ? lambda_top : 2 * r;
        for (uint32_t j = 0; j <= last; j++) {
            const int32_t ls = log_syn[2 * r + 1 - j];
            if (ls >= 0 && lambda[j] >= 0) {
                delta ^= gf_term(gf, ls, lambda[j]);
            }
        }
        const int32_t log_delta = gf->log[delta];
        // next_j = gamma Lambda_j + delta B_(j-1), B_(j-1) = B'_(j-1-shift); with delta 0, B adds nothing.
        uint32_t top = lambda_top;
        if (delta != 0 && b_shift + 1 <= t) {
            const uint32_t b_reach = b_shift + 1 + b_top < t ? b_shift + 1 + b_top : t;
            top = b_reach > top ? b_reach : top;
        }
        uint32_t next_top = 0;
        for (uint32_t j = 0; j <= top; j++) {
            uint32_t v = 0;
            if (j <= lambda_top && lambda[j] >= 0) {
                v = gf_term(gf, lambda[j], log_gamma);
            }
            if (delta != 0 && j >= b_shift + 1 && j - 1 - b_shift <= b_top && b[j - 1 - b_shift] >= 0) {
                v ^= gf_term(gf, log_delta, b[j - 1 - b_shift]);
            }
            next[j] = gf->log[v];
            next_top = v != 0 ? j : next_top;
        }
        int16_t* freed = next;
        if (k < 0 || delta == 0) {
            b_shift += 2;
            k += 2;
            freed = lambda;
        } else {
            // B := x Lambda, the Lambda of this iteration.
            freed = b;
            b = lambda;
            b_top = lambda_top;
            b_shift = 1;
            k = -k;
            log_gamma = log_delta;
        }
        lambda = next;
        next = freed;
        lambda_top = next_top;
    }
    for (uint32_t j = 0; j <= t; j++) {
        locator[j] = (j <= lambda_top && lambda[j] >= 0) ? static_cast<uint16_t>(gf->alpha[lambda[j]]) : 0;
    }
}

// As for the syndromes, the clean word's locator is written once for a run of clean words.
int berlekamp_run(bch_codec* c, bch_state_cell* cell, const bch_buffer* input, bch_buffer* output) {
    berlekamp_state* st = static_cast<berlekamp_state*>(cell->state);
    const bool own = output == &st->locator;
    const uint32_t t = c->correctable_bits;
    const uint16_t* syn = static_cast<const uint16_t*>(input->data);  // syn[j - 1] = S_j
    uint16_t* locator = static_cast<uint16_t*>(output->data);
    // All syndromes 0: every delta is 0 and Lambda stays 1.
    if (!bytes_any(reinterpret_cast<const uint8_t*>(syn), 2 * t * sizeof(uint16_t), 0)) {
        if (!own || !st->one_held) {
            memset(locator, 0, (t + 1) * sizeof(uint16_t));
            locator[0] = 1;
        }
        st->one_held = own;
        return 0;
    }
    st->one_held = false;
    berlekamp_iterate(c, st, syn, locator);
    return 0;
}

struct chien_state {
    bch_buffer logs;       // 2t + 1: log Lambda_0..Lambda_t, then the l of the roots found
    bch_buffer terms;      // t bch_search_term
    bch_buffer table;      // the search table of the field
};

void chien_free(bch_state_cell* cell) {
    chien_state* s = static_cast<chien_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->logs);
        bch_buffer_free(&s->terms);
        bch_buffer_free(&s->table);
        knrv_free(s);
    }
    cell->state = nullptr;
    cell->size = 0;
}

int chien_setup(bch_codec* c, bch_state_cell* cell, bch_buffer** output) {
    chien_state* s = static_cast<chien_state*>(bch_alloc_zeroed(sizeof(chien_state)));
    if (s == nullptr) {
        return -1;
    }
    cell->state = s;
    cell->size = sizeof(*s);
    const uint32_t t = c->correctable_bits;
    const uint32_t entries = bch_search_table_entries(c->gf->n, t);
    if (bch_buffer_init(&s->logs, 4, 2 * t + 1) < 0 ||
        bch_buffer_init(&s->terms, sizeof(bch_search_term), t) < 0 ||
        bch_buffer_init(&s->table, BCH_GF_ELEMENT_SIZE, entries) < 0) {
        chien_free(cell);
        return -1;
    }
    bch_search_table_fill(static_cast<int16_t*>(s->table.data), entries, c->gf->alpha, c->gf->n);
    *output = nullptr;
    return 0;
}

// The search covers only the exponents of the shortened codeword (e = n - l below N): a root beyond it
// names no bit of the word and leaves the count short of the degree, so the word is uncorrectable.
// Positions come out in decreasing order of exponent.
__attribute__((noinline)) int chien_search(const bch_codec* c, chien_state* st, const uint16_t* lambda,
                                            bch_buffer* output) {
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    int32_t* logs = static_cast<int32_t*>(st->logs.data);
    int32_t* roots = logs + t + 1;
    uint16_t* positions = static_cast<uint16_t*>(output->data);
    uint32_t d = t + 1;
    while (lambda[d - 1] == 0) {
        d--;
    }
    const uint32_t degree = d - 1;
    for (uint32_t j = 0; j <= degree; j++) {
        logs[j] = gf->log[lambda[j]];
    }
    const uint32_t first = c->codeword_bits >= gf->n ? 1 : gf->n - c->codeword_bits + 1;
    const uint32_t found = bch_search_roots(static_cast<const int16_t*>(st->table.data), gf->n, logs, degree, first,
                                            static_cast<bch_search_term*>(st->terms.data), roots);
    const uint32_t written = found < output->count ? found : output->count;
    for (uint32_t i = 0; i < written; i++) {
        positions[i] = static_cast<uint16_t>(bch_codec_exponent_bit(c, gf->n - static_cast<uint32_t>(roots[i])));
    }
    if (found != degree || found > output->count) {
        return -1;
    }
    return static_cast<int>(found);
}

int chien_run(bch_codec* c, bch_state_cell* cell, const bch_buffer* input, bch_buffer* output) {
    const uint16_t* lambda = static_cast<const uint16_t*>(input->data);
    // No roots to look for: a zero locator, or a constant one (the locator of a clean word).
    if (!bytes_any(reinterpret_cast<const uint8_t*>(lambda), (c->correctable_bits + 1) * sizeof(uint16_t), 0xFFFF)) {
        return 0;
    }
    return chien_search(c, static_cast<chien_state*>(cell->state), lambda, output);
}

// g(x) = product of (x - alpha^j) over the cyclotomic cosets of 1..2t; its coefficients are binary.
// Returns the degree, or -1 on short memory or a non-binary product.
int generator_compute(bch_codec* c) {
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    const uint32_t bound = gf->m * t + 1;
    uint16_t* g = static_cast<uint16_t*>(bch_alloc_zeroed(static_cast<uint64_t>(bound + 1) * sizeof(uint16_t)));
    uint8_t* seen = static_cast<uint8_t*>(bch_alloc_zeroed(gf->n));
    int result = -1;
    uint32_t deg = 0;
    if (g == nullptr || seen == nullptr) {
        goto out;
    }
    g[0] = 1;
    for (uint32_t i = 1; i <= 2 * t; i++) {
        if (seen[i]) {
            continue;
        }
        uint32_t j = i;
        do {
            if (deg + 1 >= bound) {
                goto out;
            }
            seen[j] = 1;
            const uint16_t a = static_cast<uint16_t>(gf->alpha[j]);
            g[deg + 1] = g[deg];
            for (uint32_t q = deg; q >= 1; q--) {
                g[q] = static_cast<uint16_t>(g[q - 1] ^ bch_gf_mul(gf, a, g[q]));
            }
            g[0] = bch_gf_mul(gf, a, g[0]);
            deg++;
            j = (2 * j) % gf->n;
        } while (j != i);
    }
    if (deg != parity_bits(c)) {
        goto out;
    }
    for (uint32_t q = 0; q <= deg; q++) {
        if (g[q] > 1) {
            goto out;
        }
        if (q < deg && g[q] == 1) {
            bit_set(static_cast<uint8_t*>(c->generator.data), q);
        }
    }
    result = static_cast<int>(deg);
out:
    knrv_free(g);
    knrv_free(seen);
    return result;
}

int pipeline_build(bch_codec* c, bch_pipeline* pipeline, const bch_stage* const* stages) {
    bch_buffer* previous = nullptr;
    bool previous_has_output = true;
    for (uint32_t i = 0; stages != nullptr && stages[i] != nullptr; i++) {
        const bch_stage* stage = stages[i];
        if (i >= BCH_MAX_STAGES || !previous_has_output || stage->setup == nullptr || stage->run == nullptr ||
            stage->free == nullptr) {
            return -1;
        }
        bch_slot* slot = &pipeline->slots[i];
        slot->input = previous;
        bch_buffer* output = nullptr;
        if (stage->setup(c, &slot->state, &output) < 0) {
            return -1;
        }
        slot->stage = stage;
        slot->output = output;
        pipeline->count = static_cast<int32_t>(i + 1);
        previous = output;
        previous_has_output = output != nullptr;
    }
    return 0;
}

void pipeline_free(bch_pipeline* pipeline) {
    for (uint32_t i = 0; i < BCH_MAX_STAGES; i++) {
        bch_slot* slot = &pipeline->slots[i];
        if (slot->stage != nullptr) {
            slot->stage->free(&slot->state);
        }
        memset(slot, 0, sizeof(*slot));
    }
    pipeline->count = 0;
}

// Blocks this codec can run: a real shortened code whose tables, register and layout fit.
bool params_usable(const bch_code_params* p, uint32_t m, bool word_reversed) {
    if (m < 2 || m > BCH_MAX_FIELD_DEGREE || p->codeword_bits > (1u << m) - 1) {
        return false;
    }
    if (p->data_bits == 0 || p->data_bits % 8 != 0 || p->data_bits >= p->codeword_bits ||
        p->codeword_bits - p->data_bits > BCH_MAX_PARITY_BITS) {
        return false;
    }
    // In 64 bits: a doubled t that wraps would pass as a small code and size every buffer by the wrong t.
    if (p->correctable_bits == 0 || 2ull * p->correctable_bits >= (1u << m) - 1) {
        return false;
    }
    // Pad bits only round the codeword up to whole bytes; more would wrap the byte counts.
    if (p->pad_bits >= 8 || (p->codeword_bits + p->pad_bits) % 8 != 0) {
        return false;
    }
    if (word_reversed) {
        // The words are whole: the map of a bit of a partial word would fall past the buffer. The data
        // must fill the words before the parity words exactly.
        const uint32_t wc = (p->codeword_bits + p->pad_bits + 63) / 64;
        const uint32_t wp = (p->codeword_bits - p->data_bits + p->pad_bits + 63) / 64;
        if ((p->codeword_bits + p->pad_bits) % 64 != 0 || p->data_bits != 64 * (wc - wp)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const bch_stage bch_stage_encode = {encode_setup, encode_run, encode_free};
const bch_stage bch_stage_invert = {invert_setup, invert_run, invert_free};
const bch_stage bch_stage_syndromes = {syndrome_setup, syndrome_run, syndrome_free};
const bch_stage bch_stage_berlekamp = {berlekamp_setup, berlekamp_run, berlekamp_free};
const bch_stage bch_stage_chien = {chien_setup, chien_run, chien_free};

int bch_gf_init(bch_gf* gf, uint32_t primitive_poly, uint32_t m) {
    memset(gf, 0, sizeof(*gf));
    if (m < 1 || m > BCH_MAX_FIELD_DEGREE || (primitive_poly >> m) != 1) {
        return -1;
    }
    const uint32_t n = (1u << m) - 1;
    const uint32_t bytes = (n + 1) * BCH_GF_ELEMENT_SIZE;
    int16_t* log = static_cast<int16_t*>(bch_alloc_zeroed(bytes));
    int16_t* alpha = static_cast<int16_t*>(bch_alloc_zeroed(bytes));
    if (log == nullptr || alpha == nullptr) {
        knrv_free(log);
        knrv_free(alpha);
        return -1;
    }
    for (uint32_t x = 0; x <= n; x++) {
        log[x] = -1;
    }
    uint32_t h = 1;
    for (uint32_t i = 0; i < n; i++) {
        // A second visit of an element means the polynomial is not primitive.
        if (log[h] != -1) {
            knrv_free(log);
            knrv_free(alpha);
            return -1;
        }
        alpha[i] = static_cast<int16_t>(h);
        log[h] = static_cast<int16_t>(i);
        h <<= 1;
        if (h & (1u << m)) {
            h ^= primitive_poly;
        }
    }
    gf->m = m;
    gf->n = n;
    gf->element_size = BCH_GF_ELEMENT_SIZE;
    gf->primitive_poly = primitive_poly;
    gf->log = log;
    gf->log_bytes = bytes;
    gf->alpha = alpha;
    gf->alpha_bytes = bytes;
    return 0;
}

void bch_gf_free(bch_gf* gf) {
    knrv_free(gf->log);
    knrv_free(gf->alpha);
    memset(gf, 0, sizeof(*gf));
}

int bch_buffer_init(bch_buffer* buffer, uint32_t element_size, uint32_t count) {
    buffer->data = bch_alloc_zeroed(static_cast<uint64_t>(element_size) * count);
    if (buffer->data == nullptr) {
        buffer->element_size = 0;
        buffer->count = 0;
        return -1;
    }
    buffer->element_size = element_size;
    buffer->count = count;
    return 0;
}

void bch_buffer_free(bch_buffer* buffer) {
    knrv_free(buffer->data);
    buffer->data = nullptr;
    buffer->element_size = 0;
    buffer->count = 0;
}

uint16_t bch_gf_mul(const bch_gf* gf, uint16_t a, uint16_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    return static_cast<uint16_t>(gf->alpha[mod_add(static_cast<uint32_t>(gf->log[a]), static_cast<uint32_t>(gf->log[b]), gf->n)]);
}

uint32_t bch_search_table_entries(uint32_t n, uint32_t t) { return n + (BCH_SEARCH_STEP - 1) * t; }

void bch_search_table_fill(int16_t* table, uint32_t entries, const int16_t* alpha, uint32_t n) {
    for (uint32_t i = 0, e = 0; i < entries; i++) {
        table[i] = alpha[e];
        e = (e + 1 == n) ? 0 : e + 1;
    }
}

// BCH_SEARCH_STEP positions a step, each in an accumulator of its own: a term's value at position l + i
// is table[log + i j], so a step reduces each logarithm once and its loads are independent.
uint32_t bch_search_roots(const int16_t* table, uint32_t n, const int32_t* logs, uint32_t degree, uint32_t first,
                          bch_search_term* terms, int32_t* roots) {
    if (degree == 0) {
        return 0;
    }
    if (degree == 1) {
        // Lambda_0 + Lambda_1 alpha^l = 0; with Lambda_0 = 0 the only root is x = 0, which is no alpha^l,
        // and a locator whose stated top is 0 is a constant.
        if (logs[0] < 0 || logs[1] < 0) {
            return 0;
        }
        uint32_t l = mod_add(static_cast<uint32_t>(logs[0]), n - static_cast<uint32_t>(logs[1]), n);
        l = (l == 0) ? n : l;
        if (l < first) {
            return 0;
        }
        roots[0] = static_cast<int32_t>(l);
        return 1;
    }
    const uint32_t constant = logs[0] < 0 ? 0 : static_cast<uint16_t>(table[logs[0]]);
    uint32_t count = 0;
    for (uint32_t j = 1; j <= degree; j++) {
        if (logs[j] >= 0) {
            terms[count].log = static_cast<uint32_t>((static_cast<uint64_t>(logs[j]) + static_cast<uint64_t>(j) * first) % n);
            terms[count].exponent = j;
            terms[count].advance = (BCH_SEARCH_STEP * j) % n;
            count++;
        }
    }
    static_assert(BCH_SEARCH_STEP == 8, "one accumulator per position of a step");
    uint32_t found = 0;
    for (uint32_t l = first; l <= n; l += BCH_SEARCH_STEP) {
        // In named variables: as an array the compiler keeps them in memory, a store and a load a term.
        uint32_t v0 = constant, v1 = constant, v2 = constant, v3 = constant;
        uint32_t v4 = constant, v5 = constant, v6 = constant, v7 = constant;
        for (bch_search_term* term = terms; term < terms + count; term++) {
            // Position l + i of the term is i exponents further along the table.
            const int16_t* at = table + term->log;
            const size_t stride = term->exponent;
            v0 ^= static_cast<uint16_t>(*at);
            v1 ^= static_cast<uint16_t>(*(at += stride));
            v2 ^= static_cast<uint16_t>(*(at += stride));
            v3 ^= static_cast<uint16_t>(*(at += stride));
            v4 ^= static_cast<uint16_t>(*(at += stride));
            v5 ^= static_cast<uint16_t>(*(at += stride));
            v6 ^= static_cast<uint16_t>(*(at += stride));
            v7 ^= static_cast<uint16_t>(*(at += stride));
            term->log = mod_add(term->log, term->advance, n);
        }
        uint32_t zero = static_cast<uint32_t>(v0 == 0) | (static_cast<uint32_t>(v1 == 0) << 1) |
                        (static_cast<uint32_t>(v2 == 0) << 2) | (static_cast<uint32_t>(v3 == 0) << 3) |
                        (static_cast<uint32_t>(v4 == 0) << 4) | (static_cast<uint32_t>(v5 == 0) << 5) |
                        (static_cast<uint32_t>(v6 == 0) << 6) | (static_cast<uint32_t>(v7 == 0) << 7);
        if (zero == 0) {
            continue;
        }
        if (n - l < BCH_SEARCH_STEP - 1) {
            zero &= (1u << (n - l + 1)) - 1;
        }
        while (zero != 0) {
            roots[found++] = static_cast<int32_t>(l + static_cast<uint32_t>(__builtin_ctz(zero)));
            if (found == degree) {
                return found;
            }
            zero &= zero - 1;
        }
    }
    return found;
}

uint32_t bch_codec_exponent_bit(const bch_codec* codec, uint32_t e) {
    if (codec->word_mask == 0) {
        const uint32_t p = parity_bits(codec);
        return e < p ? codec->data_bits + e : e - p;
    }
    return ((codec->pad_bits + e) ^ codec->word_mask) - codec->codeword_offset;
}

uint32_t bch_codec_bytes(const bch_codec* codec) { return (codec->codeword_bits + codec->pad_bits + 7) / 8; }

uint32_t bch_codec_parity_bytes(const bch_codec* codec) { return parity_area_bytes(codec); }

uint32_t bch_codec_generator_terms(const bch_codec* codec) {
    uint32_t terms = 1;
    const uint8_t* g = static_cast<const uint8_t*>(codec->generator.data);
    for (uint32_t j = 0; j < parity_bits(codec); j++) {
        terms += static_cast<uint32_t>(bit_get(g, j));
    }
    return terms;
}

bch_codec* bch_codec_create(const bch_code_params* params, const bch_stage* const* encode_stages,
                            const bch_stage* const* decode_stages, bool word_reversed) {
    const uint32_t m = field_degree_for(params->codeword_bits);
    if (!params_usable(params, m, word_reversed)) {
        return nullptr;
    }
    bch_codec* c = static_cast<bch_codec*>(bch_alloc_zeroed(sizeof(bch_codec)));
    if (c == nullptr) {
        return nullptr;
    }
    c->gf = static_cast<bch_gf*>(bch_alloc_zeroed(sizeof(bch_gf)));
    if (c->gf == nullptr || bch_gf_init(c->gf, params->primitive_poly, m) < 0) {
        goto fail;
    }
    c->codeword_bits = params->codeword_bits;
    c->data_bits = params->data_bits;
    c->correctable_bits = params->correctable_bits;
    c->pad_bits = params->pad_bits;
    if (word_reversed) {
        c->word_mask = BCH_LAYOUT_WORD_MASK;
        c->codeword_offset = 0u - BCH_LAYOUT_WORD_BITS * ((c->codeword_bits + c->pad_bits + 63) / 64);
        c->parity_offset = 0u - BCH_LAYOUT_WORD_BITS * ((c->codeword_bits - c->data_bits + c->pad_bits + 63) / 64);
    }
    if (bch_buffer_init(&c->generator, 1, bch_codec_parity_bytes(c)) < 0) {
        goto fail;
    }
    if (generator_compute(c) < 0 || bch_codec_generator_terms(c) != params->generator_terms) {
        goto fail;
    }
    if (remainder_table_build(c) < 0) {
        goto fail;
    }
    if (pipeline_build(c, &c->encode, encode_stages) < 0 || pipeline_build(c, &c->decode, decode_stages) < 0) {
        goto fail;
    }
    return c;
fail:
    bch_codec_free(c);
    return nullptr;
}

bch_codec* bch_codec_create_11bit(void) {
    static const bch_stage* const encode[] = {&bch_stage_encode, &bch_stage_invert, nullptr};
    static const bch_stage* const decode[] = {&bch_stage_invert, &bch_stage_syndromes, &bch_stage_berlekamp,
                                              &bch_stage_chien, nullptr};
    return bch_codec_create(&bch_params_11bit, encode, decode, true);
}

void bch_codec_free(bch_codec* codec) {
    if (codec == nullptr) {
        return;
    }
    pipeline_free(&codec->encode);
    pipeline_free(&codec->decode);
    if (codec->gf != nullptr) {
        bch_gf_free(codec->gf);
        knrv_free(codec->gf);
    }
    bch_buffer_free(&codec->generator);
    bch_buffer_free(&codec->remainder_table);
    knrv_free(codec);
}

int bch_pipeline_run(bch_codec* codec, bch_pipeline* pipeline, const bch_buffer* input, bch_buffer* output) {
    if (pipeline->count <= 0) {
        return -1;
    }
    bch_slot* last = &pipeline->slots[pipeline->count - 1];
    const bch_buffer* in = input;
    for (bch_slot* slot = pipeline->slots; slot < last; slot++) {
        slot->stage->run(codec, &slot->state, in, slot->output);
        in = slot->output;
    }
    return last->stage->run(codec, &last->state, in, output);
}

int bch_codec_encode(bch_codec* codec, const uint8_t* data, uint8_t* codeword) {
    bch_buffer in = {const_cast<uint8_t*>(data), 1, codec->data_bits / 8};
    bch_buffer out = {codeword, 1, bch_codec_bytes(codec)};
    return bch_pipeline_run(codec, &codec->encode, &in, &out);
}

int bch_codec_decode(bch_codec* codec, const uint8_t* codeword, uint16_t* positions) {
    bch_buffer in = {const_cast<uint8_t*>(codeword), 1, bch_codec_bytes(codec)};
    bch_buffer out = {positions, 2, codec->correctable_bits};
    return bch_pipeline_run(codec, &codec->decode, &in, &out);
}
