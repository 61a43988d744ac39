// The equalisation model: decoding the manufacturing-data blobs and building the offset table and the
// retention record. Expressions follow the models as written, one binary32 operation per step.
#include "nand/equalisation_model.h"

#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

// Axis order is table order: an entry's position along an axis is its index in the offset table,
// so changing an axis changes what the stored offsets mean.
const uint32_t dyneq_read_axis[DYNEQ_READ_BUCKETS] = {50000,  100000, 200000, 300000, 400000, 500000,
                                                      600000, 700000, 800000, 900000, 1000000};
// Ages in seconds, from one day (86400) to 500 days (43200000), with steps that widen as the age
// grows.
const uint32_t dyneq_age_axis[DYNEQ_AGE_BUCKETS] = {
    86400,   172800,  259200,   345600,   518400,   691200,   864000,   1036800,
    1382400, 1728000, 2073600,  2419200,  2764800,  3456000,  4147200,  4838400,
    6220800, 7603200, 8985600,  10368000, 17280000, 25920000, 34560000, 43200000};
const uint32_t dyneq_type1_cycles[DYNEQ_TYPE1_CYCLE_STEPS] = {
    5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000, 14000, 15000,
    16000, 17000, 18000, 19000, 20000, 21000, 22000, 23000, 24000, 25000};
const uint32_t dyneq_type2_cycles[DYNEQ_TYPE2_CYCLE_STEPS] = {1000, 2000, 3000, 4000, 5000, 6000,
                                                              7000, 7500, 8000, 8200, 8400, 8500};
const uint32_t dyneq_type3_cycles[DYNEQ_TYPE3_CYCLE_STEPS] = {
    3000,  4000,  5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000, 14000, 15000, 16000, 17000, 18000,
    19000, 20000, 21000, 22000, 23000, 24000, 25000, 26000, 27000, 28000, 29000, 30000, 31000, 32000, 33000};

namespace {

inline sf32 F(uint32_t bits) { return sf32{bits}; }
inline sf32 I(int32_t value) { return sf32_from_i32(value); }
inline sf32 add(sf32 a, sf32 b) { return sf32_add(a, b); }
inline sf32 sub(sf32 a, sf32 b) { return sf32_sub(a, b); }
inline sf32 mul(sf32 a, sf32 b) { return sf32_mul(a, b); }
inline sf32 div(sf32 a, sf32 b) { return sf32_div(a, b); }
inline sf32 ln(sf32 a) { return sf32_logf(a); }
inline sf32 ex(sf32 a) { return sf32_expf(a); }

uint16_t read_le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Cycle axis of a model type; false for an unknown type.
bool dyneq_cycle_axis(int type, const uint32_t** axis, uint64_t* steps) {
    // For an unknown type the outputs are left unset, so a caller must test the result before it
    // reads them.
    switch (type) {
    case 1:
        *axis = dyneq_type1_cycles;
        *steps = DYNEQ_TYPE1_CYCLE_STEPS;
        return true;
    case 2:
        *axis = dyneq_type2_cycles;
        *steps = DYNEQ_TYPE2_CYCLE_STEPS;
        return true;
    case 3:
        *axis = dyneq_type3_cycles;
        *steps = DYNEQ_TYPE3_CYCLE_STEPS;
        return true;
    default:
        return false;
    }
}

// One table entry from a model value h: h rounded up to the granularity, then divided. 64-bit
// arithmetic, so that h near the int32 limits cannot overflow; g and q are never 0 here.
int8_t dyneq_entry(int32_t h, uint32_t g, uint32_t q) {
    // Adding g - 1 before the division rounds a positive h up: h = 10, g = 4, q = 2 gives 13 / 4 =
    // 3 steps, then 4 * 3 / 2 = 6.
    const int64_t rounded = ((int64_t)h + (int64_t)g - 1) / (int64_t)g;
    // Only the low eight bits are kept, so a quotient outside the int8 range wraps instead of
    // saturating: 200 is stored as -56.
    return (int8_t)(uint8_t)(((int64_t)g * rounded / (int64_t)q) & 0xFF);
}

}  // namespace

// An exponent field of 2 leaves the mantissa as it is. For example 0x00A3 has mantissa 5 and
// exponent 3, so one multiplication by ten gives 50; with exponent 1 (0x00A1) one multiplication
// by a tenth gives about 0.5.
sf32 dyneq_decode_number(uint16_t raw) {
    int32_t mantissa = (raw >> 5) & 0x7FF;
    // Sign extension by hand: bit 10 is the sign of the 11-bit field, so 0x7FF becomes 2047 - 2048
    // = -1.
    if (mantissa & 0x400) {
        mantissa -= 0x800;
    }
    int32_t e = raw & 0x1F;
    // The same for the 5-bit exponent: 0x1F becomes 31 - 32 = -1, which leads to three
    // multiplications by a tenth below.
    if (e & 0x10) {
        e -= 0x20;
    }
    sf32 value = I(mantissa);
    if (e > 2) {
        for (int32_t n = 0; n < e - 2; n++) {
            value = mul(value, F(SF32_TEN));
        }
    } else if (e < 2) {
        // The tenth is a division at run time (it truncates to 0x3DCCCCCC), not a written constant.
        const sf32 tenth = div(F(SF32_ONE), F(SF32_TEN));
        // Each multiplication truncates, so the error depends on how many there are; a single
        // multiplication by a precomputed power could change the last bits of the result.
        for (int32_t n = 0; n < 2 - e; n++) {
            value = mul(value, tenth);
        }
    }
    return value;
}

// Evaluates the model at n cycles, r reads and age a. The nesting of the calls is the order of
// evaluation, and since each operation truncates, regrouping terms that are equal in algebra can
// change the result.
sf32 dyneq_eq_model_value(int type, const sf32 p[DYNEQ_EQ_PARAMS], sf32 n, sf32 r, sf32 a) {
    switch (type) {
    case 1: {
        sf32 e = mul(p[5], r);
        // A zero p[7] leaves the read term at p[5] * r, which also keeps the division n / p[7]
        // away from a zero divisor.
        if (!sf32_is_zero(p[7])) {
            e = mul(e, add(ln(div(n, p[7])), p[6]));
        }
        return add(sub(add(mul(p[1], n), p[2]), mul(add(mul(p[3], n), p[4]), ln(a))), e);
    }
    case 2:
        // This model takes no account of r, so the read rows of one cycle step in the table come
        // out identical.
        return add(add(mul(p[1], n), p[2]),
                   mul(add(mul(p[3], ex(mul(p[4], n))), p[5]), sub(ex(mul(add(mul(p[6], n), p[7]), a)), p[8])));
    case 3:
        // The reads enter only through the last term, which grows with the product of cycles and
        // reads; the age acts through the first exponential.
        return add(add(add(mul(add(mul(p[1], n), p[2]), ex(mul(p[3], a))), mul(p[4], ex(mul(p[5], n)))), p[6]),
                   div(mul(div(n, p[7]), r), p[8]));
    default:
        // dyneq_build_eq_table has already refused types without a cycle axis, so its table loop
        // does not reach this value.
        return F(SF32_ZERO);
    }
}

// x is the cycle count in units of w[0], t the storage time in seconds and y the second input.
// Type 1 has its own formula and all other types share the second one. Both take the logarithm of
// t, so t must be above zero; the search below never passes less than half a day.
sf32 dyneq_retention_model_value(const dyneq_retention_params* params, sf32 x, sf32 t) {
    const sf32* w = params->w;
    const sf32 y = params->y;
    if (params->type == 1) {
        sf32 z = add(add(w[4], mul(w[5], ln(x))), mul(mul(add(mul(w[10], ln(x)), w[11]), ln(t)), add(w[6], mul(w[12], ln(y)))));
        if (!sf32_lt(F(SF32_ZERO), z)) {
            z = F(SF32_ZERO);  // not above 0, NaN included
        }
        return add(add(mul(w[1], ex(mul(w[2], x))), w[3]), add(mul(y, add(mul(w[7], ex(mul(w[8], x))), w[9])), z));
    }
    const sf32 rr = sub(mul(w[1], ex(mul(w[2], x))), w[3]);
    // A zero w[9] counts as a numerator of one, so the subtracted quotient does not vanish.
    const sf32 d = sf32_is_zero(w[9]) ? F(SF32_ONE) : w[9];
    const sf32 result = sub(mul(rr, mul(rr, add(F(SF32_ONE), div(y, w[4])))),
                            div(d, add(sub(w[5], mul(w[6], ln(x))), mul(sub(mul(w[7], ln(x)), w[8]), ln(t)))));
    // A negative rate is reported as one, which the search caps to one half and, with the limits
    // used here, treats as past the limit.
    if (sf32_lt(result, F(SF32_ZERO))) {
        return F(SF32_ONE);
    }
    return result;
}

// Bisects the time at which the modelled error rate reaches the limit, which works only if the
// rate rises with time. lo is a time found below the limit, or zero, and hi one found at or past
// it, or the ten-year maximum. The 3650-day range takes twelve halvings to shrink to less than a
// day.
uint32_t dyneq_retention_time(const dyneq_retention_params* params, uint32_t cycles, sf32 limit) {
    // The cycle count in whole units of w0.
    const sf32 x = I(sf32_to_i32(div(I((int32_t)cycles), params->w[0])));
    const sf32 half = F(SF32_HALF);
    uint32_t lo = 0;
    uint32_t hi = DYNEQ_RETENTION_MAX_SECONDS;
    uint32_t mid = 0;
    while (hi - lo > DYNEQ_SECONDS_PER_DAY) {
        mid = (lo + hi) / 2;  // both below 2^29: no overflow
        sf32 e = dyneq_retention_model_value(params, x, I((int32_t)mid));
        // A value with the sign bit set, except negative zero, is treated as the worst rate, one
        // half, rather than as a very good one.
        if ((e.v & SF32_SIGN_BIT) != 0 && e.v != SF32_SIGN_BIT) {
            e = half;
        }
        if (sf32_lt(half, e)) {
            e = half;
        }
        // A NaN on either side counts as limit reached, so bad parameters shorten the time instead
        // of extending it.
        if (sf32_is_nan(e) || sf32_is_nan(limit) || !sf32_lt(e, limit)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    // Rounds the last midpoint up to whole days. If every probe reaches the limit, the last
    // midpoint is 76992 s and the result is one day; if none does, it rounds up to the full 3650
    // days. The result is therefore never zero.
    return (mid + DYNEQ_SECONDS_PER_DAY - 1) / DYNEQ_SECONDS_PER_DAY * DYNEQ_SECONDS_PER_DAY;
}

// Checks the blob and fills a new table before it touches the model, so on any error the model
// keeps the table and axes it had.
int dyneq_build_eq_table(const char* name, dyneq_model* model, const uint8_t* blob, uint32_t length,
                         uint32_t cycle_threshold) {
    if (length != DYNEQ_EQ_BLOB_SHORT && length != DYNEQ_EQ_BLOB_LONG) {
        knrv_print(DYNEQ_MSG_EQ_UNDECODABLE, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    const int type = blob[DYNEQ_EQ_OFF_TYPE];
    const uint32_t* cycles;
    uint64_t steps;
    if (!dyneq_cycle_axis(type, &cycles, &steps)) {
        knrv_print(DYNEQ_MSG_EQ_UNKNOWN_TYPE, KNRV_LEVEL_ERROR, name, type);
        return -KNRV_EINVAL;
    }
    const uint32_t g = blob[DYNEQ_EQ_OFF_GRANULARITY];
    const uint32_t q = blob[DYNEQ_EQ_OFF_DIVISOR];
    // Both are divisors in dyneq_entry, so zero has to be refused before the loop.
    if (g == 0 || q == 0) {
        knrv_print(DYNEQ_MSG_EQ_ZERO_SCALE, KNRV_LEVEL_ERROR, name, (int)g, (int)q);
        return -KNRV_EINVAL;
    }
    sf32 p[DYNEQ_EQ_PARAMS];
    for (uint32_t i = 0; i < DYNEQ_EQ_PARAMS; i++) {
        const uint32_t at = DYNEQ_EQ_OFF_PARAMS + 2 * i;
        // The short blob ends after p7: p8 would start at 5 + 16 = 21, the blob's length, so it
        // reads as zero. In the 23-byte form the same test lets it through.
        p[i] = at + 2 <= length ? dyneq_decode_number(read_le16(blob + at)) : F(SF32_ZERO);
    }
    const uint64_t bytes = steps * DYNEQ_ENTRIES_PER_CYCLE;
    int8_t* table = (int8_t*)knrv_malloc(bytes, KNRV_TAG_LARGE);
    if (table == nullptr) {
        knrv_print(DYNEQ_MSG_NO_MEMORY, KNRV_LEVEL_ERROR, name, "offset table");
        return -KNRV_ENOMEM;
    }
    // The nesting cycle, read, age makes this counter equal to the index formula given for the
    // model's table; swapping loops would break that.
    uint64_t at = 0;
    for (uint64_t c = 0; c < steps; c++) {
        const sf32 n = I((int32_t)cycles[c]);
        for (uint32_t r = 0; r < DYNEQ_READ_BUCKETS; r++) {
            const sf32 reads = I((int32_t)dyneq_read_axis[r]);
            for (uint32_t a = 0; a < DYNEQ_AGE_BUCKETS; a++, at++) {
                // Cycle steps at or below the threshold get no offset. With a threshold of 5000,
                // the type 1 step of 5000 stays zero and 6000 is the first one computed.
                if (cycle_threshold < cycles[c]) {
                    const int32_t h = sf32_to_i32(dyneq_eq_model_value(type, p, n, reads, I((int32_t)dyneq_age_axis[a])));
                    table[at] = dyneq_entry(h, g, q);
                } else {
                    table[at] = 0;
                }
            }
        }
    }
    // Nothing can fail from here on, so the old table is released and all axes are replaced
    // together with it.
    knrv_free(model->table);
    model->cycle_steps = steps;
    model->cycles = cycles;
    model->read_buckets = DYNEQ_READ_BUCKETS;
    model->reads = dyneq_read_axis;
    model->age_buckets = DYNEQ_AGE_BUCKETS;
    model->ages = dyneq_age_axis;
    model->table = table;
    model->table_bytes = bytes;
    return 0;
}

// The number of values comes from the model's cycle steps, so the offset table must be built
// first; a model without one gets a record with no values.
int dyneq_build_retention_table(const char* name, dyneq_model* model, const uint8_t* blob, uint32_t length,
                                uint32_t second_input, int ecc_strength, bool bypass_ecc) {
    if (length != DYNEQ_RETENTION_BLOB) {
        knrv_print(DYNEQ_MSG_RETENTION_UNDECODABLE, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    int32_t limit_numerator;
    if (ecc_strength == DYNEQ_ECC_STRENGTH_39) {
        limit_numerator = DYNEQ_ERROR_LIMIT_39;
    } else if (ecc_strength == DYNEQ_ECC_STRENGTH_49) {
        limit_numerator = DYNEQ_ERROR_LIMIT_49;
    } else {
        // Bypassing ECC silences only the message: without a known strength there is no limit to
        // search for, so the build still fails.
        if (!bypass_ecc) {
            knrv_print(DYNEQ_MSG_UNKNOWN_ECC, KNRV_LEVEL_ERROR, name, ecc_strength);
        }
        return -KNRV_EINVAL;
    }
    const sf32 limit = div(I(limit_numerator), I(DYNEQ_ERROR_LIMIT_DENOMINATOR));

    const uint64_t entries = model->cycle_steps;
    // Header and values share one allocation, so one free releases both. A model with 21 cycle
    // steps needs 32 + 84 = 116 bytes.
    const uint64_t size = sizeof(dyneq_retention) + 4 * entries;
    dyneq_retention* record = (dyneq_retention*)knrv_malloc(size, KNRV_TAG_SMALL);
    if (record == nullptr) {
        knrv_print(DYNEQ_MSG_NO_MEMORY, KNRV_LEVEL_ERROR, name, "retention table");
        return -KNRV_ENOMEM;
    }
    memset(record, 0, size);
    record->size = size;
    record->values = (uint32_t*)(record + 1);

    dyneq_retention_params params;
    params.type = blob[DYNEQ_RETENTION_OFF_TYPE];
    // The record takes its axis from its own type, while its values follow the model's. A type 2
    // record on a type 1 model reports 12 steps but holds 21 values.
    if (!dyneq_cycle_axis(params.type, &record->cycles, &record->cycle_steps)) {
        knrv_print(DYNEQ_MSG_UNKNOWN_ENDURANCE_TYPE, KNRV_LEVEL_ERROR, name, params.type);
        knrv_free(record);
        return -KNRV_EINVAL;
    }
    for (uint32_t i = 0; i < DYNEQ_RETENTION_PARAMS; i++) {
        params.w[i] = dyneq_decode_number(read_le16(blob + DYNEQ_RETENTION_OFF_PARAMS + 2 * i));
    }
    params.y = I((int32_t)second_input);
    for (uint64_t i = 0; i < entries; i++) {
        // The cycle count is taken from the model's axis and not from the record's, to match the
        // number of entries allocated.
        record->values[i] = dyneq_retention_time(&params, model->cycles[i], limit);
    }
    knrv_free(model->retention);
    model->retention = record;
    return 0;
}

// The build results are not passed on: a returned model may lack either table, so a user has to
// check each pointer.
dyneq_model* dyneq_load_params(const char* name, const dyneq_model_source* source, int ecc_strength) {
    if (!source->load_midprom) {
        return nullptr;
    }
    // A blob stored empty counts as not given.
    const bool have_eq = source->eq_blob != nullptr && source->eq_length != 0;
    const bool have_retention = source->retention_blob != nullptr && source->retention_length != 0;
    if (source->capable) {
        if (!have_eq) {
            knrv_print(DYNEQ_MSG_NO_EQ_INFO, KNRV_LEVEL_ERROR, name);
        }
        if (!have_retention) {
            knrv_print(DYNEQ_MSG_NO_RETENTION_INFO, KNRV_LEVEL_ERROR, name);
        }
    } else if (have_eq) {
        // Only a message: the table is still built from this blob below.
        knrv_print(DYNEQ_MSG_EXCESS_EQ_INFO, KNRV_LEVEL_ERROR, name);
    }
    if (!have_eq && !have_retention) {
        return nullptr;
    }
    dyneq_model* model = (dyneq_model*)knrv_malloc(sizeof(dyneq_model), KNRV_TAG_SMALL);
    if (model == nullptr) {
        return nullptr;
    }
    memset(model, 0, sizeof(*model));
    if (have_eq) {
        uint32_t threshold = source->cycle_threshold;
        // A value of 5 means 5000 cycles, while 1500 is already a plain count and stays as it is.
        if (threshold < DYNEQ_CYCLE_THRESHOLD_THOUSANDS_BELOW) {
            threshold *= DYNEQ_CYCLE_THRESHOLD_UNIT;
        }
        dyneq_build_eq_table(name, model, source->eq_blob, source->eq_length, threshold);
    }
    if (have_retention) {
        const uint32_t y = source->second_input != 0 ? source->second_input * DYNEQ_SECOND_INPUT_UNIT
                                                     : DYNEQ_SECOND_INPUT_DEFAULT;
        // Has to follow the offset table build, which sets the cycle steps this record is sized
        // from.
        dyneq_build_retention_table(name, model, source->retention_blob, source->retention_length, y, ecc_strength,
                                    source->bypass_ecc);
    }
    return model;
}

void dyneq_free_model(dyneq_model* model) {
    if (model == nullptr) {
        return;
    }
    knrv_free(model->table);
    knrv_free(model->retention);
    knrv_free(model);
}
