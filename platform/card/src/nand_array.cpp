// The card's NAND array: sparse per-pad page storage with erase state, program order and wear, and its
// persistence in the machine's flash folder.
//
// Flash file <folder>/nand.img, little-endian, written whole to nand.img.tmp and renamed:
//   header (32 bytes): "NRVNAND1", u32 version (2), u32 pads, u32 pad page bytes, u32 pages per block,
//                      u32 page records, u32 reserved (0)
//   per page record:   u32 target, u32 row, u32 pads programmed, u32 data-pad mask, u32 parity pad,
//                      u32 stored pads (bit per pad whose bytes follow), u64 program sequence,
//                      u64 age of the program at the save (100 ns), then pad page bytes per stored pad in
//                      pad order, then u64 FNV-1a of the record
//   wear sections:     erase counts, then read counts: u32 entries, per entry u32 target, u32 block (erase
//                      counts) or row (read counts), u32 count; then u64 FNV-1a of the section
// Version 1 files (page records without the age, no wear sections) load with zero wear.
// Only programmed pages are written, so the file holds what a sparse image would. Erased pads are not
// stored: they read 0xFF.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "card_internal.h"
#include "image_format.h"

namespace nrvcard {

namespace {

constexpr char kMagic[8] = {'N', 'R', 'V', 'N', 'A', 'N', 'D', '1'};
constexpr uint32_t kVersion = 2, kVersionWithoutWear = 1;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kRecordFixedBytes = 40, kRecordFixedBytesV1 = 32;
constexpr size_t kWearEntryBytes = 12;
constexpr uint32_t kWearEntriesPerRead = 4096;
constexpr size_t kRecordSumBytes = image::kSumBytes;
constexpr const char* kFileName = "nand.img";
constexpr unsigned kMaxPadBits = 32;

using image::fnv1a;
using image::get32;
using image::get64;
using image::put32;
using image::put64;

using Key = std::pair<unsigned, uint32_t>;

uint64_t packed(unsigned target, uint32_t row) { return uint64_t(target) << 32 | row; }

}  // namespace

struct NandArray::State {
    unsigned pads;
    uint32_t pad_page_bytes;
    uint32_t pages_per_block;
    std::map<Key, Page> pages;
    std::map<Key, uint32_t> erases;   // (target, block) -> erases
    std::map<Key, uint32_t> reads;    // (target, row) -> reads
    // Every read looks its page up and counts it: hashed beside the ordered maps, which keep the
    // block walks and the flash file's order.
    std::unordered_map<uint64_t, Page*> page_index;
    std::unordered_map<uint64_t, uint32_t*> read_index;
    uint64_t sequence = 0;
    bool without_wear = false;
    mutable std::string error;

    void reindex() {
        page_index.clear();
        read_index.clear();
        for (auto& [key, pg] : pages) page_index[packed(key.first, key.second)] = &pg;
        for (auto& [key, n] : reads) read_index[packed(key.first, key.second)] = &n;
    }
};

NandArray::NandArray(unsigned pads, uint32_t pad_page_bytes, uint32_t pages_per_block)
    : state_(std::make_unique<State>()) {
    state_->pads = std::min(pads, kMaxPadBits);   // pad masks are 32 bits wide
    state_->pad_page_bytes = pad_page_bytes;
    state_->pages_per_block = pages_per_block ? pages_per_block : 1;
}

NandArray::~NandArray() = default;

uint32_t NandArray::erase_count(unsigned target, uint32_t block) const {
    auto it = state_->erases.find({target, block});
    return it == state_->erases.end() ? 0 : it->second;
}

void NandArray::erase(unsigned target, uint32_t block, uint32_t pad_mask) {
    if (pad_mask) ++state_->erases[{target, block}];
    const uint32_t first = block * state_->pages_per_block;
    auto it = state_->pages.lower_bound({target, first});
    while (it != state_->pages.end() && it->first.first == target &&
           it->first.second < first + state_->pages_per_block) {
        Page& pg = it->second;
        for (unsigned p = 0; p < pg.pads.size(); ++p) {
            if (pad_mask & (1u << p)) pg.pads[p].clear();
        }
        pg.pads_programmed &= ~pad_mask;
        pg.programmed = pg.pads_programmed != 0;
        if (!pg.programmed) {
            state_->page_index.erase(packed(it->first.first, it->first.second));
            it = state_->pages.erase(it);
        } else {
            ++it;
        }
    }
}

void NandArray::count_read(unsigned target, uint32_t row) {
    uint32_t*& n = state_->read_index[packed(target, row)];
    if (!n) n = &state_->reads[{target, row}];
    ++*n;
}

uint32_t NandArray::read_count(unsigned target, uint32_t row) const {
    auto it = state_->read_index.find(packed(target, row));
    return it == state_->read_index.end() ? 0 : *it->second;
}

bool NandArray::loaded_without_wear() const { return state_->without_wear; }

NandArray::Page* NandArray::page(unsigned target, uint32_t row) {
    auto it = state_->page_index.find(packed(target, row));
    return it == state_->page_index.end() ? nullptr : it->second;
}

NandArray::Page& NandArray::page_for_program(unsigned target, uint32_t row) {
    Page*& at = state_->page_index[packed(target, row)];
    if (!at) at = &state_->pages[{target, row}];
    Page& pg = *at;
    if (pg.pads.size() != state_->pads) pg.pads.resize(state_->pads);
    return pg;
}

uint32_t NandArray::last_programmed_page(unsigned target, uint32_t block, bool* any) const {
    return last_programmed_page(target, block, 0xFFFFFFFFu, any);
}

uint32_t NandArray::last_programmed_page(unsigned target, uint32_t block, uint32_t pad_mask, bool* any) const {
    const uint32_t first = block * state_->pages_per_block;
    const uint32_t end = first + state_->pages_per_block;
    auto it = state_->pages.lower_bound({target, end});
    *any = false;
    while (it != state_->pages.begin()) {
        --it;
        if (it->first.first != target || it->first.second < first) break;
        if (it->second.programmed && (it->second.pads_programmed & pad_mask)) {
            *any = true;
            return it->first.second - first;
        }
    }
    return 0;
}

uint64_t NandArray::next_sequence() { return ++state_->sequence; }

std::string NandArray::error() const { return state_->error; }

namespace {

void put_wear(std::vector<uint8_t>& out, const std::map<Key, uint32_t>& counts) {
    const size_t start = out.size();
    put32(out, static_cast<uint32_t>(counts.size()));
    for (const auto& [key, count] : counts) {
        put32(out, key.first);
        put32(out, key.second);
        put32(out, count);
    }
    put64(out, fnv1a(out.data() + start, out.size() - start));
}

}  // namespace

bool NandArray::save(const std::string& folder, uint64_t now) const {
    State& s = *state_;
    s.error.clear();
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    put32(out, kVersion);
    put32(out, s.pads);
    put32(out, s.pad_page_bytes);
    put32(out, s.pages_per_block);
    put32(out, static_cast<uint32_t>(s.pages.size()));
    put32(out, 0);
    for (const auto& [key, pg] : s.pages) {
        const size_t start = out.size();
        uint32_t stored = 0;
        for (unsigned p = 0; p < pg.pads.size(); ++p) {
            if (!pg.pads[p].empty()) stored |= 1u << p;
        }
        put32(out, key.first);
        put32(out, key.second);
        put32(out, pg.pads_programmed);
        put32(out, pg.data_pad_mask);
        put32(out, pg.parity_pad);
        put32(out, stored);
        put64(out, pg.program_sequence);
        const int64_t t = static_cast<int64_t>(now);
        put64(out, t > pg.programmed_at ? static_cast<uint64_t>(t - pg.programmed_at) : 0);
        for (unsigned p = 0; p < pg.pads.size(); ++p) {
            if (!pg.pads[p].empty()) out.insert(out.end(), pg.pads[p].begin(), pg.pads[p].end());
        }
        put64(out, fnv1a(out.data() + start, out.size() - start));
    }
    put_wear(out, s.erases);
    put_wear(out, s.reads);
    return image::write_file(folder, kFileName, out, &s.error);
}

bool NandArray::load(const std::string& folder, uint64_t now) {
    State& s = *state_;
    s.error.clear();
    const std::string path = folder + "/" + kFileName;
    auto refuse = [&](const std::string& why) {
        s.error = "flash file " + path + " refused: " + why;
        return false;
    };
    image::FileReader file;
    bool exists = false;
    std::string why;
    if (!file.open(path, &exists, &why)) return refuse(why);
    if (!exists) {
        // A new machine: the flash is factory-erased.
        s.pages.clear();
        s.erases.clear();
        s.reads.clear();
        s.reindex();
        s.sequence = 0;
        s.without_wear = false;
        return true;
    }
    // The header and the size are checked before any record is read: a file that cannot hold the records
    // it announces is refused without reading it.
    std::vector<uint8_t> in;
    if (!file.take(kHeaderBytes, &in)) return refuse("shorter than its header");
    if (std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return refuse("bad magic");
    const uint32_t version = get32(&in[8]);
    if (version != kVersion && version != kVersionWithoutWear) return refuse("unknown version " + std::to_string(version));
    if (get32(&in[12]) != s.pads || get32(&in[16]) != s.pad_page_bytes || get32(&in[20]) != s.pages_per_block) {
        return refuse("geometry differs from the card's (pads " + std::to_string(get32(&in[12])) +
                      ", pad page bytes " + std::to_string(get32(&in[16])) + ", pages per block " +
                      std::to_string(get32(&in[20])) + ")");
    }
    const size_t fixed = version == kVersion ? kRecordFixedBytes : kRecordFixedBytesV1;
    const uint32_t count = get32(&in[24]);
    const uint64_t least_wear = version == kVersion ? 2 * (4 + kRecordSumBytes) : 0;
    const uint64_t most_record = fixed + uint64_t(s.pads) * s.pad_page_bytes + kRecordSumBytes;
    if (file.remaining() < uint64_t(count) * (fixed + kRecordSumBytes) + least_wear) return refuse("truncated");
    if (version == kVersionWithoutWear && file.remaining() > uint64_t(count) * most_record) {
        return refuse("trailing bytes after the last record");
    }
    std::map<Key, Page> pages;
    uint64_t sequence = 0;
    const uint32_t pad_bits = s.pads >= 32 ? 0xFFFFFFFFu : (1u << s.pads) - 1;
    for (uint32_t r = 0; r < count; ++r) {
        const std::string which = "record " + std::to_string(r);
        in.clear();
        if (!file.take(fixed, &in)) return refuse(which + " truncated");
        const uint32_t stored = get32(&in[20]);
        if ((stored & ~pad_bits) != 0) return refuse(which + " names pads beyond the card's");
        const size_t body = fixed + size_t(std::popcount(stored)) * s.pad_page_bytes;
        if (!file.take(body + kRecordSumBytes - fixed, &in)) return refuse(which + " truncated");
        const uint8_t* h = in.data();
        if (fnv1a(h, body) != get64(h + body)) return refuse(which + " checksum mismatch");
        Page pg;
        const Key key{get32(h), get32(h + 4)};
        pg.pads_programmed = get32(h + 8);
        pg.data_pad_mask = get32(h + 12);
        pg.parity_pad = get32(h + 16);
        pg.program_sequence = get64(h + 24);
        const uint64_t age = version == kVersion ? get64(h + 32) : 0;
        if (age > (1ull << 62)) return refuse(which + " has an age beyond any clock");
        pg.programmed_at = static_cast<int64_t>(now) - static_cast<int64_t>(age);
        pg.programmed = pg.pads_programmed != 0;
        if ((pg.pads_programmed & ~pad_bits) != 0 || (pg.pads_programmed & ~stored) != 0) {
            return refuse(which + " programs pads it does not store");
        }
        pg.pads.resize(s.pads);
        const uint8_t* data = h + fixed;
        for (unsigned p = 0; p < s.pads; ++p) {
            if (!(stored & (1u << p))) continue;
            pg.pads[p].assign(data, data + s.pad_page_bytes);
            data += s.pad_page_bytes;
        }
        if (!pages.emplace(key, std::move(pg)).second) return refuse(which + " repeats a page");
        sequence = std::max(sequence, pages[key].program_sequence);
    }
    std::map<Key, uint32_t> wear[2];
    if (version == kVersion) {
        const char* names[2] = {"erase counts", "read counts"};
        for (int k = 0; k < 2; ++k) {
            in.clear();
            if (!file.take(4, &in)) return refuse(std::string(names[k]) + " truncated");
            const uint32_t entries = get32(&in[0]);
            if (file.remaining() < uint64_t(entries) * kWearEntryBytes + kRecordSumBytes) {
                return refuse(std::string(names[k]) + " truncated");
            }
            // Read in pieces, so the memory spent is that of the entries really there: a count the file's
            // size allows (a sparse file costs no disk) is no promise that the entries are distinct.
            uint64_t sum = fnv1a(in.data(), in.size());
            for (uint32_t done = 0; done < entries;) {
                const uint32_t n = std::min<uint32_t>(entries - done, kWearEntriesPerRead);
                in.clear();
                if (!file.take(size_t(n) * kWearEntryBytes, &in)) return refuse(std::string(names[k]) + " truncated");
                sum = fnv1a(in.data(), in.size(), sum);
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t* e = &in[size_t(i) * kWearEntryBytes];
                    if (!wear[k].emplace(Key{get32(e), get32(e + 4)}, get32(e + 8)).second) {
                        return refuse(std::string(names[k]) + " repeat an entry");
                    }
                }
                done += n;
            }
            in.clear();
            if (!file.take(kRecordSumBytes, &in)) return refuse(std::string(names[k]) + " truncated");
            if (sum != get64(in.data())) return refuse(std::string(names[k]) + " checksum mismatch");
        }
    }
    if (file.remaining() != 0) return refuse("trailing bytes after the last record");
    s.pages = std::move(pages);
    s.erases = std::move(wear[0]);
    s.reads = std::move(wear[1]);
    s.reindex();
    s.sequence = sequence;
    s.without_wear = version == kVersionWithoutWear;
    return true;
}

}  // namespace nrvcard
