// Benchmarks of the BCH decoder for each code block, clean and with t errors; bytes per second give the
// time per KiB of codewords.
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

#include "bench_kernel.h"
#include "nand/bch.h"
#include "nand/media_header.h"

namespace {

enum BenchCode { kCode11bit = 0, kCodeMac24 = 1, kCodeMac32 = 2 };

bch_codec* bench_codec(int code) {
    switch (code) {
    case kCode11bit:
        return bch_codec_create_11bit();
    case kCodeMac24:
        return mac_engine_create("bench", 24);
    default:
        return mac_engine_create("bench", 32);
    }
}

// Arguments: code, errors (0 clean, 1 with t errors).
void BM_BchDecode(benchmark::State& state) {
    BenchKernel kernel;
    bch_codec* codec = bench_codec(static_cast<int>(state.range(0)));
    if (codec == nullptr) {
        state.SkipWithError("codec creation failed");
        return;
    }
    const uint32_t bytes = bch_codec_bytes(codec);
    std::mt19937 rng(1);
    std::vector<uint8_t> cw(bytes);
    for (uint32_t i = 0; i < codec->data_bits / 8; i++) {
        cw[i] = static_cast<uint8_t>(rng());
    }
    bch_codec_encode(codec, cw.data(), cw.data());
    if (state.range(1) != 0) {
        // t distinct data bits: their positions are plain bits in every layout's data area.
        std::set<uint32_t> bits;
        while (bits.size() < codec->correctable_bits) {
            bits.insert(rng() % codec->data_bits);
        }
        for (uint32_t b : bits) {
            cw[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
        }
    }
    std::vector<uint16_t> positions(codec->correctable_bits);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bch_codec_decode(codec, cw.data(), positions.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    bch_codec_free(codec);
}
BENCHMARK(BM_BchDecode)
    ->ArgNames({"code", "t_errors"})
    ->Args({kCode11bit, 0})
    ->Args({kCode11bit, 1})
    ->Args({kCodeMac24, 0})
    ->Args({kCodeMac24, 1})
    ->Args({kCodeMac32, 0})
    ->Args({kCodeMac32, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
