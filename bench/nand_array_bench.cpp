// The card's NAND array at real sizes: attaching a card of 1, 8 and 64 GiB, programming 1 GiB of pages
// through it and attaching again, with the time per GiB programmed and the process's resident memory
// after each step. Memory must follow the pages in use, not the card's size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "../platform/card/src/card_internal.h"

namespace {

constexpr unsigned kPads = 8;
constexpr uint32_t kPadBytes = 4096 + 128;
constexpr uint32_t kPagesPerBlock = 64;
constexpr uint32_t kBlocks = 4096;
constexpr uint64_t kWritten = 1ull << 30;

double rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// range(0): the card's size in GiB, made of targets of the large part's blocks.
void BM_NandArrayAtSize(benchmark::State& state) {
    const uint64_t gib = static_cast<uint64_t>(state.range(0));
    const uint64_t target_bytes = uint64_t(kPads) * kPadBytes * kPagesPerBlock * kBlocks;
    const unsigned targets = static_cast<unsigned>(std::max<uint64_t>(1, (gib << 30) / target_bytes));
    char dir[] = "/tmp/nrv-nand-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string folder = std::string(dir) + "/flash";
    for (auto _ : state) {
        const double before = rss_mib();
        std::string refused;
        auto t = std::chrono::steady_clock::now();
        auto nand = std::make_unique<nrvcard::NandArray>(kPads, kPadBytes, kPagesPerBlock, kBlocks, targets);
        if (!nand->attach(folder, 0, &refused)) {
            state.SkipWithError(nand->error().c_str());
            break;
        }
        state.counters["attach_s"] = seconds_since(t);
        state.counters["rss_attached_mib"] = rss_mib() - before;
        // Pages in order over the targets, as a log fills its blocks.
        t = std::chrono::steady_clock::now();
        const uint64_t pages = kWritten / (uint64_t(kPads) * kPadBytes);
        const uint64_t rows = uint64_t(kBlocks) * kPagesPerBlock;
        for (uint64_t i = 0; i < pages; ++i) {
            const unsigned target = static_cast<unsigned>(i % targets);
            const uint32_t row = static_cast<uint32_t>((i / targets) % rows);
            if (row % kPagesPerBlock == 0) nand->erase(target, row / kPagesPerBlock, 0xFF);
            auto& pg = nand->page_for_program(target, row);
            for (unsigned p = 0; p < kPads; ++p) {
                std::memset(pg.pads[p].data(), static_cast<int>(i + p), kPadBytes);
                pg.pads[p].resize(kPadBytes);
            }
            pg.program_sequence = nand->next_sequence();
            pg.pads_programmed = 0xFF;
            pg.programmed = 1;
        }
        state.counters["program_s_per_gib"] = seconds_since(t) / (double(kWritten) / (1 << 30));
        state.counters["rss_written_mib"] = rss_mib() - before;
        nand.reset();
        t = std::chrono::steady_clock::now();
        nand = std::make_unique<nrvcard::NandArray>(kPads, kPadBytes, kPagesPerBlock, kBlocks, targets);
        if (!nand->attach(folder, 0, &refused)) {
            state.SkipWithError(nand->error().c_str());
            break;
        }
        state.counters["reattach_s"] = seconds_since(t);
        state.counters["rss_reattached_mib"] = rss_mib() - before;
        nand.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_NandArrayAtSize)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
