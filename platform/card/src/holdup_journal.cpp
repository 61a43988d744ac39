// The hold-up journal: the work a power-cut flush would run, mapped shared from its file as it changes.
//
// File <folder>/holdup.journal, native byte order, sparse:
//   header (4096 bytes): "NRVHOLD1", u32 slot bytes, u32 slots, u32 flush per pipeline (2), u64 sequence
//   slots:               a Head, then the program's data of both planes
// A slot counts once its kind is set, which is written last; data that completes a program is written
// before the flag that says so.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "card_internal.h"

namespace nrvcard {

namespace {

constexpr char kMagic[8] = {'N', 'R', 'V', 'H', 'O', 'L', 'D', '1'};
// The slot count goes into the file size and the header, so after a change here attach treats
// existing journals as foreign and starts them empty.
constexpr uint32_t kSlots = 256;
constexpr size_t kHeadBytes = 1024;
constexpr size_t kHeaderBytes = 4096;
constexpr unsigned kMaxSeeds = 64, kMaxCycles = 32, kPipelines = 2;
constexpr uint32_t kFree = 0, kProgram = 1, kErase = 2;

// Mapped directly onto the file's start. attach compares only the magic, slot_bytes and slots, so
// a change to the field layout needs a new kMagic to keep old files from being misread.
struct FileHeader {
    char magic[8];
    uint32_t slot_bytes, slots;
    uint32_t flush[kPipelines];
    uint64_t sequence;
};

// Lies in the mapped file as it is, so it holds fixed-size arrays and no pointers. A kind of 0
// means free, which makes a zero-filled file a journal with no work in it.
struct Head {
    uint32_t kind, pipeline, bank, complete;
    uint64_t arm_seq, fifo_seq;
    uint32_t pad_enable, command, op, requested, ecc, bypass;
    uint32_t layout[2], data_pad_mask[2], parity_pad[2], flush_len[2], pad_mask[2], rows[2];
    uint64_t expected[2];
    uint32_t seeds, cycles;
    uint32_t seed_words[kMaxSeeds];
    uint8_t cycle_bytes[kMaxCycles];
};
static_assert(sizeof(Head) <= kHeadBytes, "a slot's head fits its place");

// Restrains the compiler only and emits no processor barrier: stores before it are not moved past
// the flag stored after it.
void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace

// Owns one journal file, its mapping and the list of free slots. The list lives in memory alone
// and is rebuilt from the slots' kinds when a file is opened.
struct HoldupJournal::State {
    size_t data_bytes, slot_bytes, file_bytes;
    int fd = -1;
    uint8_t* base = nullptr;
    std::vector<int> free;

    // Both planes of a page whose layout may take every pad's page + spare, with room for ECC parity.
    State(unsigned pads, uint32_t pad_page_bytes) : State(size_t(4) * pads * pad_page_bytes) {}
    explicit State(size_t data) : data_bytes(data) {
        // Head and data are rounded up to whole 4096-byte blocks: 10000 data bytes need 11024 with
        // the head, which gives slots of 12288.
        slot_bytes = (kHeadBytes + data_bytes + 4095) / 4096 * 4096;
        file_bytes = kHeaderBytes + slot_bytes * kSlots;
    }
    ~State() { close(); }
    // Resets both members, so a second call, or the destructor after it, does nothing.
    void close() {
        if (base) ::munmap(base, file_bytes);
        if (fd >= 0) ::close(fd);
        base = nullptr;
        fd = -1;
    }
    FileHeader& header() const { return *reinterpret_cast<FileHeader*>(base); }
    Head& head(int slot) const { return *reinterpret_cast<Head*>(base + kHeaderBytes + size_t(slot) * slot_bytes); }
    uint8_t* data(int slot) const { return base + kHeaderBytes + size_t(slot) * slot_bytes + kHeadBytes; }

    // Takes over the descriptor at once, so after a failure the State's destructor closes it and
    // the caller must not. When fresh is false the file must already have the full size.
    bool open(int file, bool fresh, std::string* why) {
        fd = file;
        // Cutting to 0 first drops the old content; growing again yields zeros, so each slot reads
        // as free and the sequence starts at 0.
        if (fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(file_bytes)) != 0)) {
            *why = std::string("cannot be sized: ") + std::strerror(errno);
            return false;
        }
        void* at = ::mmap(nullptr, file_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) {
            *why = std::string("cannot be mapped: ") + std::strerror(errno);
            return false;
        }
        base = static_cast<uint8_t*>(at);
        if (fresh) {
            std::memcpy(header().magic, kMagic, sizeof kMagic);
            header().slot_bytes = static_cast<uint32_t>(slot_bytes);
            header().slots = kSlots;
        }
        free.clear();
        // Walks downwards so that take, which pops from the back, hands out the lowest slot first.
        // Slots still in use from an earlier run are left out and keep their contents.
        for (int i = kSlots; i-- > 0;) {
            if (head(i).kind == kFree) free.push_back(i);
        }
        return true;
    }
    int take() {
        if (free.empty()) return -1;
        const int slot = free.back();
        free.pop_back();
        return slot;
    }
};

// Starts on an anonymous memory file, so the other methods work the same way whether or not a
// folder is ever attached.
HoldupJournal::HoldupJournal(unsigned pads, uint32_t pad_page_bytes) : state_(std::make_unique<State>(pads, pad_page_bytes)) {
    std::string why;
    const int fd = ::memfd_create("nrv-holdup", MFD_CLOEXEC);
    if (fd < 0 || !state_->open(fd, true, &why)) throw std::runtime_error("hold-up journal: " + why);
}

HoldupJournal::~HoldupJournal() = default;

// Builds the new state beside the old one and swaps only on success; after a failure the card goes
// on with the journal it had. Slots armed earlier are not carried over, so attach belongs before
// the first arm or erase.
bool HoldupJournal::attach(const std::string& folder, std::string* why) {
    auto next = std::make_unique<State>(state_->data_bytes);
    const std::string path = folder + "/holdup.journal";
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a special file, which the regular-file test then rejects.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        *why = path + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    FileHeader h{};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The size is compared before the header is read. A mismatch is no error: it makes open start
    // the file afresh.
    const bool matches = regular && static_cast<uint64_t>(st.st_size) == next->file_bytes &&
                         ::pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
                         std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.slot_bytes == next->slot_bytes &&
                         h.slots == kSlots;
    if (!regular) {
        ::close(fd);
        *why = path + " is not a regular file";
        return false;
    }
    // A journal of another geometry holds nothing this card could program: it starts empty.
    if (!next->open(fd, !matches, why)) {
        *why = path + " " + *why;
        return false;
    }
    // Destroys the previous State, which unmaps and closes its file.
    state_ = std::move(next);
    return true;
}

// Records an armed program and returns the slot to pass to fill, request and drop. It returns -1
// when the program does not fit or no slot is free; the other calls ignore -1, so callers can hand
// it on unchecked.
int HoldupJournal::arm(unsigned pipeline, const ArmedProgram& p, uint32_t pad_enable) {
    State& s = *state_;
    // Tested before a slot is taken, so a refusal leaves the free list as it was.
    if (pipeline >= kPipelines || p.seed_words.size() > kMaxSeeds || p.expected[0] + p.expected[1] > s.data_bytes) return -1;
    const int slot = s.take();
    if (slot < 0) return -1;
    Head& h = s.head(slot);
    // drop resets only the kind, so the former user's complete and requested flags must be wiped
    // here. It also leaves the kind free while the fields are filled in.
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.pipeline = pipeline;
    h.bank = p.bank;
    // arm, request and erase draw from this one counter, so their numbers can be compared across
    // slots and pipelines. In a fresh journal the first is 1, which leaves 0 to mean none.
    h.arm_seq = ++s.header().sequence;
    h.pad_enable = pad_enable;
    h.command = p.command;
    h.op = p.op;
    h.ecc = p.ecc;
    h.bypass = p.bypass;
    for (int i = 0; i < 2; ++i) {
        h.layout[i] = p.layout[i];
        h.data_pad_mask[i] = p.data_pad_mask[i];
        h.parity_pad[i] = p.parity_pad[i];
        h.flush_len[i] = p.flush_len[i];
        h.pad_mask[i] = p.pad_mask[i];
        h.rows[i] = p.rows[i];
        h.expected[i] = p.expected[i];
    }
    h.seeds = static_cast<uint32_t>(p.seed_words.size());
    std::copy(p.seed_words.begin(), p.seed_words.end(), h.seed_words);
    // If the process ends before the next store, the slot still reads as free and the half-written
    // head is ignored.
    fence();
    h.kind = kProgram;
    return slot;
}

void HoldupJournal::fill(int slot, const ArmedProgram& p) {
    if (slot < 0) return;
    State& s = *state_;
    uint8_t* d = s.data(slot);
    // Plane 1 starts right after plane 0's expected length, not after the bytes it really has:
    // with 16384 expected for each, it begins at 16384. The offset is advanced before i, so it
    // uses the plane just copied.
    for (int i = 0, at = 0; i < 2; at += static_cast<int>(p.expected[i]), ++i) {
        const size_t n = std::min<size_t>(p.data[i].size(), p.expected[i]);
        if (n) std::memcpy(d + at, p.data[i].data(), n);
    }
    // take hands out the data only when complete is set, so the flag may not get ahead of the
    // bytes.
    fence();
    s.head(slot).complete = 1;
}

void HoldupJournal::request(int slot) {
    if (slot < 0) return;
    State& s = *state_;
    // The number goes in before the flag, because take uses fifo_seq of a program only once
    // requested is set.
    s.head(slot).fifo_seq = ++s.header().sequence;
    fence();
    s.head(slot).requested = 1;
}

// An erase has no data to wait for and no separate request, so it gets its queue number here and
// counts as requested from the start.
int HoldupJournal::erase(unsigned pipeline, unsigned bank, unsigned op, const std::vector<uint8_t>& cycles,
                         const uint32_t pad_mask[2], uint32_t pad_enable) {
    State& s = *state_;
    if (pipeline >= kPipelines || cycles.size() > kMaxCycles) return -1;
    const int slot = s.take();
    if (slot < 0) return -1;
    Head& h = s.head(slot);
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.pipeline = pipeline;
    h.bank = bank;
    h.op = op;
    h.pad_enable = pad_enable;
    h.pad_mask[0] = pad_mask[0];
    h.pad_mask[1] = pad_mask[1];
    h.cycles = static_cast<uint32_t>(cycles.size());
    std::copy(cycles.begin(), cycles.end(), h.cycle_bytes);
    h.fifo_seq = ++s.header().sequence;
    fence();
    h.kind = kErase;
    return slot;
}

void HoldupJournal::drop(int slot) {
    if (slot < 0) return;
    State& s = *state_;
    // A second drop of the same slot must stop here; pushing it twice would give one slot to two
    // users.
    if (s.head(slot).kind == kFree) return;
    s.head(slot).kind = kFree;
    s.free.push_back(slot);
}

void HoldupJournal::drop_pipeline(unsigned pipeline) {
    for (int i = 0; i < static_cast<int>(kSlots); ++i) {
        if (state_->head(i).kind != kFree && state_->head(i).pipeline == pipeline) drop(i);
    }
}

void HoldupJournal::set_flush(unsigned pipeline, bool enabled) {
    // Stores only on a change, so repeated calls do not dirty the mapped page.
    if (pipeline < kPipelines && state_->header().flush[pipeline] != uint32_t(enabled)) state_->header().flush[pipeline] = enabled;
}

// Copies out one pipeline's work and frees nothing; the slots stay until they are dropped. Entries
// come in slot order, so a caller that needs the order of events must go by arm_seq and fifo_seq.
std::vector<HoldupJournal::Entry> HoldupJournal::take(unsigned pipeline, bool* flush) {
    State& s = *state_;
    std::vector<Entry> out;
    *flush = pipeline < kPipelines && s.header().flush[pipeline];
    for (int i = 0; i < static_cast<int>(kSlots); ++i) {
        const Head& h = s.head(i);
        if (h.kind == kFree || h.pipeline != pipeline) continue;
        Entry e;
        e.program = h.kind == kProgram;
        e.bank = h.bank;
        e.complete = h.complete != 0;
        e.arm_seq = h.arm_seq;
        // 0 marks a program that was armed but not requested.
        e.fifo_seq = h.requested || h.kind == kErase ? h.fifo_seq : 0;
        e.pad_enable = h.pad_enable;
        e.op = h.op;
        e.pad_mask[0] = h.pad_mask[0];
        e.pad_mask[1] = h.pad_mask[1];
        // The count comes from the file, so it is capped to keep the copy inside the array.
        e.cycles.assign(h.cycle_bytes, h.cycle_bytes + std::min<uint32_t>(h.cycles, kMaxCycles));
        if (e.program) {
            ArmedProgram& p = e.armed;
            p.bank = h.bank;
            p.command = h.command;
            p.op = h.op;
            p.seed_words.assign(h.seed_words, h.seed_words + std::min<uint32_t>(h.seeds, kMaxSeeds));
            p.ecc = h.ecc != 0;
            p.bypass = h.bypass != 0;
            p.requested = h.requested != 0;
            const uint8_t* d = s.data(i);
            for (int k = 0; k < 2; ++k) {
                p.layout[k] = h.layout[k];
                p.data_pad_mask[k] = h.data_pad_mask[k];
                p.parity_pad[k] = h.parity_pad[k];
                p.flush_len[k] = h.flush_len[k];
                p.pad_mask[k] = h.pad_mask[k];
                p.rows[k] = h.rows[k];
                // Capping each length first means the sum tested below cannot overflow, whatever
                // the file holds.
                p.expected[k] = std::min<size_t>(h.expected[k], s.data_bytes);
            }
            if (e.complete && p.expected[0] + p.expected[1] <= s.data_bytes) {
                p.data[0].assign(d, d + p.expected[0]);
                p.data[1].assign(d + p.expected[0], d + p.expected[0] + p.expected[1]);
            } else {
                // Without all its data the program is still listed, but as incomplete and with
                // empty data.
                e.complete = false;
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace nrvcard
