// The pad-page pool: blocks in 64-byte classes from 32 MiB mappings asking for huge pages, the next one
// faulted in ahead by a thread of its own, a free list per class, nothing given back to the system. The
// sanitizer builds take the heap instead, whose checks see every block.
#include "pad_pool.h"

#include <sys/mman.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace nrvcard {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kGranule = 64;
constexpr size_t kLargest = 64 * 1024;       // larger blocks come from the heap
constexpr size_t kHugePage = 2u << 20;
constexpr size_t kSlabBytes = 32u << 20;

struct Pool {
    std::mutex mu;
    std::vector<std::vector<void*>> free = std::vector<std::vector<void*>>(kLargest / kGranule + 1);
    uint8_t* next = nullptr;
    size_t left = 0;
    // The next slab, faulted in by a thread of the pool's own ahead of need: on hosts where fresh memory
    // is slow to come, that cost then falls outside the card's lock.
    std::condition_variable wake;
    uint8_t* ready = nullptr;
    bool wanted = false;
    bool preparer = false;
};

// Never destroyed: pages of a card that outlives the statics still give their blocks back.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

bool pooled(size_t bytes) { return kPooled && bytes && bytes <= kLargest; }

// A new slab, aligned to the huge page so that the whole of it can be backed by them.
uint8_t* map_slab() {
    void* m = ::mmap(nullptr, kSlabBytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    auto* aligned = reinterpret_cast<uint8_t*>((start + kHugePage - 1) & ~(kHugePage - 1));
    (void)::madvise(aligned, kSlabBytes, MADV_HUGEPAGE);   // a hint: without it the slab works as well
    return aligned;
}

void prepare_slabs(Pool* p) {
    for (;;) {
        {
            std::unique_lock lk(p->mu);
            p->wake.wait(lk, [p] { return p->wanted; });
            p->wanted = false;
            if (p->ready) continue;   // only this thread fills it, and one stands ready
        }
        uint8_t* slab = map_slab();
        if (!slab) continue;   // the card maps its own when it needs one
        for (size_t at = 0; at < kSlabBytes; at += 4096) {
            *reinterpret_cast<volatile uint8_t*>(slab + at) = 0;   // already zero: this only faults it in
        }
        std::lock_guard lk(p->mu);
        p->ready = slab;
    }
}

// Caller holds p.mu.
bool refill(Pool& p) {
    uint8_t* slab = p.ready;
    p.ready = nullptr;
    if (!slab) slab = map_slab();
    if (!slab) return false;
    p.next = slab;
    p.left = kSlabBytes;
    if (!p.preparer) {
        p.preparer = true;
        std::thread(prepare_slabs, &p).detach();
    }
    p.wanted = true;
    p.wake.notify_one();
    return true;
}

}  // namespace

void* pad_pool_take(size_t bytes) {
    if (!pooled(bytes)) return ::operator new(bytes);
    const size_t cls = (bytes + kGranule - 1) / kGranule, size = cls * kGranule;
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    if (!p.free[cls].empty()) {
        void* block = p.free[cls].back();
        p.free[cls].pop_back();
        return block;
    }
    if (p.left < size && !refill(p)) return ::operator new(size);   // kept in the pool once given back
    void* block = p.next;
    p.next += size;
    p.left -= size;
    return block;
}

void pad_pool_give(void* block, size_t bytes) {
    if (!block) return;
    if (!pooled(bytes)) {
        ::operator delete(block);
        return;
    }
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    p.free[(bytes + kGranule - 1) / kGranule].push_back(block);
}

}  // namespace nrvcard
