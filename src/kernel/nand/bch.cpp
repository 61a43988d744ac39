// BCH codec: field tables, the generator polynomial, the stages of the encode and decode pipelines,
// and the two buffer layouts.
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

inline uint16_t gf_mul(const bch_gf* gf, uint16_t a, uint16_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    uint32_t e = static_cast<uint32_t>(gf->log[a]) + static_cast<uint32_t>(gf->log[b]);
    if (e >= gf->n) {
        e -= gf->n;
    }
    return static_cast<uint16_t>(gf->alpha[e]);
}

// Buffer bit that holds the coefficient of x^e. Normal layout: parity exponents after the data,
// data exponent N - K + i at bit i. Word-reversed: the codeword map of pad + e, which is where the
// media of that layout were written and where the encoder puts both data and parity.
inline uint32_t exponent_bit(const bch_codec* c, uint32_t e) {
    if (c->word_mask == 0) {
        uint32_t p = parity_bits(c);
        return e < p ? c->data_bits + e : e - p;
    }
    return ((c->pad_bits + e) ^ c->word_mask) - c->codeword_offset;
}

uint32_t field_degree_for(uint32_t n_bits) {
    uint32_t m = 0;
    while (m < 31 && (1u << m) < n_bits) {
        m++;
    }
    return (n_bits == 0) ? 0 : (m == 0 ? 1 : m);
}

// Systematic encoding into out (its parity area rewritten): the parity is x^P d(x) mod g(x).
int bch_encode_into(const bch_codec* c, const uint8_t* in, uint8_t* out) {
    const uint32_t k = c->data_bits;
    const uint32_t p = parity_bits(c);
    const uint32_t words = (p + 63) / 64;
    uint64_t reg[BCH_MAX_PARITY_BITS / 64] = {};
    uint64_t g[BCH_MAX_PARITY_BITS / 64] = {};
    const uint8_t* gbytes = static_cast<const uint8_t*>(c->generator.data);
    for (uint32_t j = 0; j < p; j++) {
        if (bit_get(gbytes, j)) {
            g[j / 64] |= 1ull << (j % 64);
        }
    }
    const uint32_t top_word = (p - 1) / 64;
    const uint32_t top_bit = (p - 1) % 64;
    const uint64_t top_mask = (top_bit == 63) ? ~0ull : ((1ull << (top_bit + 1)) - 1);
    for (uint32_t i = k; i-- > 0;) {
        const uint64_t f = static_cast<uint64_t>(bit_get(in, exponent_bit(c, p + i))) ^ ((reg[top_word] >> top_bit) & 1);
        for (uint32_t w = words; w-- > 1;) {
            reg[w] = (reg[w] << 1) | (reg[w - 1] >> 63);
        }
        reg[0] <<= 1;
        reg[top_word] &= top_mask;
        if (f != 0) {
            for (uint32_t w = 0; w < words; w++) {
                reg[w] ^= g[w];
            }
        }
    }
    if (in != out) {
        memcpy(out, in, k / 8);
    }
    memset(out + k / 8, 0, bch_codec_parity_bytes(c));
    for (uint32_t j = 0; j < p; j++) {
        if ((reg[j / 64] >> (j % 64)) & 1) {
            bit_set(out, exponent_bit(c, j));
        }
    }
    return 0;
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
    return bch_encode_into(c, static_cast<const uint8_t*>(input->data), static_cast<uint8_t*>(output->data));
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
    bch_buffer mask;       // complement of the parity area of the all-ones message's codeword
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
    const uint32_t parity_bytes = bch_codec_parity_bytes(c);
    if (bch_buffer_init(&s->mask, 1, parity_bytes) < 0 || bch_buffer_init(&s->codeword, 1, bch_codec_bytes(c)) < 0) {
        invert_free(cell);
        return -1;
    }
    uint8_t* cw = static_cast<uint8_t*>(s->codeword.data);
    memset(cw, 0xFF, c->data_bits / 8);
    bch_encode_into(c, cw, cw);
    uint8_t* mask = static_cast<uint8_t*>(s->mask.data);
    for (uint32_t i = 0; i < parity_bytes; i++) {
        mask[i] = static_cast<uint8_t>(~cw[c->data_bits / 8 + i]);
    }
    *output = &s->codeword;
    return 0;
}

int invert_run(bch_codec* c, bch_state_cell* cell, const bch_buffer* input, bch_buffer* output) {
    const invert_state* s = static_cast<const invert_state*>(cell->state);
    uint8_t* out = static_cast<uint8_t*>(output->data);
    if (input->data != output->data) {
        memcpy(out, input->data, bch_codec_bytes(c));
    }
    const uint8_t* mask = static_cast<const uint8_t*>(s->mask.data);
    uint8_t* parity = out + c->data_bits / 8;
    for (uint32_t i = 0; i < s->mask.count; i++) {
        parity[i] ^= mask[i];
    }
    return 0;
}

struct syndrome_state {
    bch_buffer syndromes;  // S_1..S_2t
};

void syndrome_free(bch_state_cell* cell) {
    syndrome_state* s = static_cast<syndrome_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->syndromes);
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
    if (bch_buffer_init(&s->syndromes, 2, 2 * c->correctable_bits) < 0) {
        syndrome_free(cell);
        return -1;
    }
    *output = &s->syndromes;
    return 0;
}

// Only the N codeword bits count: pad bits are not coefficients of the codeword polynomial.
int syndrome_run(bch_codec* c, bch_state_cell*, const bch_buffer* input, bch_buffer* output) {
    const bch_gf* gf = c->gf;
    const uint8_t* cw = static_cast<const uint8_t*>(input->data);
    uint16_t* s = static_cast<uint16_t*>(output->data);
    const uint32_t two_t = 2 * c->correctable_bits;
    memset(s, 0, two_t * sizeof(uint16_t));
    for (uint32_t e = 0; e < c->codeword_bits; e++) {
        if (!bit_get(cw, exponent_bit(c, e))) {
            continue;
        }
        uint32_t idx = e;
        for (uint32_t j = 0; j < two_t; j++) {
            s[j] = static_cast<uint16_t>(s[j] ^ gf->alpha[idx]);
            idx += e;
            if (idx >= gf->n) {
                idx -= gf->n;
            }
        }
    }
    return 0;
}

struct berlekamp_state {
    bch_buffer lambda;
    bch_buffer next;
    bch_buffer b;
    bch_buffer locator;    // Lambda_0..Lambda_t
};

void berlekamp_free(bch_state_cell* cell) {
    berlekamp_state* s = static_cast<berlekamp_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->lambda);
        bch_buffer_free(&s->next);
        bch_buffer_free(&s->b);
        bch_buffer_free(&s->locator);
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
    const uint32_t work = 2 * c->correctable_bits + 3;
    if (bch_buffer_init(&s->lambda, 2, work) < 0 || bch_buffer_init(&s->next, 2, work) < 0 ||
        bch_buffer_init(&s->b, 2, work) < 0 || bch_buffer_init(&s->locator, 2, c->correctable_bits + 1) < 0) {
        berlekamp_free(cell);
        return -1;
    }
    *output = &s->locator;
    return 0;
}

int berlekamp_run(bch_codec* c, bch_state_cell* cell, const bch_buffer* input, bch_buffer* output) {
    berlekamp_state* st = static_cast<berlekamp_state*>(cell->state);
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    const uint32_t work = st->lambda.count;
    const uint16_t* syn = static_cast<const uint16_t*>(input->data);  // syn[j - 1] = S_j
    uint16_t* lambda = static_cast<uint16_t*>(st->lambda.data);
    uint16_t* next = static_cast<uint16_t*>(st->next.data);
    uint16_t* b = static_cast<uint16_t*>(st->b.data);
    memset(lambda, 0, work * sizeof(uint16_t));
    memset(b, 0, work * sizeof(uint16_t));
    lambda[0] = 1;
    b[0] = 1;
    uint16_t gamma = 1;
    int32_t k = 0;
    for (uint32_t r = 0; r < t; r++) {
        uint16_t delta = 0;
        for (uint32_t j = 0; j <= t; j++) {
            int32_t si = static_cast<int32_t>(2 * r + 1) - static_cast<int32_t>(j);
            if (si >= 1) {
                delta = static_cast<uint16_t>(delta ^ gf_mul(gf, lambda[j], syn[si - 1]));
            }
        }
        for (uint32_t j = 0; j <= t; j++) {
            uint16_t v = gf_mul(gf, gamma, lambda[j]);
            if (j >= 1) {
                v = static_cast<uint16_t>(v ^ gf_mul(gf, delta, b[j - 1]));
            }
            next[j] = v;
        }
        if (k < 0 || delta == 0) {
            for (uint32_t j = work; j-- > 0;) {
                b[j] = (j >= 2) ? b[j - 2] : 0;
            }
            k += 2;
        } else {
            b[0] = 0;
            for (uint32_t j = 1; j < work; j++) {
                b[j] = (j - 1 <= t) ? lambda[j - 1] : 0;
            }
            k = -k;
            gamma = delta;
        }
        memcpy(lambda, next, (t + 1) * sizeof(uint16_t));
    }
    memcpy(output->data, lambda, (t + 1) * sizeof(uint16_t));
    return 0;
}

struct chien_state {
    bch_buffer logs;       // 2t + 1 work logarithms, t + 1 used
};

void chien_free(bch_state_cell* cell) {
    chien_state* s = static_cast<chien_state*>(cell->state);
    if (s != nullptr) {
        bch_buffer_free(&s->logs);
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
    if (bch_buffer_init(&s->logs, 4, 2 * c->correctable_bits + 1) < 0) {
        chien_free(cell);
        return -1;
    }
    *output = nullptr;
    return 0;
}

int chien_run(bch_codec* c, bch_state_cell* cell, const bch_buffer* input, bch_buffer* output) {
    const bch_gf* gf = c->gf;
    const uint32_t t = c->correctable_bits;
    const uint16_t* lambda = static_cast<const uint16_t*>(input->data);
    int32_t* w = static_cast<int32_t*>(static_cast<chien_state*>(cell->state)->logs.data);
    uint16_t* positions = static_cast<uint16_t*>(output->data);
    uint32_t d = 0;
    for (uint32_t j = 0; j <= t; j++) {
        w[j] = gf->log[lambda[j]];
        if (lambda[j] != 0) {
            d = j + 1;
        }
    }
    if (d == 0) {
        return 0;
    }
    const int32_t n = static_cast<int32_t>(gf->n);
    uint32_t count = 0;
    bool outside = false;
    for (uint32_t l = 1; l <= gf->n; l++) {
        uint16_t s = 0;
        for (uint32_t j = 0; j <= t; j++) {
            if (w[j] == -1) {
                continue;
            }
            int32_t v = w[j] + static_cast<int32_t>(j) + 1;
            if (v >= n) {
                v -= n;
            }
            w[j] = v;
            s = static_cast<uint16_t>(s ^ gf->alpha[v]);
        }
        if (s != 0) {
            continue;
        }
        const uint32_t e = gf->n - l;
        // A root beyond the shortened codeword names no bit of it: the pattern is not one we can place.
        if (e >= c->codeword_bits) {
            outside = true;
            continue;
        }
        if (count < output->count) {
            positions[count] = static_cast<uint16_t>(exponent_bit(c, e));
        }
        count++;
    }
    if (outside || count != d - 1 || count > output->count) {
        return -1;
    }
    return static_cast<int>(count);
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
                g[q] = static_cast<uint16_t>(g[q - 1] ^ gf_mul(gf, a, g[q]));
            }
            g[0] = gf_mul(gf, a, g[0]);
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
        // The data must fill the words before the parity words exactly.
        const uint32_t wc = (p->codeword_bits + p->pad_bits + 63) / 64;
        const uint32_t wp = (p->codeword_bits - p->data_bits + p->pad_bits + 63) / 64;
        if (p->data_bits != 64 * (wc - wp)) {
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

uint32_t bch_codec_bytes(const bch_codec* codec) { return (codec->codeword_bits + codec->pad_bits + 7) / 8; }

uint32_t bch_codec_parity_bytes(const bch_codec* codec) {
    return (codec->codeword_bits - codec->data_bits + codec->pad_bits + 7) / 8;
}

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
    knrv_free(codec);
}

int bch_pipeline_run(bch_codec* codec, bch_pipeline* pipeline, const bch_buffer* input, bch_buffer* output) {
    int result = -1;
    for (int32_t i = 0; i < pipeline->count; i++) {
        bch_slot* slot = &pipeline->slots[i];
        const bch_buffer* in = (i == 0) ? input : slot->input;
        bch_buffer* out = (i == pipeline->count - 1) ? output : slot->output;
        result = slot->stage->run(codec, &slot->state, in, out);
    }
    return result;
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
