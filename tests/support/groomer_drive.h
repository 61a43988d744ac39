// The endurance drive of the groomer's tests and benchmark: random 4 KiB overwrites of a block device
// with a model of what every block must hold, checked on every read. How a block is written and read
// is one small pair of functions, so the same run can go through another form of the device.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <algorithm>
#include <random>
#include <vector>

namespace groomer_drive {

// Overwrites of the device's capacity in the short form that runs in CI.
constexpr uint64_t kShortOverwrites = 3;

// The drive layer: write n sectors of generation gen at lba (0 or an error), read them, and the bytes
// a sector of a generation must hold.
struct Drive {
    std::function<int(uint64_t lba, uint64_t n, uint32_t gen)> write;
    std::function<int(uint64_t lba, uint64_t n, std::vector<uint8_t>& out)> read;
    std::function<std::vector<uint8_t>(uint64_t lba, uint32_t gen)> pattern;
};

// The blocks in use (sectors / per_block of them), the generation each holds (0: never written) and
// the last generation written, which never repeats across runs.
struct Model {
    Model(uint64_t sectors, uint32_t per_block) : per_block(per_block), gens(sectors / per_block, 0) {}
    uint32_t per_block;
    std::vector<uint32_t> gens;
    uint32_t last_gen = 0;
};

struct Result {
    uint64_t writes = 0;
    uint64_t write_failures = 0;
    uint64_t reads = 0;
    uint64_t read_mismatches = 0;
    Result& operator+=(const Result& o) {
        writes += o.writes;
        write_failures += o.write_failures;
        reads += o.reads;
        read_mismatches += o.read_mismatches;
        return *this;
    }
};

// One block against the model: true when it reads back as the model says.
inline bool check_block(const Drive& d, const Model& m, uint64_t block) {
    std::vector<uint8_t> got;
    const uint64_t lba = block * m.per_block;
    if (d.read(lba, m.per_block, got) != 0) return false;
    for (uint32_t s = 0; s < m.per_block; s++) {
        const uint32_t gen = m.gens[block];
        const std::vector<uint8_t> want = gen ? d.pattern(lba + s, gen) : std::vector<uint8_t>();
        const size_t bytes = gen ? want.size() : got.size() / m.per_block;
        const uint8_t* at = got.data() + s * bytes;
        if (gen ? std::memcmp(at, want.data(), bytes) != 0
                : std::any_of(at, at + bytes, [](uint8_t b) { return b != 0; }))
            return false;
    }
    return true;
}

// Writes `count` blocks (block_of(i) for the i-th) with a new generation each, and reads a random
// written block back after every `probe_every` writes.
template <typename BlockOf>
Result write_blocks(const Drive& d, Model& m, uint64_t count, std::mt19937_64& rng, uint32_t probe_every,
                    BlockOf block_of) {
    Result r;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t block = block_of(i);
        const uint32_t gen = ++m.last_gen;
        r.writes++;
        if (d.write(block * m.per_block, m.per_block, gen) != 0) {
            r.write_failures++;
            continue;
        }
        m.gens[block] = gen;
        if (probe_every == 0 || (i + 1) % probe_every) continue;
        uint64_t probe;
        do probe = rng() % m.gens.size();
        while (!m.gens[probe]);
        r.reads++;
        if (!check_block(d, m, probe)) r.read_mismatches++;
    }
    return r;
}

// Every block once, in order.
inline Result fill(const Drive& d, Model& m, uint32_t seed, uint32_t probe_every = 1) {
    std::mt19937_64 rng(seed);
    return write_blocks(d, m, m.gens.size(), rng, probe_every, [](uint64_t i) { return i; });
}

// Uniformly random blocks, `passes` times as many as there are.
inline Result overwrite(const Drive& d, Model& m, uint64_t passes, uint32_t seed, uint32_t probe_every = 1) {
    std::mt19937_64 rng(seed);
    const uint64_t blocks = m.gens.size();
    return write_blocks(d, m, blocks * passes, rng, probe_every, [&](uint64_t) { return rng() % blocks; });
}

// Fills every block once, then overwrites random blocks until `overwrites` times the blocks were
// written, reading a random written block back after every write.
inline Result run(const Drive& d, Model& m, uint64_t overwrites, uint32_t seed) {
    Result r = fill(d, m, seed);
    r += overwrite(d, m, overwrites, seed + 1);
    return r;
}

// Every block against the model: the number that do not read back right.
inline uint64_t verify(const Drive& d, const Model& m) {
    uint64_t bad = 0;
    for (uint64_t b = 0; b < m.gens.size(); b++) bad += !check_block(d, m, b);
    return bad;
}

}  // namespace groomer_drive
