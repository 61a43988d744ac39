// The page-frame registry shared with the card's DMA: frame numbers for registered host pages, their
// placement (scattered or contiguous, optionally above 4 GiB), translation and the DMA accessors.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <vector>

#include "internal.h"
#include "memory_internal.h"

namespace nrvplat::detail {
namespace {

constexpr uint64_t first_frame = 0x100;                 // physical page 0 is never valid
constexpr uint64_t frames_at_4g = (4ull << 30) >> PAGE_SHIFT;
constexpr size_t shard_count = 16;
constexpr size_t scatter_window = 64;  // frames shuffled together for scattered placement
// Neighbouring pages (64 KiB) and frames (a scatter window) go to the same shard and stay together in it.
constexpr unsigned page_group_bits = 4, frame_group_bits = 6;

struct PageEntry {
    uint64_t frame;
    bool owned;          // an allocation's page: withdrawn only by its free
    uint32_t host_refs;  // counted registrations of host memory
};

// Open addressing with linear probing: every page of every I/O's buffer is looked up, added and withdrawn
// here, and the card's DMA looks up each frame it crosses. Key 0 marks a free slot (page 0 and frame 0 are
// never registered); a withdrawal shifts the entries after it back, so no tombstones pile up. Keys are
// hashed by groups of 2^GroupBits neighbours (after dropping KeyShift bits) that keep their order in the
// table, so the pages of one buffer, and the frames handed out together, share cache lines.
template <typename Value, unsigned KeyShift, unsigned GroupBits>
class FlatMap {
public:
    Value* find(uint64_t key) {
        if (!key || slots_.empty()) {
            return nullptr;
        }
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) {
                return &slots_[i].value;
            }
            if (!slots_[i].key) {
                return nullptr;
            }
        }
    }

    // For a key known to be absent.
    void insert_new(uint64_t key, const Value& value) {
        if ((count_ + 1) * 2 > slots_.size()) {
            grow();
        }
        place(key, value);
        count_++;
    }

    void erase(uint64_t key) {
        if (!key || slots_.empty()) {
            return;
        }
        size_t i = home(key);
        while (slots_[i].key != key) {
            if (!slots_[i].key) {
                return;
            }
            i = (i + 1) & mask_;
        }
        for (size_t j = (i + 1) & mask_; slots_[j].key; j = (j + 1) & mask_) {
            // An entry may fill the hole when the hole lies between its home and where it sits.
            if (((j - home(slots_[j].key)) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].key = 0;
        count_--;
    }

    void clear() {
        slots_.clear();
        mask_ = 0;
        count_ = 0;
    }

private:
    struct Slot {
        uint64_t key = 0;
        Value value{};
    };

    size_t home(uint64_t key) const {
        const uint64_t unit = key >> KeyShift;
        const uint64_t group = ((unit >> GroupBits) * 0x9E3779B97F4A7C15ull) >> 32;
        return (size_t)((group << GroupBits) | (unit & ((1u << GroupBits) - 1))) & mask_;
    }

    void place(uint64_t key, const Value& value) {
        size_t i = home(key);
        while (slots_[i].key) {
            i = (i + 1) & mask_;
        }
        slots_[i].key = key;
        slots_[i].value = value;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const size_t size = old.empty() ? 256 : old.size() * 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
        for (const Slot& s : old) {
            if (s.key) {
                place(s.key, s.value);
            }
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// Each shard, and each group of counters, on its own cache lines: the card's DMA and the threads
// registering buffers work on different shards at once.
struct alignas(64) PageShard {
    std::shared_mutex mutex;
    FlatMap<PageEntry, PAGE_SHIFT, page_group_bits> pages;
};

struct alignas(64) FrameShard {
    std::shared_mutex mutex;
    FlatMap<uintptr_t, 0, frame_group_bits> frames;  // frame -> host page
};

struct Registry {
    // Serialises registration and withdrawal (frame numbering and the two maps stay in step); lookups
    // and DMA take only the shard locks, so they run beside allocation.
    std::mutex update;
    PageShard page_shards[shard_count];
    FrameShard frame_shards[shard_count];
    FramePlacement placement = FramePlacement::scattered;
    uint64_t next_frame = first_frame;  // numbers are never reused, so a stale address never finds new memory
    std::vector<uint64_t> window;
    size_t window_pos = 0;
    uint64_t last_scattered = 0;
    std::mt19937_64 random;

    alignas(64) std::atomic<uint64_t> registered{0}, live{0};  // changed under `update`
    alignas(64) std::atomic<uint64_t> dma_bytes{0}, aborts{0};  // changed by DMA

    std::mutex fail_mutex;
    std::atomic<bool> any_fail{false};
    std::vector<std::pair<uintptr_t, uintptr_t>> fail_ranges;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

PageShard& page_shard(Registry& r, uintptr_t page) {
    return r.page_shards[(page >> (PAGE_SHIFT + page_group_bits)) % shard_count];
}
FrameShard& frame_shard(Registry& r, uint64_t frame) { return r.frame_shards[(frame >> frame_group_bits) % shard_count]; }

bool adjacent(uint64_t a, uint64_t b) { return a + 1 == b || b + 1 == a; }

// The next frame of the scattered stream: windows of fresh numbers, each shuffled until no two
// consecutive entries (across windows too) are adjacent, so consecutive pages never get a run.
uint64_t next_scattered(Registry& r) {
    if (r.window_pos == r.window.size()) {
        r.window.resize(scatter_window);
        for (size_t i = 0; i < scatter_window; ++i) {
            r.window[i] = r.next_frame + i;
        }
        r.next_frame += scatter_window;
        for (;;) {
            std::shuffle(r.window.begin(), r.window.end(), r.random);
            bool ok = !(r.last_scattered && adjacent(r.last_scattered, r.window[0]));
            for (size_t i = 1; ok && i < scatter_window; ++i) {
                ok = !adjacent(r.window[i - 1], r.window[i]);
            }
            if (ok) {
                break;
            }
        }
        r.window_pos = 0;
    }
    r.last_scattered = r.window[r.window_pos++];
    return r.last_scattered;
}

// Under r.update, after the page went into its shard: frame numbers are never handed out twice.
void insert_frame(Registry& r, uintptr_t page, uint64_t frame) {
    FrameShard& fs = frame_shard(r, frame);
    std::unique_lock lock(fs.mutex);
    fs.frames.insert_new(frame, page);
    r.registered++;
    r.live++;
}

// Both under r.update; the page is not registered.
void insert_page(Registry& r, uintptr_t page, const PageEntry& entry) {
    {
        PageShard& ps = page_shard(r, page);
        std::unique_lock lock(ps.mutex);
        ps.pages.insert_new(page, entry);
    }
    insert_frame(r, page, entry.frame);
}

void erase_page(Registry& r, uintptr_t page, uint64_t frame) {
    {
        // The frame goes first: a DMA holding the frame's shard finishes before the page is forgotten.
        FrameShard& fs = frame_shard(r, frame);
        std::unique_lock lock(fs.mutex);
        fs.frames.erase(frame);
    }
    PageShard& ps = page_shard(r, page);
    std::unique_lock lock(ps.mutex);
    ps.pages.erase(page);
    r.live--;
}

bool find_page(Registry& r, uintptr_t page, PageEntry* entry) {
    PageShard& ps = page_shard(r, page);
    std::shared_lock lock(ps.mutex);
    const PageEntry* found = ps.pages.find(page);
    if (!found) {
        return false;
    }
    *entry = *found;
    return true;
}

void report_abort(const char* routine, uint64_t physical, size_t length, uint64_t bad_frame) {
    registry().aborts++;
    report_fault("DMA outside registered memory", 0, FaultClass::checked, routine, physical, length,
                 bad_frame << PAGE_SHIFT, 0, "%s of %zu bytes at physical 0x%llx reached frame 0x%llx, which is not registered",
                 routine, length, (unsigned long long)physical, (unsigned long long)bad_frame);
}

// Copies one frame's part at a time, holding the frame's shard so the page cannot be withdrawn under it.
// The shard stays held while the next frames fall into it too (frames handed out together share one).
template <typename Copy>
bool dma_walk(const char* routine, uint64_t physical, size_t length, Copy copy) {
    Registry& r = registry();
    bool ok = true;
    uint64_t bad_frame = 0;
    size_t done = 0;
    uint64_t moved = 0;
    std::shared_lock<std::shared_mutex> lock;
    const FrameShard* locked = nullptr;
    while (done < length) {
        const uint64_t address = physical + done;
        const uint64_t frame = address >> PAGE_SHIFT;
        const size_t offset = address & (PAGE_SIZE - 1);
        const size_t chunk = std::min(length - done, (size_t)(PAGE_SIZE - offset));
        bool found = false;
        if (address >= physical) {  // a transfer that wraps the address space reaches nothing past the top
            FrameShard& fs = frame_shard(r, frame);
            if (locked != &fs) {
                if (lock.owns_lock()) lock.unlock();  // one shard at a time: no order between shards to keep
                lock = std::shared_lock(fs.mutex);
                locked = &fs;
            }
            if (const uintptr_t* host = fs.frames.find(frame)) {
                copy(reinterpret_cast<uint8_t*>(*host) + offset, done, chunk, true);
                found = true;
            }
        }
        if (!found) {
            copy(nullptr, done, chunk, false);
            if (ok) {
                bad_frame = frame;
            }
            ok = false;
        } else {
            moved += chunk;
        }
        done += chunk;
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    if (moved) {
        r.dma_bytes += moved;
    }
    if (!ok) {
        report_abort(routine, physical, length, bad_frame);
    }
    return ok;
}

void clear_shards(Registry& r) {
    for (auto& s : r.page_shards) {
        std::unique_lock l(s.mutex);
        s.pages.clear();
    }
    for (auto& s : r.frame_shards) {
        std::unique_lock l(s.mutex);
        s.frames.clear();
    }
}

}  // namespace

void frames_start(const KernelConfig& config) {
    Registry& r = registry();
    std::lock_guard lock(r.update);
    clear_shards(r);
    r.placement = config.frame_placement;
    r.next_frame = first_frame + (config.frames_above_4g ? frames_at_4g : 0);
    r.window.clear();
    r.window_pos = 0;
    r.last_scattered = 0;
    r.random.seed(config.seed ^ 0x6672616D6573ull);
    r.registered = 0;
    r.live = 0;
    r.dma_bytes = 0;
    r.aborts = 0;
    clear_translation_failures();
}

void frames_stop() {
    Registry& r = registry();
    std::lock_guard lock(r.update);
    clear_shards(r);
    r.live = 0;
    clear_translation_failures();
}

bool frames_register_owned(uintptr_t first_page, size_t pages, bool run, uint64_t lowest, uint64_t highest,
                           uint64_t boundary) {
    Registry& r = registry();
    std::lock_guard lock(r.update);
    uint64_t base = 0;
    if (run || r.placement == FramePlacement::contiguous) {
        base = std::max(r.next_frame, (lowest + PAGE_SIZE - 1) >> PAGE_SHIFT);
        const uint64_t boundary_frames = boundary >> PAGE_SHIFT;
        if (boundary_frames && pages > boundary_frames) {
            return false;  // no run of this length stays inside one boundary window
        }
        if (boundary_frames && base / boundary_frames != (base + pages - 1) / boundary_frames) {
            base = (base / boundary_frames + 1) * boundary_frames;
        }
        if (((base + pages) << PAGE_SHIFT) - 1 > highest) {
            return false;
        }
        r.next_frame = base + pages;
    }
    for (size_t i = 0; i < pages; ++i) {
        const uintptr_t page = first_page + i * PAGE_SIZE;
        PageEntry old;
        if (find_page(r, page, &old)) {
            // Host memory registered earlier and since given back to the host allocator: the allocation wins.
            erase_page(r, page, old.frame);
        }
        insert_page(r, page, {base ? base + i : next_scattered(r), true, 0});
    }
    return true;
}

void frames_withdraw_owned(uintptr_t first_page, size_t pages) {
    Registry& r = registry();
    std::lock_guard lock(r.update);
    for (size_t i = 0; i < pages; ++i) {
        const uintptr_t page = first_page + i * PAGE_SIZE;
        PageEntry e;
        if (find_page(r, page, &e) && e.owned) {
            erase_page(r, page, e.frame);
        }
    }
}

namespace {

// Both under r.update.
bool hold_host(Registry& r, uintptr_t page, uint64_t* frame) {
    {
        PageShard& ps = page_shard(r, page);
        std::unique_lock l(ps.mutex);
        if (PageEntry* e = ps.pages.find(page)) {
            *frame = e->frame;
            if (e->owned) {
                return false;
            }
            e->host_refs++;
            return true;
        }
        *frame = r.placement == FramePlacement::contiguous ? r.next_frame++ : next_scattered(r);
        ps.pages.insert_new(page, {*frame, false, 1});
    }
    insert_frame(r, page, *frame);
    return true;
}

void release_host(Registry& r, uintptr_t page) {
    uint64_t frame;
    {
        PageShard& ps = page_shard(r, page);
        std::unique_lock l(ps.mutex);
        PageEntry* e = ps.pages.find(page);
        if (!e || e->owned) {
            return;
        }
        if (e->host_refs > 1) {
            e->host_refs--;
            return;
        }
        frame = e->frame;
    }
    erase_page(r, page, frame);
}

}  // namespace

bool frames_hold_host(uintptr_t page) {
    Registry& r = registry();
    std::lock_guard lock(r.update);
    uint64_t frame;
    return hold_host(r, page, &frame);
}

void frames_hold_host_run(uintptr_t first_page, size_t pages, uint64_t* frames, bool* held) {
    Registry& r = registry();
    std::lock_guard lock(r.update);
    for (size_t i = 0; i < pages; ++i) {
        held[i] = hold_host(r, first_page + i * PAGE_SIZE, &frames[i]);
    }
}

void frames_release_host(uintptr_t page) {
    Registry& r = registry();
    std::lock_guard lock(r.update);
    release_host(r, page);
}

void frames_release_host_list(const uintptr_t* pages, size_t count) {
    if (!count) {
        return;
    }
    Registry& r = registry();
    std::lock_guard lock(r.update);
    for (size_t i = 0; i < count; ++i) {
        release_host(r, pages[i]);
    }
}

uint64_t frames_lookup(uintptr_t page) {
    PageEntry e;
    return find_page(registry(), page, &e) ? e.frame : 0;
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

FrameCounters frame_counters() {
    Registry& r = registry();
    return {r.registered.load(), r.live.load(), r.dma_bytes.load(), r.aborts.load()};
}

bool dma_read(uint64_t physical, void* out, size_t length) {
    auto* dst = static_cast<uint8_t*>(out);
    return dma_walk("dma_read", physical, length, [dst](uint8_t* host, size_t done, size_t chunk, bool found) {
        if (found) {
            memcpy(dst + done, host, chunk);
        } else {
            memset(dst + done, 0xFF, chunk);
        }
    });
}

bool dma_write(uint64_t physical, const void* in, size_t length) {
    auto* src = static_cast<const uint8_t*>(in);
    return dma_walk("dma_write", physical, length, [src](uint8_t* host, size_t done, size_t chunk, bool found) {
        if (found) {
            memcpy(host, src + done, chunk);
        }
    });
}

uint64_t virtual_to_physical(const void* address) {
    const auto va = reinterpret_cast<uintptr_t>(address);
    const uint64_t frame = frames_lookup(page_of(va));
    return frame ? (frame << PAGE_SHIFT) + (va & (PAGE_SIZE - 1)) : 0;
}

void fail_translation(const void* address, size_t length) {
    Registry& r = registry();
    std::lock_guard lock(r.fail_mutex);
    const auto start = reinterpret_cast<uintptr_t>(address);
    r.fail_ranges.emplace_back(start, start + length < start ? UINTPTR_MAX : start + length);
    r.any_fail = true;
}

void clear_translation_failures() {
    Registry& r = registry();
    std::lock_guard lock(r.fail_mutex);
    r.fail_ranges.clear();
    r.any_fail = false;
}

void register_host_memory(void* address, size_t length) {
    const auto start = reinterpret_cast<uintptr_t>(address);
    const size_t pages = length ? pages_spanned(start, length) : 0;
    Registry& r = registry();
    std::lock_guard lock(r.update);
    for (size_t i = 0; i < pages; ++i) {
        uint64_t frame;
        hold_host(r, page_of(start) + i * PAGE_SIZE, &frame);
    }
}

void unregister_host_memory(void* address, size_t length) {
    const auto start = reinterpret_cast<uintptr_t>(address);
    const size_t pages = length ? pages_spanned(start, length) : 0;
    Registry& r = registry();
    std::lock_guard lock(r.update);
    for (size_t i = 0; i < pages; ++i) {
        release_host(r, page_of(start) + i * PAGE_SIZE);
    }
}

}  // namespace nrvplat

extern "C" PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    PHYSICAL_ADDRESS result{};
    auto& r = nrvplat::detail::registry();
    const auto va = reinterpret_cast<uintptr_t>(BaseAddress);
    if (r.any_fail) {
        std::lock_guard lock(r.fail_mutex);
        for (auto& [start, end] : r.fail_ranges) {
            if (va >= start && va < end) {
                return result;
            }
        }
    }
    result.QuadPart = (LONGLONG)nrvplat::virtual_to_physical(BaseAddress);
    return result;
}
