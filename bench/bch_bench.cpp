// Benchmarks of the BCH codec (encode, clean decode, decode with 1, t/2 and t errors, for each code
// block), of a clean media header decoded with its pad masks, and of the software correction of a
// checkbyte record of the card's chunk code, each beside the straightforward oracle in the same run.
// An iteration times a batch of our calls and then one oracle call on the same input, back to back, so
// that load on the machine falls on both alike. The time shown is ours per call; oracle_us is the
// oracle's per call and ratio is oracle / ours (take the medians of repetitions, pinned to one core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <set>
#include <vector>

#include "bch_oracle.h"
#include "bench_kernel.h"
#include "nand/bch.h"
#include "nand/media_header.h"
#include "nand/soft_ecc.h"
#include "soft_ecc_oracle.h"

namespace {

enum BenchCode { kCode11bit = 0, kCodeMac24 = 1, kCodeMac32 = 2 };
enum BenchCase { kEncode = 0, kClean = 1, kOneError = 2, kHalfT = 3, kFullT = 4 };

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ours `batch` times, then the oracle once; reports ours per call as the iteration time.
template <typename Ours, typename Oracle>
void run_beside_oracle(benchmark::State& state, uint32_t batch, Ours ours, Oracle oracle) {
    double ours_total = 0, oracle_total = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < batch; i++) {
            benchmark::DoNotOptimize(ours());
        }
        const double ours_seconds = seconds_since(start);
        start = Clock::now();
        benchmark::DoNotOptimize(oracle());
        oracle_total += seconds_since(start);
        ours_total += ours_seconds;
        state.SetIterationTime(ours_seconds / batch);
    }
    state.counters["oracle_us"] = benchmark::Counter(oracle_total * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = oracle_total / (ours_total / batch);
}

const bch_code_params* bench_params(int code) {
    switch (code) {
    case kCode11bit:
        return &bch_params_11bit;
    case kCodeMac24:
        return &bch_params_mac24;
    default:
        return &bch_params_mac32;
    }
}

bch_codec* bench_codec(int code) {
    return code == kCode11bit ? bch_codec_create_11bit() : mac_engine_create("bench", code == kCodeMac24 ? 24 : 32);
}

uint32_t bench_errors(int bench_case, uint32_t t) {
    switch (bench_case) {
    case kOneError:
        return 1;
    case kHalfT:
        return t / 2;
    case kFullT:
        return t;
    default:
        return 0;
    }
}

// Calls of ours per oracle call: about what keeps both sides of an iteration of a similar length.
uint32_t bench_batch(int bench_case) {
    switch (bench_case) {
    case kEncode:
        return 32;
    case kClean:
        return 256;
    case kOneError:
        return 32;
    case kHalfT:
        return 8;
    default:
        return 4;
    }
}

// Arguments: code, case.
void BM_Bch(benchmark::State& state) {
    BenchKernel kernel;
    const int code = static_cast<int>(state.range(0));
    const int bench_case = static_cast<int>(state.range(1));
    bch_codec* ours = bench_codec(code);
    bch_codec* slow = oracle::codec_create(bench_params(code), code == kCode11bit);
    if (ours == nullptr || slow == nullptr) {
        state.SkipWithError("codec creation failed");
        bch_codec_free(ours);
        bch_codec_free(slow);
        return;
    }
    const uint32_t bytes = bch_codec_bytes(ours);
    const uint32_t t = ours->correctable_bits;
    std::mt19937 rng(1);
    std::vector<uint8_t> data(ours->data_bits / 8), cw(bytes), out(bytes);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    bch_codec_encode(ours, data.data(), cw.data());
    std::set<uint32_t> exponents;
    while (exponents.size() < bench_errors(bench_case, t)) {
        exponents.insert(rng() % ours->codeword_bits);
    }
    for (uint32_t e : exponents) {
        const uint32_t bit = bch_codec_exponent_bit(ours, e);
        cw[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    std::vector<uint16_t> positions(t);
    if (bench_case == kEncode) {
        run_beside_oracle(
            state, bench_batch(bench_case), [&] { return bch_codec_encode(ours, data.data(), out.data()); },
            [&] { return bch_codec_encode(slow, data.data(), out.data()); });
    } else {
        run_beside_oracle(
            state, bench_batch(bench_case), [&] { return bch_codec_decode(ours, cw.data(), positions.data()); },
            [&] { return bch_codec_decode(slow, cw.data(), positions.data()); });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    bch_codec_free(ours);
    bch_codec_free(slow);
}
BENCHMARK(BM_Bch)
    ->ArgNames({"code", "case"})
    ->ArgsProduct({{kCode11bit, kCodeMac24, kCodeMac32}, {kEncode, kClean, kOneError, kHalfT, kFullT}})
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// A clean media header of Arg data pads, every copy decoded and its pad mask merged.
void BM_MediaHeaderWithMasks(benchmark::State& state) {
    BenchKernel kernel;
    const uint32_t pads = static_cast<uint32_t>(state.range(0));
    bch_codec* ours = mac_engine_create("bench", pads);
    bch_codec* slow = oracle::codec_create(mac_engine_params(pads), false);
    if (ours == nullptr || slow == nullptr) {
        state.SkipWithError("engine creation failed");
        bch_codec_free(ours);
        bch_codec_free(slow);
        return;
    }
    constexpr uint32_t kUnit = 1024;
    std::vector<uint8_t> unit(kUnit);
    mac_filler_state filler = {0x12345678u, 0x9ABCDEF1u};
    const eb_mask_header header = {0x1234, 3, 0x00FFFFFFu};
    mac_encode(ours, &header, unit.data(), pads, kUnit, &filler, true);
    auto decode = [&](bch_codec* engine) {
        eb_mask_header out = {};
        uint32_t or_mask = 0, and_mask = 0xFFFFFFFFu;
        return mac_decode(engine, unit.data(), kUnit, &out, pads, pads, false, true, &or_mask, &and_mask);
    };
    run_beside_oracle(state, 8, [&] { return decode(ours); }, [&] { return decode(slow); });
    bch_codec_free(ours);
    bch_codec_free(slow);
}
BENCHMARK(BM_MediaHeaderWithMasks)->Arg(24)->Arg(32)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// A checkbyte record of the card's chunk code (4603 bits, 4096 data, t 39, x^13 + x^4 + x^3 + x + 1)
// with no error (Arg 0: a record the card would not post, the clean check alone), 1, t/2 or t errors.
void BM_SoftEcc(benchmark::State& state) {
    BenchKernel kernel;
    constexpr uint32_t kCodewordBits = 4603, kDataBits = 4096, kT = 39, kPoly = 0x201B, kOverhead = 8;
    const soft_ecc_registers regs = {0, (kCodewordBits << 16) | kDataBits, kT, kPoly};
    soft_ecc ours = {}, slow = {};
    if (soft_ecc_init(&ours, &regs, kOverhead) < 0 || soft_ecc_init(&slow, &regs, kOverhead) < 0) {
        state.SkipWithError("soft ECC initialisation failed");
        soft_ecc_free(&ours);
        soft_ecc_free(&slow);
        return;
    }
    const int bench_case = static_cast<int>(state.range(0));
    std::mt19937 rng(1);
    std::set<uint32_t> locations;
    while (locations.size() < bench_errors(bench_case, kT)) {
        locations.insert(rng() % kCodewordBits);
    }
    const std::vector<uint8_t> record = oracle::CardRecord(kPoly).build(
        7, std::vector<uint32_t>(locations.begin(), locations.end()), kT, soft_ecc_record_bytes(&ours));
    std::copy(record.begin(), record.end(), ours.record);
    std::copy(record.begin(), record.end(), slow.record);
    run_beside_oracle(state, bench_case == kClean ? 64 : 8, [&] { return soft_ecc_decode(&ours); },
                      [&] { return oracle::soft_ecc_decode(&slow); });
    soft_ecc_free(&ours);
    soft_ecc_free(&slow);
}
BENCHMARK(BM_SoftEcc)
    ->ArgName("case")
    ->Arg(kClean)
    ->Arg(kOneError)
    ->Arg(kHalfT)
    ->Arg(kFullT)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
