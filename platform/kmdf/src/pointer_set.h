// A set of object addresses held in one open-addressed table: the handle checks ask it on every framework
// call and every request enters and leaves it, so it answers without a node per member or a walk of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nrvkmdf::detail {

class PointerSet {
public:
    // Null marks a free slot, so it is never a member.
    bool contains(const void* p) const {
        if (!slots_ || !p) return false;
        for (size_t i = home(p);; i = (i + 1) & mask_) {
            if (slots_[i] == p) return true;
            if (!slots_[i]) return false;
        }
    }

    void insert(const void* p) {
        if (!p) return;
        if ((count_ + 1) * 2 > capacity_) grow();
        size_t i = home(p);
        for (; slots_[i]; i = (i + 1) & mask_)
            if (slots_[i] == p) return;
        slots_[i] = p;
        ++count_;
    }

    // Removal moves later members of the probe run back, so no tombstones are left to lengthen searches.
    void erase(const void* p) {
        if (!slots_ || !p) return;
        size_t i = home(p);
        for (; slots_[i] != p; i = (i + 1) & mask_)
            if (!slots_[i]) return;
        --count_;
        for (size_t j = (i + 1) & mask_; slots_[j]; j = (j + 1) & mask_) {
            const size_t h = home(slots_[j]);
            // slots_[j] may fill the hole at i when its home is not cyclically within (i, j].
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = nullptr;
    }

    void clear() {
        for (size_t i = 0; i < capacity_; ++i) slots_[i] = nullptr;
        count_ = 0;
    }

    size_t size() const { return count_; }

private:
    size_t home(const void* p) const {
        return (size_t)(((uint64_t)(uintptr_t)p >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask_;
    }

    void grow() {
        const size_t old_capacity = capacity_;
        std::unique_ptr<const void*[]> old = std::move(slots_);
        capacity_ = old_capacity ? old_capacity * 2 : 1024;
        mask_ = capacity_ - 1;
        slots_.reset(new const void*[capacity_]());
        count_ = 0;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i]) insert(old[i]);
    }

    std::unique_ptr<const void*[]> slots_;
    size_t capacity_ = 0;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace nrvkmdf::detail
