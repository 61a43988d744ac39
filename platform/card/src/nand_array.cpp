// The card's NAND array: per-pad page storage with erase state, program order and wear, mapped shared
// from its flash file so that every program and erase is in the file as it is made.
//
// Flash file <folder>/nand.flash, sparse, native byte order (the card and the files stay on one host):
//   header (4096 bytes): "NRVFLSH1", u32 version (2), u32 pads, u32 pad page bytes, u32 pages per block,
//                        u32 blocks per target, u32 targets, u32 record bytes, u32 reserved,
//                        u64 last program sequence, i64 flash clock (the latest program's flash time)
//   erase counts:        u32 per (target, block), padded to 4096 bytes
//   page records:        per (target, row) in order, the Page fields (64 bytes each); one never written is
//                        a hole and reads as erased
//   page bytes:          per (target, row) in order, record bytes each: pad page bytes per pad
// A page counts as programmed only once its fields say so, which the program writes after the bytes: a
// process killed in between leaves the page erased, as a cut before the program would.
//
// Whole image <folder>/nand.img (save / load, and what older machines left), little-endian:
//   header (32 bytes): "NRVNAND1", u32 version (2), u32 pads, u32 pad page bytes, u32 pages per block,
//                      u32 page records, u32 reserved (0)
//   per page record:   u32 target, u32 row, u32 pads programmed, u32 data-pad mask, u32 parity pad,
//                      u32 stored pads (bit per pad whose bytes follow), u64 program sequence,
//                      u64 age of the program at the save (100 ns), then pad page bytes per stored pad in
//                      pad order, then u64 FNV-1a of the record
//   wear sections:     erase counts, then read counts: u32 entries, per entry u32 target, u32 block (erase
//                      counts) or row (read counts), u32 count; then u64 FNV-1a of the section
// Version 1 images (page records without the age, no wear sections) load with zero wear.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>

#include "card_internal.h"
#include "image_format.h"

namespace nrvcard {

namespace {

constexpr char kFlashMagic[8] = {'N', 'R', 'V', 'F', 'L', 'S', 'H', '1'};
constexpr uint32_t kFlashVersion = 2;
constexpr uint64_t kAlign = 4096;
constexpr const char* kFlashName = "nand.flash";
constexpr uint64_t kTrimEvery = 64ull << 20;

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

struct FlashHeader {
    char magic[8];
    uint32_t version, pads, pad_page_bytes, pages_per_block, blocks, targets, record_bytes, reserved;
    uint64_t sequence;
    int64_t clock;
};

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

static_assert(sizeof(NandArray::Page) <= NandArray::kRecordHead, "the page fields fit their record");
static_assert(std::is_standard_layout_v<NandArray::Page>, "the page fields are a plain record");

void NandArray::PadRef::assign(size_t n, uint8_t v) const {
    std::memset(data(), v, std::min<size_t>(n, page_->pad_bytes));
    resize(n);
}

NandArray::PadRef NandArray::PadList::operator[](unsigned pad) const {
    auto* page = reinterpret_cast<Page*>(const_cast<char*>(reinterpret_cast<const char*>(this)) - offsetof(Page, pads));
    return pad < page->pad_count ? PadRef(page, pad) : PadRef();
}

size_t NandArray::PadList::size() const {
    return reinterpret_cast<const Page*>(reinterpret_cast<const char*>(this) - offsetof(Page, pads))->pad_count;
}

// One mapping of a flash file (or of a memory file when the card has none).
struct NandArray::State {
    unsigned pads;
    uint32_t pad_page_bytes;
    uint32_t pages_per_block;
    uint32_t log2_ppb;
    uint32_t blocks;
    unsigned targets;
    uint64_t record_bytes;
    uint64_t rows_per_target;
    uint64_t erase_offset, rows_offset, bytes_offset, file_bytes;
    uint64_t touched_since_trim = 0;
    int fd = -1;
    uint8_t* base = nullptr;
    int64_t clock_offset = 0;   // flash time = virtual time + offset
    bool without_wear = false;
    mutable std::string error;

    State(unsigned p, uint32_t ppb_bytes, uint32_t ppb, uint32_t b, unsigned t) {
        pads = std::min(p, kMaxPadBits);   // pad masks are 32 bits wide
        pad_page_bytes = ppb_bytes;
        pages_per_block = ppb ? ppb : 1;
        log2_ppb = static_cast<uint32_t>(std::bit_width(pages_per_block - 1));
        blocks = b ? b : 1;
        targets = t ? t : 1;
        record_bytes = round_up(uint64_t(pads) * pad_page_bytes, 64);
        rows_per_target = uint64_t(blocks) << log2_ppb;
        erase_offset = kAlign;
        rows_offset = erase_offset + round_up(uint64_t(targets) * blocks * 4, kAlign);
        bytes_offset = rows_offset + round_up(kRecordHead * targets * rows_per_target, kAlign);
        file_bytes = bytes_offset + record_bytes * targets * rows_per_target;
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { close(); }

    void close() {
        if (base) ::munmap(base, file_bytes);
        if (fd >= 0) ::close(fd);
        base = nullptr;
        fd = -1;
    }
    FlashHeader& header() const { return *reinterpret_cast<FlashHeader*>(base); }
    uint32_t* erases() const { return reinterpret_cast<uint32_t*>(base + erase_offset); }
    bool in_range(unsigned target, uint64_t row) const { return target < targets && row < rows_per_target; }
    Page& record(unsigned target, uint64_t row) const {
        return at(uint64_t(target) * rows_per_target + row);
    }
    Page& at(uint64_t index) const { return *reinterpret_cast<Page*>(base + rows_offset + index * kRecordHead); }
    int64_t bytes_from(uint64_t index) const {
        return static_cast<int64_t>(bytes_offset + index * record_bytes) - static_cast<int64_t>(rows_offset + index * kRecordHead);
    }
    uint64_t index_of(const Page& pg) const {
        return static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(&pg) - (base + rows_offset)) / kRecordHead;
    }
    // The bytes of pages programmed or read leave the process's mapping now and then: they stay in the
    // file and its cache, and the process's memory stays that of the pages in use, not of all it touched.
    void note_touched() {
        touched_since_trim += record_bytes;
        if (touched_since_trim < kTrimEvery) return;
        touched_since_trim = 0;
        ::madvise(base + bytes_offset, file_bytes - bytes_offset, MADV_DONTNEED);
    }
    uint64_t first_row(uint32_t block) const { return uint64_t(block) << log2_ppb; }

    bool map(std::string* why) {
        void* at = ::mmap(nullptr, file_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) {
            *why = "cannot be mapped: " + errno_text(errno);
            return false;
        }
        base = static_cast<uint8_t*>(at);
        return true;
    }
    // A blank array: every page erased, no wear.
    bool make_blank(std::string* why) {
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(file_bytes)) != 0) {
            *why = "cannot be sized: " + errno_text(errno);
            return false;
        }
        FlashHeader h{};
        std::memcpy(h.magic, kFlashMagic, sizeof h.magic);
        h.version = kFlashVersion;
        h.pads = pads;
        h.pad_page_bytes = pad_page_bytes;
        h.pages_per_block = pages_per_block;
        h.blocks = blocks;
        h.targets = targets;
        h.record_bytes = static_cast<uint32_t>(record_bytes);
        if (::pwrite(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
            *why = "cannot be written: " + errno_text(errno);
            return false;
        }
        return true;
    }
    bool open_memory(std::string* why) {
        fd = ::memfd_create("nrv-nand", MFD_CLOEXEC);
        if (fd < 0) {
            *why = "no memory file: " + errno_text(errno);
            return false;
        }
        return make_blank(why) && map(why);
    }
    // Every page record that may hold something: the ones the file's data extents reach.
    template <class Fn>
    void for_each_page(Fn fn) const {
        off_t at = static_cast<off_t>(rows_offset);
        const off_t end = static_cast<off_t>(bytes_offset);
        while (at < end) {
            const off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) return;
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole < 0) hole = end;
            if (uint64_t(data) >= bytes_offset) return;
            const uint64_t first = (uint64_t(data) - rows_offset) / kRecordHead;
            const uint64_t last = (std::min<uint64_t>(hole, bytes_offset) - rows_offset + kRecordHead - 1) / kRecordHead;
            for (uint64_t i = first; i < last && i < uint64_t(targets) * rows_per_target; ++i) {
                fn(static_cast<unsigned>(i / rows_per_target), static_cast<uint32_t>(i % rows_per_target), this->at(i));
            }
            at = static_cast<off_t>(rows_offset + last * kRecordHead);
            if (at <= data) at = hole;
        }
    }
    bool write_image(const std::string& folder, uint64_t now) const;
    bool read_image(const std::string& path, uint64_t now, std::string* why);
};

NandArray::NandArray(unsigned pads, uint32_t pad_page_bytes, uint32_t pages_per_block, uint32_t blocks,
                     unsigned targets)
    : state_(std::make_unique<State>(pads, pad_page_bytes, pages_per_block, blocks, targets)),
      journal_(std::make_unique<HoldupJournal>(pads, pad_page_bytes)) {
    std::string why;
    if (!state_->open_memory(&why)) throw std::runtime_error("NAND array: " + why);
}

NandArray::~NandArray() = default;

uint32_t NandArray::erase_count(unsigned target, uint32_t block) const {
    const State& s = *state_;
    return target < s.targets && block < s.blocks ? s.erases()[uint64_t(target) * s.blocks + block] : 0;
}

void NandArray::erase(unsigned target, uint32_t block, uint32_t pad_mask) {
    State& s = *state_;
    if (target >= s.targets || block >= s.blocks) return;
    if (pad_mask) ++s.erases()[uint64_t(target) * s.blocks + block];
    const uint64_t first = s.first_row(block);
    for (uint64_t r = first; r < first + s.pages_per_block; ++r) {
        Page& pg = s.record(target, r);
        if (!pg.programmed && !pg.stored) continue;
        pg.stored &= ~pad_mask;
        pg.pads_programmed &= ~pad_mask;
        pg.programmed = pg.pads_programmed != 0;
    }
}

void NandArray::count_read(unsigned target, uint32_t row) {
    if (!state_->in_range(target, row)) return;
    ++state_->record(target, row).reads;
    state_->note_touched();
}

uint32_t NandArray::read_count(unsigned target, uint32_t row) const {
    return state_->in_range(target, row) ? state_->record(target, row).reads : 0;
}

bool NandArray::loaded_without_wear() const { return state_->without_wear; }

uint64_t NandArray::mapped_bytes() const { return state_->file_bytes; }

NandArray::Page* NandArray::page(unsigned target, uint32_t row) {
    if (!state_->in_range(target, row)) return nullptr;
    Page& pg = state_->record(target, row);
    if (!pg.programmed) return nullptr;
    // Bytes a program left before it was done (the process died in it) never count.
    if (pg.stored & ~pg.pads_programmed) pg.stored &= pg.pads_programmed;
    return &pg;
}

NandArray::Page& NandArray::page_for_program(unsigned target, uint32_t row) {
    State& s = *state_;
    if (!s.in_range(target, row)) {
        throw std::out_of_range("NAND array: target " + std::to_string(target) + " row " + std::to_string(row));
    }
    Page& pg = s.record(target, row);
    if (pg.stored & ~pg.pads_programmed) pg.stored &= pg.pads_programmed;
    if (!pg.programmed) {
        const uint32_t reads = pg.reads;
        std::memset(static_cast<void*>(&pg), 0, sizeof pg);
        pg.reads = reads;
        pg.parity_pad = 0x1F;
    }
    pg.pad_bytes = s.pad_page_bytes;
    pg.pad_count = s.pads;
    pg.bytes_at = s.bytes_from(uint64_t(target) * s.rows_per_target + row);
    s.note_touched();
    return pg;
}

uint32_t NandArray::last_programmed_page(unsigned target, uint32_t block, bool* any) const {
    return last_programmed_page(target, block, 0xFFFFFFFFu, any);
}

uint32_t NandArray::last_programmed_page(unsigned target, uint32_t block, uint32_t pad_mask, bool* any) const {
    const State& s = *state_;
    *any = false;
    if (target >= s.targets || block >= s.blocks) return 0;
    const uint64_t first = s.first_row(block);
    for (uint32_t p = s.pages_per_block; p-- > 0;) {
        const Page& pg = s.record(target, first + p);
        if (pg.programmed && (pg.pads_programmed & pad_mask)) {
            *any = true;
            return p;
        }
    }
    return 0;
}

uint64_t NandArray::next_sequence() { return ++state_->header().sequence; }

int64_t NandArray::stamp(uint64_t now) {
    State& s = *state_;
    const int64_t t = static_cast<int64_t>(now) + s.clock_offset;
    if (t > s.header().clock) s.header().clock = t;
    return t;
}

uint64_t NandArray::age(const Page& page, uint64_t now) const {
    const int64_t t = static_cast<int64_t>(now) + state_->clock_offset;
    return t > page.programmed_at ? static_cast<uint64_t>(t - page.programmed_at) : 0;
}

std::string NandArray::error() const { return state_->error; }

bool NandArray::attach(const std::string& folder, uint64_t now, std::string* refused_path) {
    State& cur = *state_;
    cur.error.clear();
    auto next = std::make_unique<State>(cur.pads, cur.pad_page_bytes, cur.pages_per_block, cur.blocks, cur.targets);
    State& s = *next;
    const std::string path = folder + "/" + kFlashName;
    auto refuse = [&](const std::string& file, const std::string& why) {
        cur.error = "flash file " + file + " refused: " + why;
        *refused_path = file;
        return false;
    };
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string why;
    s.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (s.fd < 0 && errno != ENOENT) return refuse(path, "cannot be opened: " + errno_text(errno));
    if (s.fd < 0) {
        // A new array, made aside and put in place whole: an image an older machine left is converted
        // into it first, and goes once the array that holds it is in place.
        const std::string fresh = path + ".new";
        const std::string old = folder + "/" + kFileName;
        s.fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (s.fd < 0) return refuse(fresh, "cannot be made: " + errno_text(errno));
        if (!s.make_blank(&why) || !s.map(&why)) {
            ::unlink(fresh.c_str());
            return refuse(fresh, why);
        }
        s.clock_offset = -static_cast<int64_t>(now);
        if (!s.read_image(old, now, &why)) {
            ::unlink(fresh.c_str());
            cur.error = s.error;
            *refused_path = old;
            return false;
        }
        if (::fsync(s.fd) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
            const int e = errno;
            ::unlink(fresh.c_str());
            return refuse(fresh, "cannot be put in place: " + errno_text(e));
        }
        ::unlink(old.c_str());
    } else {
        struct stat st {};
        if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
        FlashHeader h{};
        if (::pread(s.fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return refuse(path, "shorter than its header");
        if (std::memcmp(h.magic, kFlashMagic, sizeof h.magic) != 0) return refuse(path, "bad magic");
        if (h.version != kFlashVersion) return refuse(path, "unknown version " + std::to_string(h.version));
        if (h.pads != s.pads || h.pad_page_bytes != s.pad_page_bytes || h.pages_per_block != s.pages_per_block ||
            h.blocks != s.blocks || h.targets != s.targets || h.record_bytes != s.record_bytes) {
            return refuse(path, "geometry differs from the card's (pads " + std::to_string(h.pads) + ", pad page bytes " +
                                    std::to_string(h.pad_page_bytes) + ", pages per block " +
                                    std::to_string(h.pages_per_block) + ", blocks " + std::to_string(h.blocks) + ")");
        }
        if (static_cast<uint64_t>(st.st_size) != s.file_bytes) return refuse(path, "truncated");
        if (!s.map(&why)) return refuse(path, why);
        s.clock_offset = s.header().clock - static_cast<int64_t>(now);
    }
    if (!journal_->attach(folder, &why)) return refuse(folder + "/holdup.journal", why);
    state_ = std::move(next);
    return true;
}

namespace {

void put_wear(std::vector<uint8_t>& out, const std::map<std::pair<unsigned, uint32_t>, uint32_t>& counts) {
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

bool NandArray::State::write_image(const std::string& folder, uint64_t now) const {
    error.clear();
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    put32(out, kVersion);
    put32(out, pads);
    put32(out, pad_page_bytes);
    put32(out, pages_per_block);
    const size_t count_at = out.size();
    put32(out, 0);
    put32(out, 0);
    uint32_t count = 0;
    std::map<std::pair<unsigned, uint32_t>, uint32_t> erase_counts, read_counts;
    const int64_t t = static_cast<int64_t>(now) + clock_offset;
    for_each_page([&](unsigned target, uint32_t row, Page& pg) {
        if (pg.reads) read_counts[{target, row}] = pg.reads;
        if (!pg.programmed) return;
        const uint32_t stored = pg.stored & pg.pads_programmed;
        const size_t start = out.size();
        put32(out, target);
        put32(out, row);
        put32(out, pg.pads_programmed);
        put32(out, pg.data_pad_mask);
        put32(out, pg.parity_pad);
        put32(out, stored);
        put64(out, pg.program_sequence);
        put64(out, t > pg.programmed_at ? static_cast<uint64_t>(t - pg.programmed_at) : 0);
        for (unsigned p = 0; p < pads; ++p) {
            if (!(stored >> p & 1)) continue;
            const uint8_t* b = pg.bytes() + size_t(p) * pad_page_bytes;
            out.insert(out.end(), b, b + pad_page_bytes);
        }
        put64(out, fnv1a(out.data() + start, out.size() - start));
        ++count;
    });
    for (unsigned target = 0; target < targets; ++target) {
        for (uint32_t b = 0; b < blocks; ++b) {
            if (const uint32_t n = erases()[uint64_t(target) * blocks + b]) erase_counts[{target, b}] = n;
        }
    }
    for (int i = 0; i < 4; ++i) out[count_at + i] = static_cast<uint8_t>(count >> (8 * i));
    put_wear(out, erase_counts);
    put_wear(out, read_counts);
    return image::write_file(folder, kFileName, out, &error);
}

// Into a blank array; a missing file leaves it blank.
bool NandArray::State::read_image(const std::string& path, uint64_t now, std::string* why_out) {
    error.clear();
    auto refuse = [&](const std::string& why) {
        error = "flash file " + path + " refused: " + why;
        *why_out = why;
        return false;
    };
    image::FileReader file;
    bool exists = false;
    std::string why;
    if (!file.open(path, &exists, &why)) return refuse(why);
    without_wear = false;
    if (!exists) return true;
    // The header and the size are checked before any record is read: a file that cannot hold the records
    // it announces is refused without reading it.
    std::vector<uint8_t> in;
    if (!file.take(kHeaderBytes, &in)) return refuse("shorter than its header");
    if (std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return refuse("bad magic");
    const uint32_t version = get32(&in[8]);
    if (version != kVersion && version != kVersionWithoutWear) return refuse("unknown version " + std::to_string(version));
    if (get32(&in[12]) != pads || get32(&in[16]) != pad_page_bytes || get32(&in[20]) != pages_per_block) {
        return refuse("geometry differs from the card's (pads " + std::to_string(get32(&in[12])) +
                      ", pad page bytes " + std::to_string(get32(&in[16])) + ", pages per block " +
                      std::to_string(get32(&in[20])) + ")");
    }
    const size_t fixed = version == kVersion ? kRecordFixedBytes : kRecordFixedBytesV1;
    const uint32_t count = get32(&in[24]);
    const uint64_t least_wear = version == kVersion ? 2 * (4 + kRecordSumBytes) : 0;
    const uint64_t most_record = fixed + uint64_t(pads) * pad_page_bytes + kRecordSumBytes;
    if (file.remaining() < uint64_t(count) * (fixed + kRecordSumBytes) + least_wear) return refuse("truncated");
    if (version == kVersionWithoutWear && file.remaining() > uint64_t(count) * most_record) {
        return refuse("trailing bytes after the last record");
    }
    uint64_t sequence = 0;
    int64_t latest = static_cast<int64_t>(now) + clock_offset;
    const int64_t t = latest;
    const uint32_t pad_bits = pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1;
    for (uint32_t r = 0; r < count; ++r) {
        const std::string which = "record " + std::to_string(r);
        in.clear();
        if (!file.take(fixed, &in)) return refuse(which + " truncated");
        const uint32_t stored = get32(&in[20]);
        if ((stored & ~pad_bits) != 0) return refuse(which + " names pads beyond the card's");
        const size_t body = fixed + size_t(std::popcount(stored)) * pad_page_bytes;
        if (!file.take(body + kRecordSumBytes - fixed, &in)) return refuse(which + " truncated");
        const uint8_t* h = in.data();
        if (fnv1a(h, body) != get64(h + body)) return refuse(which + " checksum mismatch");
        const unsigned target = get32(h);
        const uint32_t row = get32(h + 4);
        if (!in_range(target, row)) return refuse(which + " lies beyond the card's blocks");
        const uint32_t programmed = get32(h + 8);
        if ((programmed & ~pad_bits) != 0 || (programmed & ~stored) != 0) {
            return refuse(which + " programs pads it does not store");
        }
        const uint64_t age = version == kVersion ? get64(h + 32) : 0;
        if (age > (1ull << 62)) return refuse(which + " has an age beyond any clock");
        Page& pg = record(target, row);
        if (pg.programmed) return refuse(which + " repeats a page");
        pg.pads_programmed = programmed;
        pg.data_pad_mask = get32(h + 12);
        pg.parity_pad = get32(h + 16);
        pg.program_sequence = get64(h + 24);
        pg.programmed_at = t - static_cast<int64_t>(age);
        pg.pad_bytes = pad_page_bytes;
        pg.pad_count = pads;
        pg.bytes_at = bytes_from(index_of(pg));
        const uint8_t* data = h + fixed;
        for (unsigned p = 0; p < pads; ++p) {
            if (!(stored & (1u << p))) continue;
            std::memcpy(pg.bytes() + size_t(p) * pad_page_bytes, data, pad_page_bytes);
            data += pad_page_bytes;
        }
        pg.stored = stored;
        pg.programmed = programmed != 0;
        // A record that programs nothing still holds its place: it repeats as any other would.
        if (!pg.programmed) pg.programmed = 2;
        sequence = std::max(sequence, pg.program_sequence);
    }
    // Records that program nothing are erased pages; they only marked their place above.
    if (count) {
        for_each_page([](unsigned, uint32_t, Page& pg) {
            if (pg.programmed == 2) pg.programmed = 0;
        });
    }
    if (version == kVersion) {
        const char* names[2] = {"erase counts", "read counts"};
        for (int k = 0; k < 2; ++k) {
            in.clear();
            if (!file.take(4, &in)) return refuse(std::string(names[k]) + " truncated");
            const uint32_t entries = get32(&in[0]);
            if (file.remaining() < uint64_t(entries) * kWearEntryBytes + kRecordSumBytes) {
                return refuse(std::string(names[k]) + " truncated");
            }
            uint64_t sum = fnv1a(in.data(), in.size());
            std::map<std::pair<unsigned, uint32_t>, bool> seen;
            for (uint32_t done = 0; done < entries;) {
                const uint32_t n = std::min<uint32_t>(entries - done, kWearEntriesPerRead);
                in.clear();
                if (!file.take(size_t(n) * kWearEntryBytes, &in)) return refuse(std::string(names[k]) + " truncated");
                sum = fnv1a(in.data(), in.size(), sum);
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t* e = &in[size_t(i) * kWearEntryBytes];
                    const unsigned target = get32(e);
                    const uint32_t at = get32(e + 4);
                    if (!seen.emplace(std::pair{target, at}, true).second) {
                        return refuse(std::string(names[k]) + " repeat an entry");
                    }
                    if (k == 0 && target < targets && at < blocks) erases()[uint64_t(target) * blocks + at] = get32(e + 8);
                    if (k == 1 && in_range(target, at)) record(target, at).reads = get32(e + 8);
                }
                done += n;
            }
            in.clear();
            if (!file.take(kRecordSumBytes, &in)) return refuse(std::string(names[k]) + " truncated");
            if (sum != get64(in.data())) return refuse(std::string(names[k]) + " checksum mismatch");
        }
    }
    if (file.remaining() != 0) return refuse("trailing bytes after the last record");
    header().sequence = sequence;
    header().clock = std::max(header().clock, latest);
    without_wear = version == kVersionWithoutWear;
    return true;
}

bool NandArray::save(const std::string& folder, uint64_t now) const { return state_->write_image(folder, now); }

// Read into a blank array of the same geometry first, so that a refused image leaves this one as it was.
bool NandArray::load(const std::string& folder, uint64_t now) {
    State& s = *state_;
    s.error.clear();
    State next(s.pads, s.pad_page_bytes, s.pages_per_block, s.blocks, s.targets);
    std::string why;
    if (!next.open_memory(&why)) {
        s.error = "flash file " + folder + "/" + kFileName + " refused: " + why;
        return false;
    }
    next.clock_offset = s.clock_offset;
    next.header().clock = s.header().clock;
    if (!next.read_image(folder + "/" + kFileName, now, &why)) {
        s.error = next.error;
        return false;
    }
    // The whole file, hole for hole: this array's mapping sees it at once.
    if (!s.make_blank(&why)) {
        s.error = "flash file " + folder + "/" + kFileName + " refused: " + why;
        return false;
    }
    off_t at = 0;
    const off_t end = static_cast<off_t>(next.file_bytes);
    while (at < end) {
        const off_t data = ::lseek(next.fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(next.fd, data, SEEK_HOLE);
        if (hole < 0) hole = end;
        std::memcpy(s.base + data, next.base + data, static_cast<size_t>(hole - data));
        at = hole;
    }
    s.without_wear = next.without_wear;
    return true;
}

}  // namespace nrvcard
