// Storage of the NAND array's pad pages: fixed-size blocks carved from large mappings that may be backed
// by huge pages and are kept for reuse, since every program of a new page takes a page of memory the
// process has never touched, and a host that faults memory in a small page at a time makes that the
// cost of a program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace nrvcard {

void* pad_pool_take(size_t bytes);
void pad_pool_give(void* block, size_t bytes);

template <class T>
struct PadAllocator {
    using value_type = T;
    PadAllocator() = default;
    template <class U>
    PadAllocator(const PadAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(pad_pool_take(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { pad_pool_give(p, n * sizeof(T)); }
    // A resize leaves the new bytes as they are: a program writes every byte of a fresh pad page itself.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const PadAllocator<U>&) const {
        return true;
    }
};

using PadBytes = std::vector<uint8_t, PadAllocator<uint8_t>>;

}  // namespace nrvcard
