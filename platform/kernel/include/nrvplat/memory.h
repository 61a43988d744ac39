// Memory control surface of the kernel stand-in: pool accounting and failure injection, the
// page-frame registry shared with the card's DMA, and the simulated callers' user memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nt/mm.h"

namespace nrvplat {

// Failure injection. A rule matches by tag ("" = any tag; pseudo-tags "Cont", "Mdl ", "Map ", "ElogE"
// cover contiguous buffers, MDLs, system mappings and error-log entries).
struct PoolFailRule {
    enum class Kind { every, nth, after_nth, chance } kind = Kind::every;
    std::string tag;    // four characters, or empty for every allocation
    uint64_t n = 0;     // nth / after_nth: counts matching allocations from 1
    double chance = 0;  // chance: probability per allocation (seeded)
};
int add_pool_fail_rule(const PoolFailRule& rule);  // returns an id
void remove_pool_fail_rule(int id);
void clear_pool_fail_rules();

struct TagStats {
    std::string tag;
    uint64_t live_count = 0, live_bytes = 0, peak_bytes = 0, total = 0, failures = 0;
};
std::vector<TagStats> pool_stats();
TagStats pool_stats(const std::string& tag);

struct LiveBlock {
    std::string tag;
    uint64_t size = 0;
    std::string call_site;  // "image!symbol+0x12", or "image+0x1234" when the image has no symbols
    std::string kind;       // "pool", "lookaside list", "contiguous", "MDL", "mapping"
};
// Pool, lookaside, contiguous, MDL and mapping records still live, each kind in allocation order.
std::vector<LiveBlock> live_blocks();

// Largest pool block or contiguous buffer the stand-in hands out; larger requests answer NULL.
constexpr uint64_t max_pool_block = 1ull << 30;

// The page-frame registry. Frames are 4 KiB and numbered from 0x100 up, so physical page 0 is never valid.
struct FrameCounters {
    uint64_t frames_registered = 0;  // registrations since kernel start
    uint64_t frames_live = 0;        // frames registered now
    uint64_t dma_bytes = 0;          // bytes that reached registered memory
    uint64_t aborts = 0;             // transfers that met an unregistered frame
};
FrameCounters frame_counters();
// DMA from the card: crosses pages one frame at a time; false (a master abort, reported once per transfer)
// when any frame is not registered. Aborted parts of a read fill 0xFF; aborted parts of a write are
// dropped; the registered parts are transferred.
bool dma_read(uint64_t physical, void* out, size_t length);
bool dma_write(uint64_t physical, const void* in, size_t length);
// Physical address of registered host memory, 0 otherwise. Ignores fail_translation (tests and the card
// use it to learn the truth).
uint64_t virtual_to_physical(const void* address);
// Make translation of [address, address + length) fail (MmGetPhysicalAddress answers 0).
void fail_translation(const void* address, size_t length);
void clear_translation_failures();
// Register host memory the stand-in did not allocate (the storage stand-in's buffers); withdrawn by
// unregister. Pages already registered by an allocation keep their frames; host pages are counted, so
// two registrations of one page need two withdrawals.
void register_host_memory(void* address, size_t length);
void unregister_host_memory(void* address, size_t length);

// A simulated user process. Its valid ranges are registered; every other address faults. A kernel
// thread stands for it while serving its request (set_thread_process), and user copies reach it then.
class UserProcess {
public:
    virtual ~UserProcess() = default;
    // Copy between the process's memory and the kernel; false on a fault.
    virtual bool read(uint64_t address, void* out, size_t length) = 0;
    virtual bool write(uint64_t address, const void* in, size_t length) = 0;
    virtual uint32_t pid() const = 0;
};

// The in-process form: memory of the test process, reachable only inside registered ranges.
class InProcessUser : public UserProcess {
public:
    explicit InProcessUser(uint32_t pid = 4242) : pid_(pid) {}
    void add_range(const void* address, size_t length);
    void clear_ranges();
    bool read(uint64_t address, void* out, size_t length) override;
    bool write(uint64_t address, const void* in, size_t length) override;
    uint32_t pid() const override { return pid_; }

private:
    struct Range {
        uint64_t start, length;
    };
    bool valid(uint64_t address, size_t length) const;
    std::vector<Range> ranges_;
    uint32_t pid_;
};

// The process the current kernel thread stands for; null = the System process (kernel requestor),
// whose process id is system_process_id as on Windows.
constexpr uint32_t system_process_id = 4;
void set_thread_process(UserProcess* process);
UserProcess* thread_process();

// User copies, replacing a probe and a copy under structured exception handling. Answer 0, or the full
// length when any part faults (nothing counts as copied). For a kernel requestor they are plain copies.
constexpr uint64_t user_address_top = 0x7FFF'FFFF'0000ull;
constexpr size_t user_copy_chunk = 1u << 20;  // a user requestor's copy goes to its process in chunks
size_t copy_from_user(void* kernel_destination, const void* user_source, size_t length);
size_t copy_to_user(void* user_destination, const void* kernel_source, size_t length);

}  // namespace nrvplat

namespace nrvplat::detail {
// Failure injection for allocations outside this area (the error log asks with "ElogE"): true when a
// rule says this allocation fails; the failure is counted under the tag.
bool pool_should_fail(const char* tag);
}  // namespace nrvplat::detail

// The driver's view of the user copies (the only way its kernel services reach a caller's buffer).
extern "C" {
SIZE_T nrvplat_copy_from_user(PVOID KernelDestination, const void* UserSource, SIZE_T Length);
SIZE_T nrvplat_copy_to_user(PVOID UserDestination, const void* KernelSource, SIZE_T Length);
}
