// Tests of the equalisation model: number decoding, the offset table of each model type and the
// retention record against the same formulas evaluated in host floats rounding toward zero, the
// refusals with their messages, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nand/equalisation_model.h"
#include "nrv-port/knrv_mem.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"
#include "softfloat_oracle.h"

namespace {

using namespace oracle;

// A manufacturing-data number from mantissa and exponent.
uint16_t num(int mantissa, int exponent) { return (uint16_t)(((mantissa & 0x7FF) << 5) | (exponent & 0x1F)); }

struct Num {
    int m, e;
};

std::vector<uint8_t> eq_blob(uint8_t type, uint8_t g, uint8_t q, std::vector<Num> params) {
    std::vector<uint8_t> b = {type, g, q, 0xA5, 0x5A};
    for (const Num& n : params) {
        const uint16_t raw = num(n.m, n.e);
        b.push_back((uint8_t)raw);
        b.push_back((uint8_t)(raw >> 8));
    }
    return b;
}

std::vector<uint8_t> retention_blob(uint8_t type, std::vector<Num> params) {
    std::vector<uint8_t> b = {type};
    for (const Num& n : params) {
        const uint16_t raw = num(n.m, n.e);
        b.push_back((uint8_t)raw);
        b.push_back((uint8_t)(raw >> 8));
    }
    return b;
}

// The oracle's decoding: the same scaling, in host floats.
float host_number(const uint8_t* p) {
    const uint16_t raw = (uint16_t)(p[0] | (p[1] << 8));
    int m = (raw >> 5) & 0x7FF;
    if (m & 0x400) m -= 0x800;
    int e = raw & 0x1F;
    if (e & 0x10) e -= 0x20;
    uint32_t v = host_from_i32(m);
    const uint32_t tenth = host_div(0x3F800000, 0x41200000);
    for (int i = 0; i < e - 2; i++) v = host_mul(v, 0x41200000);
    for (int i = 0; i < 2 - e; i++) v = host_mul(v, tenth);
    return bf(v);
}

HOST float host_eq_model(int type, const float* p, float n, float r, float a) {
    volatile float h;
    if (type == 1) {
        volatile float e = p[5] * r;
        if (p[7] != 0.0f) e = e * (host_logf(n / p[7]) + p[6]);
        h = (p[1] * n + p[2]) - ((p[3] * n + p[4]) * host_logf(a)) + e;
    } else if (type == 2) {
        h = (p[1] * n + p[2]) + (p[3] * host_expf(p[4] * n) + p[5]) * (host_expf((p[6] * n + p[7]) * a) - p[8]);
    } else {
        h = (p[1] * n + p[2]) * host_expf(p[3] * a) + p[4] * host_expf(p[5] * n) + p[6] + ((n / p[7]) * r) / p[8];
    }
    return h;
}

// What an entry must be: the model value truncated, rounded up to g and divided by q, exactly.
int8_t expected_entry(int32_t h, int64_t g, int64_t q) { return (int8_t)(uint8_t)((g * ((h + g - 1) / g) / q) & 0xFF); }

// Values compared bit for bit; any NaN stands for any other.
bool same_value(uint32_t a, uint32_t b) {
    const auto nan = [](uint32_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u; };
    return a == b || (nan(a) && nan(b));
}

// p0..p8 of an equalisation blob, decoded by the oracle; p8 = 0 in the short form.
void host_eq_params(const std::vector<uint8_t>& blob, float p[9]) {
    for (size_t i = 0; i < 9; i++) p[i] = 5 + 2 * i + 2 <= blob.size() ? host_number(&blob[5 + 2 * i]) : 0.0f;
}

std::vector<int8_t> oracle_table(const std::vector<uint8_t>& blob, const uint32_t* cycles, size_t steps,
                                 uint32_t threshold) {
    float p[9];
    host_eq_params(blob, p);
    std::vector<int8_t> t;
    for (size_t c = 0; c < steps; c++) {
        for (uint32_t r : dyneq_read_axis) {
            for (uint32_t a : dyneq_age_axis) {
                if (threshold >= cycles[c]) {
                    t.push_back(0);
                    continue;
                }
                const float h = host_eq_model(blob[0], p, bf(host_from_i32((int32_t)cycles[c])),
                                              bf(host_from_i32((int32_t)r)), bf(host_from_i32((int32_t)a)));
                t.push_back(expected_entry(host_to_i32(fb(h)), blob[1], blob[2]));
            }
        }
    }
    return t;
}

HOST float host_retention_model(int type, const float* w, float y, float x, float t) {
    volatile float v;
    if (type == 1) {
        volatile float z = (w[4] + w[5] * host_logf(x)) +
                           ((w[10] * host_logf(x) + w[11]) * host_logf(t)) * (w[6] + w[12] * host_logf(y));
        if (!(z > 0.0f)) z = 0.0f;
        v = (w[1] * host_expf(w[2] * x) + w[3]) + (y * (w[7] * host_expf(w[8] * x) + w[9]) + z);
    } else {
        const volatile float r = w[1] * host_expf(w[2] * x) - w[3];
        const volatile float d = w[9] == 0.0f ? 1.0f : w[9];
        v = r * (r * (1.0f + y / w[4])) - d / ((w[5] - w[6] * host_logf(x)) + (w[7] * host_logf(x) - w[8]) * host_logf(t));
        if (v < 0.0f) v = 1.0f;
    }
    return v;
}

uint32_t oracle_retention(const std::vector<uint8_t>& blob, uint32_t y, uint32_t cycles, float limit) {
    float w[13];
    for (int i = 0; i < 13; i++) w[i] = host_number(&blob[1 + 2 * i]);
    const float x = bf(host_from_i32(host_to_i32(host_div(host_from_i32((int32_t)cycles), fb(w[0])))));
    uint32_t lo = 0, hi = 315360000, mid = 0;
    while (hi - lo > 86400) {
        mid = (lo + hi) / 2;
        float e = host_retention_model(blob[0], w, bf(host_from_i32((int32_t)y)), x, bf(host_from_i32((int32_t)mid)));
        if (std::signbit(e) && fb(e) != 0x80000000u) e = 0.5f;
        if (e > 0.5f) e = 0.5f;
        if (std::isnan(e) || std::isnan(limit) || !(e < limit)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return (mid + 86399) / 86400 * 86400;
}

// The rates bit for bit against the oracle, at every cycle step and over the ages the search probes:
// an operation out of the written order seldom moves a retention time, but it moves some rate.
int rate_mismatches(const std::vector<uint8_t>& ret, const uint32_t* cycles, size_t steps) {
    float w[13];
    dyneq_retention_params params{};
    params.type = ret[0];
    for (int i = 0; i < 13; i++) {
        w[i] = host_number(&ret[1 + 2 * i]);
        params.w[i] = sf32{fb(w[i])};
    }
    params.y = sf32{host_from_i32(20000)};
    int mismatches = 0;
    for (size_t i = 0; i < steps; i++) {
        const uint32_t x = host_from_i32(host_to_i32(host_div(host_from_i32((int32_t)cycles[i]), fb(w[0]))));
        for (uint32_t t = 76992; t < 315360000u; t += 9854999) {
            const uint32_t tf = host_from_i32((int32_t)t);
            const uint32_t rate = fb(host_retention_model(ret[0], w, 20000.0f, bf(x), bf(tf)));
            const uint32_t value = dyneq_retention_model_value(&params, sf32{x}, sf32{tf}).v;
            if (!same_value(value, rate) && ++mismatches <= 5) {
                ADD_FAILURE() << std::hex << "type " << (int)ret[0] << " N " << std::dec << cycles[i] << " t " << t
                              << std::hex << ": 0x" << value << ", oracle 0x" << rate;
            }
        }
    }
    return mismatches;
}

// Realistic parameter sets: offsets of a few tens that move with every axis of each type.
const std::vector<Num> kType1 = {{0, 0}, {-2, -1}, {5, 2}, {1, -2}, {5, 1}, {1, -3}, {1, 2}, {1, 5}};
const std::vector<Num> kType2 = {{0, 0}, {-1, -1}, {3, 2}, {2, 2}, {1, -2}, {1, 2}, {0, 2}, {-1, -5}, {1, 2}};
const std::vector<Num> kType3 = {{0, 0}, {1, -1}, {-10, 2}, {-1, -5}, {1, 2}, {1, -2}, {-5, 2}, {1, 5}, {1, 7}};
// Retention sets (w0 = 1000, so x counts thousands of cycles): type 1 rises with time through z, types
// 2 and 3 through a shrinking logarithmic denominator; both cross the limit sooner with wear.
const std::vector<Num> kRetention1 = {{1, 5},  {1, -3}, {1, 1},  {0, 2},  {-3, -1}, {1, -3}, {2, 3},
                                      {1, -8}, {1, 1},  {0, 2},  {1, -5}, {1, -3},  {1, 1}};
const std::vector<Num> kRetention2 = {{1, 5}, {1, -2}, {1, 1}, {0, 2},  {2, 6}, {3, 5}, {1, 4},
                                      {1, 2}, {1, 4},  {-1, 2}, {0, 2}, {0, 2}, {0, 2}};
// A rate-only set for types 2 and 3 in which r x (r x (1 + y / w4)) dominates and 1 + y / w4 is inexact.
const std::vector<Num> kRetentionRate = {{1, 5}, {5, 1}, {1, 1}, {3, 1},  {3, 6}, {3, 5}, {1, 4},
                                         {1, 2}, {1, 4}, {-1, 2}, {0, 2}, {0, 2}, {0, 2}};

class EqualisationModelTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        nrvplat::clear_pool_fail_rules();
        KernelTest::TearDown();
    }

    static std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& l : nrvplat::debug_capture()) out.push_back(l.text);
        return out;
    }
    static bool logged(const std::string& text) {
        for (const auto& m : messages()) {
            if (m == text) return true;
        }
        return false;
    }

    dyneq_model_source source(const std::vector<uint8_t>* eq, const std::vector<uint8_t>* retention) {
        dyneq_model_source s{};
        s.capable = true;
        s.load_midprom = true;
        if (eq) {
            s.eq_blob = eq->data();
            s.eq_length = (uint32_t)eq->size();
        }
        if (retention) {
            s.retention_blob = retention->data();
            s.retention_length = (uint32_t)retention->size();
        }
        return s;
    }

    RtzScope rtz_;
};

// A model on the test's stack: only its tables come from the pool.
struct StackModel {
    dyneq_model m{};
    ~StackModel() {
        knrv_free(m.table);
        knrv_free(m.retention);
    }
};

TEST_F(EqualisationModelTest, NumbersDecode) {
    ASSERT_TRUE(rtz_.working());
    const struct {
        uint16_t raw;
        uint32_t want;
    } table[] = {
        {0x0042, 0x40000000},                        // 2.0
        {0x0063, 0x41F00000},                        // 30.0
        {0x0061, host_mul(0x40400000, 0x3DCCCCCC)},  // 3 x (1 / 10), truncated
        {num(-1, 2), 0xBF800000},                    // negative mantissa
        {num(0, 9), 0x00000000},
    };
    for (const auto& c : table) EXPECT_EQ(dyneq_decode_number(c.raw).v, c.want) << std::hex << c.raw;
    // The extremes of both fields against the oracle's repeated scaling.
    for (uint16_t raw : {num(-1024, 15), num(1023, 15), num(7, -16), num(1, -16), num(-3, -1)}) {
        const uint8_t bytes[2] = {(uint8_t)raw, (uint8_t)(raw >> 8)};
        EXPECT_EQ(dyneq_decode_number(raw).v, fb(host_number(bytes))) << std::hex << raw;
    }
}

TEST_F(EqualisationModelTest, EachModelTypeMatchesTheOracleOverItsGrid) {
    ASSERT_TRUE(rtz_.working());
    const struct {
        std::vector<uint8_t> blob;
        const uint32_t* cycles;
        size_t steps;
    } cases[] = {
        {eq_blob(1, 1, 1, kType1), dyneq_type1_cycles, DYNEQ_TYPE1_CYCLE_STEPS},
        {eq_blob(2, 3, 2, kType2), dyneq_type2_cycles, DYNEQ_TYPE2_CYCLE_STEPS},
        {eq_blob(3, 4, 3, kType3), dyneq_type3_cycles, DYNEQ_TYPE3_CYCLE_STEPS},
        // p7 = 0: the read term without its logarithm.
        {eq_blob(1, 2, 1, {{0, 0}, {-2, -1}, {5, 2}, {1, -2}, {5, 1}, {1, -3}, {1, 2}, {0, 0}}), dyneq_type1_cycles,
         DYNEQ_TYPE1_CYCLE_STEPS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << (int)c.blob[0] << ", " << c.blob.size() << " bytes");
        StackModel model;
        ASSERT_EQ(dyneq_build_eq_table("vrc0", &model.m, c.blob.data(), (uint32_t)c.blob.size(), 0), 0);
        ASSERT_EQ(model.m.cycle_steps, c.steps);
        EXPECT_EQ(model.m.cycles, c.cycles);
        EXPECT_EQ(model.m.read_buckets, 11u);
        EXPECT_EQ(model.m.age_buckets, 24u);
        ASSERT_EQ(model.m.table_bytes, c.steps * 264);
        const std::vector<int8_t> want = oracle_table(c.blob, c.cycles, c.steps, 0);
        const std::vector<int8_t> got(model.m.table, model.m.table + model.m.table_bytes);
        EXPECT_EQ(got, want);
        // The sets are chosen so that the table is not flat: a constant table would hide a wrong axis.
        EXPECT_NE(*std::min_element(got.begin(), got.end()), *std::max_element(got.begin(), got.end()));

        // The model values bit for bit: an operation out of the written order seldom moves a truncated
        // entry, but it moves some value.
        float hp[9];
        sf32 p[DYNEQ_EQ_PARAMS];
        host_eq_params(c.blob, hp);
        for (size_t i = 0; i < DYNEQ_EQ_PARAMS; i++) p[i] = sf32{fb(hp[i])};
        int mismatches = 0;
        for (size_t s = 0; s < c.steps; s++) {
            for (uint32_t r : dyneq_read_axis) {
                for (uint32_t a : dyneq_age_axis) {
                    const uint32_t n = host_from_i32((int32_t)c.cycles[s]);
                    const uint32_t rf = host_from_i32((int32_t)r), af = host_from_i32((int32_t)a);
                    const uint32_t want = fb(host_eq_model(c.blob[0], hp, bf(n), bf(rf), bf(af)));
                    const uint32_t value = dyneq_eq_model_value(c.blob[0], p, sf32{n}, sf32{rf}, sf32{af}).v;
                    if (!same_value(value, want) && ++mismatches <= 5) {
                        ADD_FAILURE() << std::hex << "N " << c.cycles[s] << " R " << r << " A " << a << ": 0x" << value
                                      << ", oracle 0x" << want;
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(EqualisationModelTest, CycleStepsAtOrBelowTheThresholdAreZero) {
    ASSERT_TRUE(rtz_.working());
    const std::vector<uint8_t> blob = eq_blob(1, 1, 1, kType1);
    // Field 9 given as 10 counts in thousands; given as 10000 it is the count itself.
    for (uint32_t field : {10u, 10000u}) {
        dyneq_model_source s = source(&blob, nullptr);
        s.cycle_threshold = field;
        dyneq_model* model = dyneq_load_params("vrc0", &s, 39);
        ASSERT_NE(model, nullptr);
        ASSERT_NE(model->table, nullptr);
        const std::vector<int8_t> want = oracle_table(blob, dyneq_type1_cycles, DYNEQ_TYPE1_CYCLE_STEPS, 10000);
        EXPECT_EQ(std::vector<int8_t>(model->table, model->table + model->table_bytes), want);
        // Steps 5000..10000 are the first six.
        for (size_t i = 0; i < 6 * 264; i++) ASSERT_EQ(model->table[i], 0) << i;
        EXPECT_NE(std::count(model->table + 6 * 264, model->table + 21 * 264, 0), 15 * 264);
        dyneq_free_model(model);
    }
}

TEST_F(EqualisationModelTest, SaturatedModelValuesDoNotOverflowTheTableArithmetic) {
    ASSERT_TRUE(rtz_.working());
    // Type 3 in the short form has p8 = 0: the read term divides by zero, every value is +inf and
    // converts to INT32_MAX; rounding that up to a granularity of 200 passes 2^31.
    std::vector<uint8_t> plus = eq_blob(3, 200, 1, kType3);
    plus.resize(21);
    // Type 1 with a huge negative constant: every value is below -2^31 and converts to INT32_MIN.
    const std::vector<uint8_t> minus = eq_blob(1, 255, 7, {{0, 0}, {0, 0}, {-1024, 15}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    const struct {
        const std::vector<uint8_t>* blob;
        int32_t h;
    } cases[] = {{&plus, INT32_MAX}, {&minus, INT32_MIN}};
    for (const auto& c : cases) {
        StackModel model;
        ASSERT_EQ(dyneq_build_eq_table("vrc0", &model.m, c.blob->data(), (uint32_t)c.blob->size(), 0), 0);
        const int8_t want = expected_entry(c.h, (*c.blob)[1], (*c.blob)[2]);
        for (uint64_t i = 0; i < model.m.table_bytes; i++) ASSERT_EQ(model.m.table[i], want) << i;
    }
    EXPECT_EQ(expected_entry(INT32_MAX, 200, 1), (int8_t)0x98);  // 2147483800 = 0x80000098
}

TEST_F(EqualisationModelTest, UndecodableEqualisationBlobsAreRefusedWithTheirMessage) {
    std::vector<uint8_t> short22 = eq_blob(1, 1, 1, kType1);
    short22.push_back(0);
    const struct {
        std::vector<uint8_t> blob;
        const char* message;
    } cases[] = {
        {short22, "vrc0: Unable to decode equalization parameters.\n"},
        {std::vector<uint8_t>(20, 1), "vrc0: Unable to decode equalization parameters.\n"},
        {eq_blob(4, 1, 1, kType1), "vrc0: Unknown equalization parameter 4\n"},
        {eq_blob(0, 1, 1, kType1), "vrc0: Unknown equalization parameter 0\n"},
        {eq_blob(1, 0, 1, kType1), "vrc0: Invalid equalization granularity 0 or divisor 1.\n"},
        {eq_blob(2, 4, 0, kType2), "vrc0: Invalid equalization granularity 4 or divisor 0.\n"},
    };
    for (const auto& c : cases) {
        nrvplat::clear_debug_capture();
        StackModel model;
        EXPECT_EQ(dyneq_build_eq_table("vrc0", &model.m, c.blob.data(), (uint32_t)c.blob.size(), 0), -22);
        EXPECT_TRUE(logged(c.message)) << c.message;
        EXPECT_EQ(model.m.table, nullptr);
        EXPECT_EQ(model.m.cycle_steps, 0u);
    }
}

TEST_F(EqualisationModelTest, RetentionTimesMatchTheOracleForEachType) {
    ASSERT_TRUE(rtz_.working());
    const float limit39 = bf(host_div(host_from_i32(750), host_from_i32(1000000)));
    // Type 3 has more steps than retention types 1 and 2 name; type 2 has steps (7500, 8200, ...) whose
    // x = trunc(N / w0) truncates.
    const struct {
        std::vector<uint8_t> eq;
        const uint32_t* cycles;
        size_t steps;
    } axes[] = {
        {eq_blob(3, 1, 1, kType3), dyneq_type3_cycles, DYNEQ_TYPE3_CYCLE_STEPS},
        {eq_blob(2, 1, 1, kType2), dyneq_type2_cycles, DYNEQ_TYPE2_CYCLE_STEPS},
    };
    for (const auto& axis : axes) {
        for (uint8_t type : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "equalisation type " << (int)axis.eq[0] << ", retention type " << (int)type);
            const std::vector<uint8_t> ret = retention_blob(type, type == 1 ? kRetention1 : kRetention2);
            dyneq_model_source s = source(&axis.eq, &ret);
            s.second_input = 0;  // absent: 20,000
            dyneq_model* model = dyneq_load_params("vrc0", &s, 39);
            ASSERT_NE(model, nullptr);
            ASSERT_NE(model->retention, nullptr);
            const dyneq_retention* r = model->retention;
            ASSERT_EQ(dyneq_retention_entries(r), axis.steps);
            EXPECT_EQ(r->size, 32u + 4 * axis.steps);
            EXPECT_EQ(r->cycle_steps, type == 1 ? 21u : type == 2 ? 12u : 31u);
            EXPECT_EQ(r->cycles, type == 1 ? dyneq_type1_cycles : type == 2 ? dyneq_type2_cycles : dyneq_type3_cycles);
            std::vector<uint32_t> want, got(r->values, r->values + axis.steps);
            for (size_t i = 0; i < axis.steps; i++) want.push_back(oracle_retention(ret, 20000, axis.cycles[i], limit39));
            EXPECT_EQ(got, want);
            // The sets make the times fall with wear, inside the ten years.
            EXPECT_GT(got.front(), got.back());
            EXPECT_LT(got.front(), 315360000u);
            for (uint32_t v : got) EXPECT_EQ(v % 86400, 0u);
            dyneq_free_model(model);

            EXPECT_EQ(rate_mismatches(ret, axis.cycles, axis.steps), 0);
        }
    }
    for (uint8_t type : {2, 3}) {
        EXPECT_EQ(rate_mismatches(retention_blob(type, kRetentionRate), dyneq_type3_cycles, DYNEQ_TYPE3_CYCLE_STEPS), 0);
    }
}

TEST_F(EqualisationModelTest, RetentionSearchEndsAndLimitsByEccStrength) {
    ASSERT_TRUE(rtz_.working());
    // Types 2 and 3 with r = 0: the rate is -d / w5 at every age, d = w9 or 1 when w9 is 0.
    const auto constant_rate = [](Num w5, Num w9) {
        return retention_blob(2, {{1, 2}, {0, 2}, {0, 2}, {0, 2}, {1, 2}, w5, {0, 2}, {0, 2}, {0, 2}, w9,
                                  {0, 2}, {0, 2}, {0, 2}});
    };
    // w0 = 100000 makes x = 0 and ln x = -inf. Types 2 and 3 with r = 0, 1 + y / w4 < 0 and an infinite
    // denominator: the rate is -0, which the search takes as 0, below every limit.
    const std::vector<uint8_t> minus_zero = retention_blob(
        2, {{1, 7}, {0, 2}, {0, 2}, {0, 2}, {-1, 2}, {1, 2}, {1, 2}, {-1, 2}, {0, 2}, {1, 2}, {0, 2}, {0, 2}, {0, 2}});
    // Type 1 whose z is -inf + inf, not a number: z counts as 0 and the rate is 0.
    const std::vector<uint8_t> nan_z = retention_blob(
        1, {{1, 7}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {1, 2}, {1, 2}, {0, 2}, {0, 2}, {0, 2}, {-1, 2}, {0, 2}, {0, 2}});
    const std::vector<uint8_t> eq = eq_blob(2, 1, 1, kType2);
    const struct {
        std::vector<uint8_t> ret;
        int ecc;
        uint32_t want;  // 0: the oracle says
    } cases[] = {
        {constant_rate({1, 8}, {-1, 2}), 39, 315360000},  // 1e-6 stays below 750e-6 for ten years
        {constant_rate({1, 5}, {-1, 2}), 39, 0},          // 1e-3 is above 750e-6 at once
        {constant_rate({1, 5}, {-1, 2}), 49, 315360000},  // but below 1300e-6
        {constant_rate({1, 8}, {0, 2}), 39, 0},           // d = 1: a negative rate, taken as 1
        {minus_zero, 39, 315360000},
        {nan_z, 39, 315360000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n++);
        dyneq_model_source s = source(&eq, &c.ret);
        dyneq_model* model = dyneq_load_params("vrc0", &s, c.ecc);
        ASSERT_NE(model, nullptr);
        ASSERT_NE(model->retention, nullptr);
        const float limit = bf(host_div(host_from_i32(c.ecc == 39 ? 750 : 1300), host_from_i32(1000000)));
        const uint32_t want = c.want ? c.want : oracle_retention(c.ret, 20000, dyneq_type2_cycles[0], limit);
        for (uint64_t i = 0; i < dyneq_retention_entries(model->retention); i++) {
            EXPECT_EQ(model->retention->values[i], want) << "ecc " << c.ecc << " step " << i;
        }
        if (c.want == 0) {
            EXPECT_LE(want, 2u * 86400);
        }
        dyneq_free_model(model);
    }
}

TEST_F(EqualisationModelTest, UndecodableRetentionBlobsAreRefusedWithTheirMessage) {
    const std::vector<uint8_t> eq = eq_blob(2, 1, 1, kType2);
    const std::vector<uint8_t> good = retention_blob(2, kRetention2);
    std::vector<uint8_t> short26 = good;
    short26.pop_back();
    const struct {
        std::vector<uint8_t> blob;
        int ecc;
        bool bypass;
        const char* message;  // null: refused silently
    } cases[] = {
        {short26, 39, false, "vrc0: Unable to decode endurance parameters.\n"},
        {good, 40, false, "vrc0: Unknown ECC strength 40\n"},
        {good, 40, true, nullptr},
        {retention_blob(4, kRetention2), 49, false, "vrc0: Unknown endurance type 4.\n"},
    };
    for (const auto& c : cases) {
        nrvplat::clear_debug_capture();
        StackModel model;
        ASSERT_EQ(dyneq_build_eq_table("vrc0", &model.m, eq.data(), (uint32_t)eq.size(), 0), 0);
        EXPECT_EQ(dyneq_build_retention_table("vrc0", &model.m, c.blob.data(), (uint32_t)c.blob.size(), 20000, c.ecc,
                                              c.bypass),
                  -22);
        EXPECT_EQ(model.m.retention, nullptr);
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        } else {
            EXPECT_TRUE(messages().empty());
        }
    }
}

TEST_F(EqualisationModelTest, LoaderReportsMissingAndExcessInformation) {
    const std::vector<uint8_t> eq = eq_blob(1, 1, 1, kType1);
    const std::vector<uint8_t> ret = retention_blob(1, kRetention1);
    const std::vector<uint8_t> empty;
    const std::string no_eq = "vrc0: No equalization information present for capable hardware.\n";
    const std::string no_ret = "vrc0: No retention information present for capable hardware.\n";
    const std::string excess = "vrc0: Excess equalization information present for non-capable hardware.\n";
    const struct {
        bool capable, load;
        const std::vector<uint8_t>*eq, *ret;
        bool built, table, retention;
        std::vector<std::string> messages;
    } cases[] = {
        {true, true, nullptr, nullptr, false, false, false, {no_eq, no_ret}},
        {true, true, &empty, &ret, true, false, true, {no_eq}},  // stored empty counts as absent
        {true, true, &eq, nullptr, true, true, false, {no_ret}},
        {true, true, &eq, &ret, true, true, true, {}},
        {false, true, &eq, nullptr, true, true, false, {excess}},
        {false, true, nullptr, &ret, true, false, true, {}},
        {false, true, nullptr, nullptr, false, false, false, {}},
        {true, false, &eq, &ret, false, false, false, {}},  // the loader is switched off
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n++);
        nrvplat::clear_debug_capture();
        dyneq_model_source s = source(c.eq, c.ret);
        s.capable = c.capable;
        s.load_midprom = c.load;
        dyneq_model* model = dyneq_load_params("vrc0", &s, 49);
        ASSERT_EQ(model != nullptr, c.built);
        if (model) {
            EXPECT_EQ(model->table != nullptr, c.table);
            ASSERT_EQ(model->retention != nullptr, c.retention);
            // Without an offset table the retention record has no entries.
            if (c.retention) {
                EXPECT_EQ(dyneq_retention_entries(model->retention), c.table ? 21u : 0u);
            }
        }
        EXPECT_EQ(messages(), c.messages);
        dyneq_free_model(model);
    }
}

TEST_F(EqualisationModelTest, FailedAllocationsLeaveTheirTableOut) {
    const std::vector<uint8_t> eq = eq_blob(1, 1, 1, kType1);
    const std::vector<uint8_t> ret = retention_blob(1, kRetention1);
    dyneq_model_source s = source(&eq, &ret);

    // The model itself.
    int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::nth, "NRVK", 1, 0});
    EXPECT_EQ(dyneq_load_params("vrc0", &s, 39), nullptr);
    nrvplat::remove_pool_fail_rule(rule);

    // The offset table: the retention record follows with no entries.
    nrvplat::clear_debug_capture();
    rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "NRVV", 0, 0});
    dyneq_model* model = dyneq_load_params("vrc0", &s, 39);
    nrvplat::remove_pool_fail_rule(rule);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->table, nullptr);
    EXPECT_EQ(model->cycle_steps, 0u);
    ASSERT_NE(model->retention, nullptr);
    EXPECT_EQ(dyneq_retention_entries(model->retention), 0u);
    EXPECT_TRUE(logged("vrc0: Equalization offset table allocation failure (no memory).\n"));
    dyneq_free_model(model);

    // The retention record (the model's own allocation is the first of the tag).
    nrvplat::clear_debug_capture();
    rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::after_nth, "NRVK", 1, 0});
    model = dyneq_load_params("vrc0", &s, 39);
    nrvplat::remove_pool_fail_rule(rule);
    ASSERT_NE(model, nullptr);
    EXPECT_NE(model->table, nullptr);
    EXPECT_EQ(model->retention, nullptr);
    EXPECT_TRUE(logged("vrc0: Equalization retention table allocation failure (no memory).\n"));
    dyneq_free_model(model);
}

}  // namespace
