// The tagged pool: block headers, fill patterns, accounting per tag, failure injection, and the start,
// stop and leak report of the memory area as a whole.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "memory_internal.h"

namespace nrvplat::detail {
namespace {

constexpr uint64_t header_magic = 0x4C4F4F505652'4E00ull;  // "NRVPOOL" with a zero
// Two different patterns let a stray read tell memory that was never written from memory already
// freed.
constexpr uint8_t fresh_fill = 0xA5;
constexpr uint8_t freed_fill = 0xEE;
constexpr size_t freed_memory = 4096;  // recently freed addresses kept to tell a double free apart
constexpr size_t leak_reports = 64;    // leaks reported one by one at stop; the rest are counted

// Written before every block, as a pool dump would show it.
struct PoolHeader {
    // The pool never reads the header back. Frees, sizes and leak reports go by the Block records,
    // so a driver that overruns into a header cannot mislead them.
    uint64_t magic;
    ULONG tag;
    ULONG type;
    uint64_t size;
    const void* call_site;
    char image[32];
};
static_assert(sizeof(PoolHeader) <= pool_header_size);

struct Block {
    // This is what free must get; the address handed to the driver lies pool_header_size or a
    // whole page further on.
    void* host;  // what the host allocator gave
    size_t size;
    ULONG tag;
    const void* call_site;
    // Allocation order, used by pool_collect to list live blocks from oldest to newest.
    uint64_t sequence;
    // The page of the driver's data, not of the host block. For a block of a page or more, the
    // page that holds the header is not registered as a frame.
    uintptr_t first_page;
    size_t pages;
};

struct Rule {
    int id;
    PoolFailRule rule;
    // Counts matching allocations since the rule was added, including those another rule made
    // fail.
    uint64_t seen = 0;
    std::mt19937_64 random;
};

// Three separate locks cover the blocks, the statistics and the rules. No function here holds two
// of them at once, so there is no lock order to keep; preserve that when adding code.
struct Pool {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Block> blocks;
    // The set answers whether an address was freed, and freed_order gives the age by which it is
    // forgotten.
    std::unordered_set<uintptr_t> freed;
    std::deque<uintptr_t> freed_order;
    uint64_t sequence = 0;

    std::mutex stats_mutex;
    std::map<std::string, TagStats> stats;

    std::mutex rules_mutex;
    std::vector<Rule> rules;
    int next_rule = 1;
    uint64_t seed = 1;
};

Pool& pool() {
    static Pool* p = new Pool;  // outlives every static destructor that might still free
    return *p;
}

// The caller must hold stats_mutex, and the reference is only good while it does. A tag gets its
// row the first time it is seen.
TagStats& stats_for(Pool& p, const std::string& tag) {
    auto [it, inserted] = p.stats.try_emplace(tag);
    if (inserted) {
        it->second.tag = tag;
    }
    return it->second;
}

// The caller must hold the pool mutex. Reusing an address removes it from the set but not from the
// queue, so freeing it again queues it twice, and the older entry then makes it forgotten early.
void remember_freed(Pool& p, uintptr_t address) {
    if (p.freed.insert(address).second) {
        p.freed_order.push_back(address);
    }
    while (p.freed_order.size() > freed_memory) {
        p.freed.erase(p.freed_order.front());
        p.freed_order.pop_front();
    }
}

// The block must already be out of the blocks map, so that no other thread can find it and release
// it a second time.
void release_block(const Block& b, uintptr_t user) {
    // Frames go first so no DMA reaches memory the host has taken back.
    frames_withdraw_owned(b.first_page, b.pages);
    memset(reinterpret_cast<void*>(user), freed_fill, b.size);
    free(b.host);
}

}  // namespace

// The low byte comes first, as drivers write tags: 0x64636261 gives "abcd". The string has four
// characters even when some bytes are zero or unprintable.
std::string tag_text(ULONG tag) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
    }
    return s;
}

void account_alloc(const std::string& tag, uint64_t bytes) {
    Pool& p = pool();
    std::lock_guard lock(p.stats_mutex);
    TagStats& s = stats_for(p, tag);
    s.live_count++;
    s.live_bytes += bytes;
    s.total++;
    // The peak follows bytes, not the number of blocks. Allocating 100 and 50, freeing the 100 and
    // allocating 20 leaves 70 live and a peak of 150.
    if (s.live_bytes > s.peak_bytes) {
        s.peak_bytes = s.live_bytes;
    }
}

// Tag and size must be those given to account_alloc, or the live figures drift. pool_free takes
// both from the Block record for this reason.
void account_free(const std::string& tag, uint64_t bytes) {
    Pool& p = pool();
    std::lock_guard lock(p.stats_mutex);
    TagStats& s = stats_for(p, tag);
    s.live_count--;
    s.live_bytes -= bytes;
}

// Creates the row if needed, so a tag whose allocations all failed still shows up in the
// statistics.
void account_failure(const std::string& tag) {
    Pool& p = pool();
    std::lock_guard lock(p.stats_mutex);
    stats_for(p, tag).failures++;
}

// Gives image!symbol+offset where dladdr finds a symbol, image+offset where it knows only the
// module, and the bare address otherwise. Offsets are relative because load addresses can change
// between runs.
std::string call_site_text(const void* return_address) {
    char text[512];
    Dl_info info{};
    if (return_address && dladdr(return_address, &info) && info.dli_fname) {
        const char* image = strrchr(info.dli_fname, '/');
        image = image ? image + 1 : info.dli_fname;
        if (info.dli_sname && info.dli_saddr) {
            snprintf(text, sizeof text, "%s!%s+0x%lx", image, info.dli_sname,
                     (unsigned long)((uintptr_t)return_address - (uintptr_t)info.dli_saddr));
        } else {
            snprintf(text, sizeof text, "%s+0x%lx", image,
                     (unsigned long)((uintptr_t)return_address - (uintptr_t)info.dli_fbase));
        }
    } else {
        snprintf(text, sizeof text, "%p", return_address);
    }
    return text;
}

// Counts the failure itself, so the caller must not call account_failure again when this returns
// true.
bool pool_should_fail(const char* tag) {
    Pool& p = pool();
    bool fail = false;
    {
        std::lock_guard lock(p.rules_mutex);
        for (Rule& r : p.rules) {
            // An empty tag in a rule matches every allocation.
            if (!r.rule.tag.empty() && r.rule.tag != tag) {
                continue;
            }
            // Every matching rule counts every matching allocation, so rules do not shadow each other.
            r.seen++;
            switch (r.rule.kind) {
            case PoolFailRule::Kind::every:
                fail = true;
                break;
            case PoolFailRule::Kind::nth:
                // With n = 3, nth fails only the third matching allocation, while after_nth fails
                // the fourth and every later one.
                fail |= r.seen == r.rule.n;
                break;
            case PoolFailRule::Kind::after_nth:
                fail |= r.seen > r.rule.n;
                break;
            case PoolFailRule::Kind::chance:
                // The |= does not short-circuit, so a number is drawn for each matching allocation
                // even if another rule already failed it; that keeps this rule's choices
                // independent of the others. A chance of 0 never fails.
                fail |= std::uniform_real_distribution<double>(0.0, 1.0)(r.random) < r.rule.chance;
                break;
            }
        }
    }
    if (fail) {
        account_failure(tag);
    }
    return fail;
}

bool nx_supported() {
    const OsVersion& v = kernel_config().version;
    // Version 6.2 is Windows 8, the first to offer NonPagedPoolNx.
    return v.major > 6 || (v.major == 6 && v.minor >= 2);
}

// Checks run from caller mistakes to ordinary failures: a bad type is reported even when a fail
// rule would have matched, and such a call is not counted by the rules.
void* pool_allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* call_site, const char* routine) {
    require_irql_at_most(DISPATCH_LEVEL, routine);
    if (type != NonPagedPool && type != NonPagedPoolNx) {
        report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, FaultClass::fatal, routine, bad_pool_bad_type,
                     (uint64_t)type, bytes, tag, "pool type %d is not offered (only 0 and 512)", (int)type);
        return nullptr;
    }
    if (type == NonPagedPoolNx && !nx_supported()) {
        const OsVersion& v = kernel_config().version;
        report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, FaultClass::fatal, routine, bad_pool_nx_unsupported,
                     (uint64_t)type, bytes, tag, "no-execute pool requested on version %u.%u", v.major, v.minor);
        return nullptr;
    }
    const std::string name = tag_text(tag);
    // Runs before the size limit, so rules also count requests that are too large to succeed.
    if (pool_should_fail(name.c_str())) {
        return nullptr;
    }
    if (bytes > max_pool_block) {
        account_failure(name);
        return nullptr;
    }

    // A block below a page shares its first page with its header; a larger one starts on a page of its
    // own, with the header at the end of the page before. Every block has its pages to itself, so a
    // withdrawn frame never belongs to a neighbour.
    const size_t data_offset = bytes < PAGE_SIZE ? pool_header_size : PAGE_SIZE;
    // A zero-byte request is laid out as one byte, so it still gets an address and a page of its
    // own.
    const size_t span = data_offset + (bytes ? bytes : 1);
    // With 4096-byte pages, a 5000-byte block has offset 4096 and span 9096, rounded up to 12288:
    // one page that ends in the header and two for the data.
    const size_t host_bytes = (span + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
    void* host = nullptr;
    if (posix_memalign(&host, PAGE_SIZE, host_bytes) != 0) {
        account_failure(name);
        return nullptr;
    }
    const uintptr_t user = reinterpret_cast<uintptr_t>(host) + data_offset;
    auto* header = reinterpret_cast<PoolHeader*>(user - pool_header_size);
    memset(header, 0, sizeof *header);
    header->magic = header_magic;
    header->tag = tag;
    header->type = type;
    header->size = bytes;
    header->call_site = call_site;
    // The driver gets patterned memory, not zeros, so code that relies on cleared pool shows
    // itself.
    memset(reinterpret_cast<void*>(user), fresh_fill, bytes);

    Block b{host, bytes, tag, call_site, 0, page_of(user), pages_spanned(user, bytes ? bytes : 1)};
    // Frames are registered before the block enters the map, so no other thread can find and free
    // a block whose frames are still unknown.
    frames_register_owned(b.first_page, b.pages, false);
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        b.sequence = ++p.sequence;
        p.blocks.emplace(user, b);
        // Its stale place in freed_order only shortens how long a later free of it is told apart.
        p.freed.erase(user);
    }
    account_alloc(name, bytes);
    return reinterpret_cast<void*>(user);
}

// A null tag means the caller gave none and skips the tag check. Only the exact address returned
// by pool_allocate is found; a pointer into the middle of a block counts as not live.
void pool_free(void* block, const ULONG* tag, const char* routine) {
    Pool& p = pool();
    const uintptr_t user = reinterpret_cast<uintptr_t>(block);
    Block b{};
    {
        std::unique_lock lock(p.mutex);
        auto it = p.blocks.find(user);
        if (it == p.blocks.end()) {
            const bool twice = p.freed.count(user) != 0;
            // The lock is dropped before reporting, so the fault path runs without the pool mutex.
            lock.unlock();
            if (twice) {
                report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, FaultClass::fatal, routine, bad_pool_double_free,
                             user, tag ? *tag : 0, 0, "double free of pool block %p", block);
            } else {
                report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, FaultClass::fatal, routine, bad_pool_not_live,
                             user, tag ? *tag : 0, 0, "free of %p, which is not a live pool block", block);
            }
            return;
        }
        // On a mismatch the block stays live and untouched, so it can still be freed with the
        // right tag and otherwise shows up as a leak.
        if (tag && *tag != it->second.tag) {
            const ULONG owner = it->second.tag;
            lock.unlock();
            report_fault("BAD_POOL_CALLER", stop_bad_pool_caller, FaultClass::fatal, routine, bad_pool_wrong_tag, user,
                         *tag, owner, "free of %p with tag '%s'; the block has tag '%s'", block, tag_text(*tag).c_str(),
                         tag_text(owner).c_str());
            return;
        }
        // Copying, erasing and remembering happen under one lock. When two threads free the same
        // block, one gets it and the other is told of a double free.
        b = it->second;
        p.blocks.erase(it);
        remember_freed(p, user);
    }
    account_free(tag_text(b.tag), b.size);
    release_block(b, user);
}

// Answers only for the exact start of a live block; otherwise it returns false and leaves size
// alone.
bool pool_block_size(const void* block, size_t* size) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    auto it = p.blocks.find(reinterpret_cast<uintptr_t>(block));
    if (it == p.blocks.end()) {
        return false;
    }
    *size = it->second.size;
    return true;
}

void pool_collect(std::vector<LiveBlock>& out) {
    Pool& p = pool();
    std::vector<Block> blocks;
    {
        std::lock_guard lock(p.mutex);
        for (auto& [user, b] : p.blocks) {
            blocks.push_back(b);
        }
    }
    // The map has no useful order; sorting by sequence makes leak reports follow the order of
    // allocation. Call sites are resolved after the lock is released.
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.sequence < b.sequence; });
    for (const Block& b : blocks) {
        out.push_back({tag_text(b.tag), b.size, call_site_text(b.call_site), "pool"});
    }
}

void pool_release_all() {
    Pool& p = pool();
    std::unordered_map<uintptr_t, Block> blocks;
    {
        std::lock_guard lock(p.mutex);
        // Swapping the map out makes every block unfindable at once, so the slower release can run
        // without the lock. Statistics are not adjusted, and leaked pool blocks stay in the live
        // counts until the next memory_start.
        blocks.swap(p.blocks);
        p.freed.clear();
        p.freed_order.clear();
    }
    for (auto& [user, b] : blocks) {
        release_block(b, user);
    }
}

void memory_start(const KernelConfig& config) {
    Pool& p = pool();
    {
        std::lock_guard lock(p.rules_mutex);
        // Rules from before the start are dropped, so fail rules must be added after it; only then
        // do they draw from this run's seed.
        p.rules.clear();
        p.next_rule = 1;
        p.seed = config.seed;
    }
    {
        std::lock_guard lock(p.stats_mutex);
        p.stats.clear();
    }
    {
        std::lock_guard lock(p.mutex);
        p.sequence = 0;
    }
    frames_start(config);
    contiguous_start();
}

void memory_stop() {
    // One report per leak, so each names its own tag, size and call site in full.
    // After a power cut the image's memory is simply let go.
    const std::vector<LiveBlock> leaks = halted() ? std::vector<LiveBlock>{} : live_blocks();
    for (size_t i = 0; i < leaks.size() && i < leak_reports; ++i) {
        const LiveBlock& l = leaks[i];
        report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation, FaultClass::checked,
                     "kernel_stop", verifier_leak, l.size, i + 1, leaks.size(),
                     "leak at unload: %s tag '%s' size %llu allocated at %s", l.kind.c_str(), l.tag.c_str(),
                     (unsigned long long)l.size, l.call_site.c_str());
    }
    // With 100 leaks, the loop reports 64 one by one and this adds one report for the other 36.
    if (leaks.size() > leak_reports) {
        report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation, FaultClass::checked,
                     "kernel_stop", verifier_leak, 0, leaks.size() - leak_reports, leaks.size(),
                     "leak at unload: %zu more allocations still live", leaks.size() - leak_reports);
    }
    // Lists give their cached entries back to the pool and MDLs their host pages before the pool goes.
    lookaside_release_all();
    mdl_release_all();
    contiguous_release_all();
    pool_release_all();
    // Must come after pool_release_all, which still withdraws the frames of each block it
    // releases.
    frames_stop();
    Pool& p = pool();
    std::lock_guard lock(p.rules_mutex);
    p.rules.clear();
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

int add_pool_fail_rule(const PoolFailRule& rule) {
    Pool& p = pool();
    std::lock_guard lock(p.rules_mutex);
    Rule r{p.next_rule++, rule, 0, {}};
    // Each rule draws from its own stream, seeded by the kernel's seed and the rule itself: the same rule
    // fails the same allocations every run, and adding a rule never changes another's choices.
    uint64_t seed = p.seed * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(rule.tag);
    // Takes the bits of the double as an integer; a plain conversion would turn every chance below
    // 1 into 0.
    uint64_t chance_bits;
    memcpy(&chance_bits, &rule.chance, sizeof chance_bits);
    r.random.seed(seed ^ (chance_bits * 0xBF58476D1CE4E5B9ull));
    p.rules.push_back(std::move(r));
    return p.rules.back().id;
}

void remove_pool_fail_rule(int id) {
    Pool& p = pool();
    std::lock_guard lock(p.rules_mutex);
    std::erase_if(p.rules, [id](const Rule& r) { return r.id == id; });
}

// next_rule is not reset, so an id from before the clear cannot remove a rule added later in the
// same run.
void clear_pool_fail_rules() {
    Pool& p = pool();
    std::lock_guard lock(p.rules_mutex);
    p.rules.clear();
}

std::vector<TagStats> pool_stats() {
    Pool& p = pool();
    std::lock_guard lock(p.stats_mutex);
    std::vector<TagStats> out;
    for (auto& [tag, s] : p.stats) {
        out.push_back(s);
    }
    return out;
}

TagStats pool_stats(const std::string& tag) {
    Pool& p = pool();
    std::lock_guard lock(p.stats_mutex);
    auto it = p.stats.find(tag);
    // An unknown tag gets a default record with its name filled in; asking does not add a row.
    if (it == p.stats.end()) {
        TagStats s;
        s.tag = tag;
        return s;
    }
    return it->second;
}

// The collectors run one after another, so the list is a single consistent picture only while
// nothing allocates or frees.
std::vector<LiveBlock> live_blocks() {
    std::vector<LiveBlock> out;
    pool_collect(out);
    lookaside_collect(out);
    contiguous_collect(out);
    mdl_collect(out);
    return out;
}

}  // namespace nrvplat

extern "C" {

// Kept out of line so that __builtin_return_address(0) is the address in the driver that called;
// inlined, it would name the caller's own caller and leaks would point at the wrong place.
__attribute__((noinline)) PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    if (!nrvplat::detail::current_thread("ExAllocatePoolWithTag")) {
        return nullptr;
    }
    return nrvplat::detail::pool_allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0),
                                          "ExAllocatePoolWithTag");
}

// Priority only matters under memory pressure, which the stand-in does not model.
__attribute__((noinline)) PVOID ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                                              EX_POOL_PRIORITY Priority) {
    (void)Priority;
    if (!nrvplat::detail::current_thread("ExAllocatePoolWithTagPriority")) {
        return nullptr;
    }
    return nrvplat::detail::pool_allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0),
                                          "ExAllocatePoolWithTagPriority");
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    if (nrvplat::detail::current_thread("ExFreePoolWithTag")) {
        nrvplat::detail::pool_free(P, &Tag, "ExFreePoolWithTag");
    }
}

void ExFreePool(PVOID P) {
    if (nrvplat::detail::current_thread("ExFreePool")) {
        nrvplat::detail::pool_free(P, nullptr, "ExFreePool");
    }
}

}  // extern "C"
