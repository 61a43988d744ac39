// The equalisation model: the manufacturing-data number format, the equalisation and retention blobs,
// and the two tables built from them once per channel (read offsets over cycles, reads and age; retention
// times per cycle step). All arithmetic is the round-toward-zero binary32 of softfloat.h.
#pragma once

#include <cstdint>

#include "nand/softfloat.h"

// Grids of the offset table.
#define DYNEQ_READ_BUCKETS 11u
#define DYNEQ_AGE_BUCKETS 24u
#define DYNEQ_ENTRIES_PER_CYCLE (DYNEQ_READ_BUCKETS * DYNEQ_AGE_BUCKETS)  // 264
#define DYNEQ_TYPE1_CYCLE_STEPS 21u
#define DYNEQ_TYPE2_CYCLE_STEPS 12u
#define DYNEQ_TYPE3_CYCLE_STEPS 31u
#define DYNEQ_MAX_CYCLE_STEPS DYNEQ_TYPE3_CYCLE_STEPS

extern const uint32_t dyneq_read_axis[DYNEQ_READ_BUCKETS];
extern const uint32_t dyneq_age_axis[DYNEQ_AGE_BUCKETS];
extern const uint32_t dyneq_type1_cycles[DYNEQ_TYPE1_CYCLE_STEPS];
extern const uint32_t dyneq_type2_cycles[DYNEQ_TYPE2_CYCLE_STEPS];
extern const uint32_t dyneq_type3_cycles[DYNEQ_TYPE3_CYCLE_STEPS];

// Blob layouts: byte offsets and lengths.
#define DYNEQ_EQ_BLOB_SHORT 21u
#define DYNEQ_EQ_BLOB_LONG 23u
#define DYNEQ_EQ_OFF_TYPE 0u
#define DYNEQ_EQ_OFF_GRANULARITY 1u
#define DYNEQ_EQ_OFF_DIVISOR 2u
#define DYNEQ_EQ_OFF_PARAMS 5u      // p0..p7, then p8 in the long form
#define DYNEQ_EQ_PARAMS 9u
#define DYNEQ_RETENTION_BLOB 27u
#define DYNEQ_RETENTION_OFF_TYPE 0u
#define DYNEQ_RETENTION_OFF_PARAMS 1u
#define DYNEQ_RETENTION_PARAMS 13u

// Manufacturing-data inputs: a cycle threshold below this counts in thousands; the retention model's
// second input when the manufacturing data gives none; its field counts in thousands.
#define DYNEQ_CYCLE_THRESHOLD_THOUSANDS_BELOW 1000u
#define DYNEQ_CYCLE_THRESHOLD_UNIT 1000u
#define DYNEQ_SECOND_INPUT_DEFAULT 20000u
#define DYNEQ_SECOND_INPUT_UNIT 1000u

// Retention search: ten years of 365 days, to within one day.
#define DYNEQ_RETENTION_MAX_SECONDS 315360000u
#define DYNEQ_SECONDS_PER_DAY 86400u
// Raw bit error limits by ECC strength, as numerator / DYNEQ_ERROR_LIMIT_DENOMINATOR.
#define DYNEQ_ECC_STRENGTH_39 39
#define DYNEQ_ECC_STRENGTH_49 49
#define DYNEQ_ERROR_LIMIT_39 750
#define DYNEQ_ERROR_LIMIT_49 1300
#define DYNEQ_ERROR_LIMIT_DENOMINATOR 1000000

// Messages, all at the error level.
#define DYNEQ_MSG_NO_EQ_INFO "%s: No equalization information present for capable hardware.\n"
#define DYNEQ_MSG_NO_RETENTION_INFO "%s: No retention information present for capable hardware.\n"
#define DYNEQ_MSG_EXCESS_EQ_INFO "%s: Excess equalization information present for non-capable hardware.\n"
#define DYNEQ_MSG_EQ_UNDECODABLE "%s: Unable to decode equalization parameters.\n"
#define DYNEQ_MSG_EQ_UNKNOWN_TYPE "%s: Unknown equalization parameter %d\n"
#define DYNEQ_MSG_EQ_ZERO_SCALE "%s: Invalid equalization granularity %d or divisor %d.\n"
#define DYNEQ_MSG_RETENTION_UNDECODABLE "%s: Unable to decode endurance parameters.\n"
#define DYNEQ_MSG_UNKNOWN_ECC "%s: Unknown ECC strength %d\n"
#define DYNEQ_MSG_UNKNOWN_ENDURANCE_TYPE "%s: Unknown endurance type %d.\n"
#define DYNEQ_MSG_NO_MEMORY "%s: Equalization %s allocation failure (no memory).\n"

// Retention record: one allocation, the values following the header.
struct dyneq_retention {
    uint64_t size;                // 32 + 4 x entries
    uint64_t cycle_steps;         // of the retention model's own type: NOT the number of entries
    const uint32_t* cycles;       // that type's cycle axis
    uint32_t* values;             // seconds, one per cycle step of the equalisation model
};
static_assert(sizeof(dyneq_retention) == 32);
static_assert(__builtin_offsetof(dyneq_retention, cycle_steps) == 8);
static_assert(__builtin_offsetof(dyneq_retention, cycles) == 16);
static_assert(__builtin_offsetof(dyneq_retention, values) == 24);

// Entries a reader may take from values[]: the record's size says it, whatever its cycle_steps says.
inline uint64_t dyneq_retention_entries(const dyneq_retention* r) { return (r->size - sizeof(*r)) / 4; }

struct dyneq_model {
    uint64_t cycle_steps;       // 0 until an offset table exists
    const uint32_t* cycles;
    uint64_t read_buckets;
    const uint32_t* reads;
    uint64_t age_buckets;
    const uint32_t* ages;
    int8_t* table;              // cycle_steps x 264, index (cycle x 11 + read) x 24 + age
    dyneq_retention* retention;
    uint64_t table_bytes;
};
static_assert(sizeof(dyneq_model) == 72);
static_assert(__builtin_offsetof(dyneq_model, table) == 48);
static_assert(__builtin_offsetof(dyneq_model, retention) == 56);

// What the manufacturing data and the driver parameters give the model builder.
struct dyneq_model_source {
    bool capable;                    // the channel's profile offers equalisation
    const uint8_t* eq_blob;          // NAND field 8; null or length 0 when absent
    uint32_t eq_length;
    const uint8_t* retention_blob;   // NAND field 7; null or length 0 when absent
    uint32_t retention_length;
    uint32_t cycle_threshold;        // NAND field 9 as given (thousands when below 1000)
    uint16_t second_input;           // NAND field 10 in thousands; 0 when absent
    bool load_midprom;               // driver parameter TESSELA_LOAD_MIDPROM
    bool bypass_ecc;                 // driver parameter BYPASS_ECC
};

// A 16-bit little-endian manufacturing-data number: signed 11-bit mantissa in bits 15-5, signed 5-bit
// exponent in bits 4-0, scaled by |e - 2| multiplications by 10 or by 1/10.
sf32 dyneq_decode_number(uint16_t raw);

// The model values, exposed so that their callers and tests see the same evaluation.
sf32 dyneq_eq_model_value(int type, const sf32 p[DYNEQ_EQ_PARAMS], sf32 n, sf32 r, sf32 a);
struct dyneq_retention_params {
    int type;
    sf32 w[DYNEQ_RETENTION_PARAMS];
    sf32 y;  // the second input
};
sf32 dyneq_retention_model_value(const dyneq_retention_params* params, sf32 x, sf32 t);
// Storage time in seconds, rounded up to whole days, until the model's raw bit error rate reaches
// the limit; at most ten years.
uint32_t dyneq_retention_time(const dyneq_retention_params* params, uint32_t cycles, sf32 limit);

// Builds the model from the sources, or returns null (nothing to build, the loader is off, or no
// memory); the tables it could not build are left out with a message.
dyneq_model* dyneq_load_params(const char* name, const dyneq_model_source* source, int ecc_strength);
// Offset table; 0, or -22 (undecodable blob, unknown type, zero granularity or divisor) or -12.
int dyneq_build_eq_table(const char* name, dyneq_model* model, const uint8_t* blob, uint32_t length,
                         uint32_t cycle_threshold);
// Retention record for the cycle steps the model has; 0, or -22 or -12.
int dyneq_build_retention_table(const char* name, dyneq_model* model, const uint8_t* blob, uint32_t length,
                                uint32_t second_input, int ecc_strength, bool bypass_ecc);
// Frees the model and both tables; null is ignored.
void dyneq_free_model(dyneq_model* model);
