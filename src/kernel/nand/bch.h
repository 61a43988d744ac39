// BCH codec: shortened narrow-sense binary BCH codes built from a constant block, with an encode and a
// decode pipeline of stages whose buffers are all taken when the codec is created, and the root search
// of error locators that the software correction of checkbyte records shares.
#pragma once

#include <cstdint>

#define BCH_MAX_STAGES 5u            // stage slots per pipeline
#define BCH_GF_ELEMENT_SIZE 2u       // bytes of a field element in the tables
#define BCH_MAX_FIELD_DEGREE 15u     // the tables hold logarithms as i16
#define BCH_MAX_PARITY_BITS 1024u    // the remainder register lives on the stack
#define BCH_MAX_PARITY_WORDS (BCH_MAX_PARITY_BITS / 64u)
#define BCH_REMAINDER_STEP_BYTES 4u  // message bytes one step of the division by g(x) takes
#define BCH_REMAINDER_WIDE_BYTES 8u  // the same for a register of two words, whose rows are half as long
#define BCH_REMAINDER_TABLE_ENTRIES 256u
#define BCH_SEARCH_STEP 8u           // positions the root search evaluates per step
#define BCH_LAYOUT_WORD_BITS 64u     // the word-reversed layout reverses 64-bit words
#define BCH_LAYOUT_WORD_MASK 0xFFFFFFC0u
#define BCH_POSITION_NONE 0xFFFFu    // an unused entry of a position list

// A constant code block. The generator polynomial is computed at creation (LCM of the minimal
// polynomials of alpha^1..alpha^2t); creation refuses a block whose computed g(x) does not have
// generator_terms nonzero terms and degree codeword_bits - data_bits.
struct bch_code_params {
    uint32_t codeword_bits;      // N: data and parity, without pad
    uint32_t data_bits;          // K, a multiple of 8
    uint32_t correctable_bits;   // t
    uint32_t primitive_poly;     // of GF(2^m), with its x^m term
    uint32_t pad_bits;           // round the codeword up to whole bytes; not codeword bits
    uint32_t generator_terms;    // nonzero terms of g(x), the leading term included
};

extern const bch_code_params bch_params_11bit;   // the channel's codec, old-media chunks of 240 bytes
extern const bch_code_params bch_params_mac24;   // media header, at most 24 data pads
extern const bch_code_params bch_params_mac32;   // media header, 25 to 32 data pads

// Field tables: log[0] = -1; alpha[i] = alpha^i for i < n.
struct bch_gf {
    uint32_t m;
    uint32_t n;                  // 2^m - 1
    uint32_t element_size;
    uint32_t primitive_poly;
    int16_t* log;                // n + 1 entries
    uint32_t log_bytes;
    int16_t* alpha;              // n + 1 entries
    uint32_t alpha_bytes;
};

// 0, or -1 when memory is short or the polynomial is not primitive of degree m (nothing kept then).
int bch_gf_init(bch_gf* gf, uint32_t primitive_poly, uint32_t m);
void bch_gf_free(bch_gf* gf);
// a b in the field.
uint16_t bch_gf_mul(const bch_gf* gf, uint16_t a, uint16_t b);

// What stages pass to each other.
struct bch_buffer {
    void* data;
    uint32_t element_size;       // 1, 2 or 4; 8 and more for the stages' own tables
    uint32_t count;
};

// size x count zeroed bytes: 0, or -1 when memory is short.
int bch_buffer_init(bch_buffer* buffer, uint32_t element_size, uint32_t count);
void bch_buffer_free(bch_buffer* buffer);

struct bch_codec;

// What a stage's setup allocated, owned by the stage.
struct bch_state_cell {
    void* state;
    uint32_t size;
};

// A stage: setup allocates its buffers and names its output (none for a stage that must be last).
struct bch_stage {
    int (*setup)(bch_codec* codec, bch_state_cell* state, bch_buffer** output);
    int (*run)(bch_codec* codec, bch_state_cell* state, const bch_buffer* input, bch_buffer* output);
    void (*free)(bch_state_cell* state);
};

struct bch_slot {
    bch_buffer* input;           // the previous slot's output; none for the first
    bch_buffer* output;          // set by the stage's setup
    bch_state_cell state;
    const bch_stage* stage;      // set once the setup succeeded
};

struct bch_pipeline {
    int32_t count;
    bch_slot slots[BCH_MAX_STAGES];
};

struct bch_codec {
    uint32_t codeword_bits;      // N
    uint32_t data_bits;          // K
    uint32_t correctable_bits;   // t
    uint32_t pad_bits;
    bch_buffer generator;        // bit j = g_j, j < N - K; the leading term is implicit
    bch_gf* gf;
    // Division by g(x), remainder_step message bytes a step (BCH_REMAINDER_WIDE_BYTES for a register of
    // two words, else BCH_REMAINDER_STEP_BYTES: at most 32 KiB of tables). The register is
    // remainder_words u64, most significant first: the coefficient of x^(N-K-1) at bit 63 of word 0,
    // remainder_shift zero bits at the bottom. Table k (of remainder_step) entry v is
    // v(x) x^(N-K+8k) mod g(x) in that form.
    bch_buffer remainder_table;
    uint32_t remainder_words;
    uint32_t remainder_shift;
    uint32_t remainder_step;
    uint32_t remainder_whole_steps;   // the data area is whole steps in the order they are taken
    // Layout words: all 0 in the normal layout. In the word-reversed layout x maps to
    // ((x ^ word_mask) - offset) mod 2^32, i.e. the 64-bit words of the area in reverse order.
    uint32_t word_mask;
    uint32_t codeword_offset;
    uint32_t parity_offset;
    bch_pipeline encode;
    bch_pipeline decode;
};

extern const bch_stage bch_stage_encode;      // systematic encoding, by the remainder table
extern const bch_stage bch_stage_invert;      // parity inversion: an all-ones message encodes to all ones
extern const bch_stage bch_stage_syndromes;   // S_1..S_2t from the remainder; all 0 when it is 0
extern const bch_stage bch_stage_berlekamp;   // inversionless Berlekamp-Massey, two steps per iteration
extern const bch_stage bch_stage_chien;       // roots of the locator as bit positions; must be last

// Stage lists end with a null entry, at most BCH_MAX_STAGES each. None when memory is short, a stage
// lacks a function, a stage without output is not last, or the block is not a code this codec can run;
// nothing stays allocated then.
bch_codec* bch_codec_create(const bch_code_params* params, const bch_stage* const* encode_stages,
                            const bch_stage* const* decode_stages, bool word_reversed);
// The channel's 11-bit codec: encode [encoder, inversion], decode [inversion, syndromes,
// Berlekamp-Massey, Chien search], word-reversed layout.
bch_codec* bch_codec_create_11bit(void);
// Accepts none.
void bch_codec_free(bch_codec* codec);

// (N + pad + 7) / 8; the parity area starts at byte K / 8.
uint32_t bch_codec_bytes(const bch_codec* codec);
uint32_t bch_codec_parity_bytes(const bch_codec* codec);
// The buffer bit that holds the coefficient of x^e, e < N. Normal layout: the parity exponents after
// the data, data exponent N - K + i at bit i. Word-reversed: the codeword map of pad + e, where the
// media of that layout were written.
uint32_t bch_codec_exponent_bit(const bch_codec* codec, uint32_t e);
// Nonzero terms of the computed g(x), the leading term included.
uint32_t bch_codec_generator_terms(const bch_codec* codec);

// One nonzero coefficient of a locator above its constant term, as the root search advances it.
struct bch_search_term {
    uint32_t log;                // logarithm of the term at the first position of the step
    uint32_t exponent;           // j of the coefficient
    uint32_t advance;            // BCH_SEARCH_STEP x j mod n
};

// Entries of a search table of a field of n nonzero elements for locators of degree up to t:
// table[i] = alpha^(i mod n), long enough to reach BCH_SEARCH_STEP positions past any logarithm.
uint32_t bch_search_table_entries(uint32_t n, uint32_t t);
void bch_search_table_fill(int16_t* table, uint32_t entries, const int16_t* alpha, uint32_t n);
// The roots alpha^l of the locator whose coefficients have the logarithms logs[0..degree] (-1 for 0),
// for l = first..n in increasing order, stopping once degree roots are found.
// Writes the l of each root to roots (room for degree entries) and returns their number; terms is work
// room for degree entries. A locator of degree 1 is solved without a search.
uint32_t bch_search_roots(const int16_t* table, uint32_t n, const int32_t* logs, uint32_t degree, uint32_t first,
                          bch_search_term* terms, int32_t* roots);

// Runs a pipeline: slot 0 reads the caller's input, the last slot writes the caller's output; the
// result is that of the last run (-1 for an empty pipeline).
int bch_pipeline_run(bch_codec* codec, bch_pipeline* pipeline, const bch_buffer* input, bch_buffer* output);

// Encodes the K / 8 data bytes of data into a codeword of bch_codec_bytes(); data and codeword may be
// the same buffer. Returns the pipeline's result (0).
int bch_codec_encode(bch_codec* codec, const uint8_t* data, uint8_t* codeword);
// The number of error bit positions written to positions (0..t, room for t entries), or -1 when the
// word cannot be corrected. The codeword is not changed; the caller flips the listed bits (byte p / 8,
// bit p mod 8). A root of the locator outside the shortened codeword makes the word uncorrectable.
int bch_codec_decode(bch_codec* codec, const uint8_t* codeword, uint16_t* positions);
