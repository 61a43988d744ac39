// User copies in their in-process form: the process a kernel thread stands for, the simulated process
// whose memory is reachable only inside registered ranges, and the checked copies between them.
#include <algorithm>
#include <cstring>

#include "devsock_internal.h"
#include "internal.h"
#include "memory_internal.h"

namespace nrvplat {
namespace {

thread_local UserProcess* current_process = nullptr;

// The lowest 64 KiB are never mapped, so a null or near-null pointer is a fault for a kernel requestor too.
constexpr uint64_t lowest_valid_address = 0x10000;

// User memory may be touched up to APC (a handler holding a fast mutex copies there); at DISPATCH a
// page fault could not be served.
constexpr KIRQL user_copy_max_irql = APC_LEVEL;

// Zero, or the full length when the range is impossible before anyone is asked.
bool range_faults(uint64_t address, size_t length) {
    return address + length < address || address + length > user_address_top || address < lowest_valid_address;
}

// A thread that stands for no process copies plainly, as for a kernel requestor. While a program served
// over a device socket has a request running, such a copy is most likely that request's, made away from
// the thread standing for it (a work item, a system thread): the address is in the program, not here, so
// it is reported and fails. A kernel requestor's copy made meanwhile is refused too; none of the kernel
// peers' requests copies this way today.
bool wrong_context(uint64_t address, size_t length, const char* routine) {
    if (detail::socket_requests_live() == 0) {
        return false;
    }
    report_fault("user copy from the wrong context", 0, FaultClass::checked, routine, address, length, 0, 0,
                 "a copy of %zu bytes at 0x%llx on a thread that stands for no process, while a program's "
                 "request is in progress",
                 length, static_cast<unsigned long long>(address));
    return true;
}

template <typename Step>
size_t copy_chunks(size_t length, Step step) {
    for (size_t done = 0; done < length;) {
        const size_t chunk = std::min(length - done, user_copy_chunk);
        if (!step(done, chunk)) {
            return length;  // nothing counts as copied
        }
        done += chunk;
    }
    return 0;
}

}  // namespace

void InProcessUser::add_range(const void* address, size_t length) {
    ranges_.push_back({reinterpret_cast<uint64_t>(address), length});
}

void InProcessUser::clear_ranges() { ranges_.clear(); }

bool InProcessUser::valid(uint64_t address, size_t length) const {
    if (address + length < address) {
        return false;
    }
    // The ranges may touch or overlap; walk from range to range until the end is covered.
    uint64_t at = address;
    const uint64_t end = address + length;
    while (at < end) {
        uint64_t reach = at;
        for (const Range& r : ranges_) {
            if (at >= r.start && at < r.start + r.length) {
                reach = std::max(reach, r.start + r.length);
            }
        }
        if (reach == at) {
            return false;
        }
        at = reach;
    }
    return true;
}

bool InProcessUser::read(uint64_t address, void* out, size_t length) {
    if (!valid(address, length)) {
        return false;
    }
    memcpy(out, reinterpret_cast<const void*>(address), length);
    return true;
}

bool InProcessUser::write(uint64_t address, const void* in, size_t length) {
    if (!valid(address, length)) {
        return false;
    }
    memcpy(reinterpret_cast<void*>(address), in, length);
    return true;
}

void set_thread_process(UserProcess* process) { current_process = process; }

UserProcess* thread_process() { return current_process; }

size_t copy_from_user(void* kernel_destination, const void* user_source, size_t length) {
    if (length == 0) {
        return 0;
    }
    if (!detail::current_thread("nrvplat_copy_from_user")) {
        return length;
    }
    detail::require_irql_at_most(user_copy_max_irql, "nrvplat_copy_from_user");
    const auto source = reinterpret_cast<uint64_t>(user_source);
    if (range_faults(source, length)) {
        return length;
    }
    auto* out = static_cast<uint8_t*>(kernel_destination);
    UserProcess* process = thread_process();
    if (!process) {
        if (wrong_context(source, length, "nrvplat_copy_from_user")) {
            return length;
        }
        memcpy(out, user_source, length);
        return 0;
    }
    return copy_chunks(length, [&](size_t done, size_t chunk) { return process->read(source + done, out + done, chunk); });
}

size_t copy_to_user(void* user_destination, const void* kernel_source, size_t length) {
    if (length == 0) {
        return 0;
    }
    if (!detail::current_thread("nrvplat_copy_to_user")) {
        return length;
    }
    detail::require_irql_at_most(user_copy_max_irql, "nrvplat_copy_to_user");
    const auto destination = reinterpret_cast<uint64_t>(user_destination);
    if (range_faults(destination, length)) {
        return length;
    }
    const auto* in = static_cast<const uint8_t*>(kernel_source);
    UserProcess* process = thread_process();
    if (!process) {
        if (wrong_context(destination, length, "nrvplat_copy_to_user")) {
            return length;
        }
        memcpy(user_destination, kernel_source, length);
        return 0;
    }
    return copy_chunks(length,
                       [&](size_t done, size_t chunk) { return process->write(destination + done, in + done, chunk); });
}

}  // namespace nrvplat

extern "C" {

SIZE_T nrvplat_copy_from_user(PVOID KernelDestination, const void* UserSource, SIZE_T Length) {
    return nrvplat::copy_from_user(KernelDestination, UserSource, Length);
}

SIZE_T nrvplat_copy_to_user(PVOID UserDestination, const void* KernelSource, SIZE_T Length) {
    return nrvplat::copy_to_user(UserDestination, KernelSource, Length);
}

}  // extern "C"
