// The system error log of systems before Vista: error-log packets allocated for a driver object and
// written to the event store's System log under the service's name.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"
#include "nrvstore/event_store.h"
#include "nrvstore/text.h"

namespace nrvplat {

namespace {

// The dump bytes begin at this offset and not at sizeof the packet, which already counts the
// DumpData member itself.
constexpr size_t dump_data_offset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
static_assert(dump_data_offset == 40);
constexpr const char* fail_tag = "ElogE";

struct ErrorLogState {
    std::mutex mu;
    std::map<void*, size_t> live;  // packets handed out and not yet written, with their sizes
    std::vector<ErrorLogRecord> captured;
    std::string root, computer, source;
};
// Built on first use, so it does not depend on the order in which static objects are initialized.
ErrorLogState& state() {
    static ErrorLogState s;
    return s;
}

// Level from the severity bits: informational 4, warning 3, error 2 (success reads as informational).
uint8_t level_of(uint32_t code) {
    // The top two bits select the level: 0xC0040005 >> 30 is 3, giving level 2, while 0x40040005
    // gives 1 and falls to the default, 4.
    switch (code >> 30) {
    case 2: return 3;
    case 3: return 2;
    default: return 4;
    }
}

// The packet's strings, each UTF-16 and NUL-ended; one running past the packet is cut at its end.
std::vector<std::u16string> packet_strings(const uint8_t* p, size_t size, const IO_ERROR_LOG_PACKET& h) {
    // StringOffset counts bytes from the start of the packet. With size 46, offset 40, a count of
    // 3 and the units 'A', 0, 'B', the first string ends at 44, the second takes 'B' and stops at
    // 46, and the outer test then ends the loop with two strings. An offset at or past the end
    // yields none. Units are copied with memcpy because the offset may be odd.
    std::vector<std::u16string> out;
    size_t pos = h.StringOffset;
    for (unsigned i = 0; i < h.NumberOfStrings && pos + 1 < size; ++i) {
        std::u16string s;
        for (; pos + 1 < size; pos += 2) {
            char16_t c;
            std::memcpy(&c, p + pos, 2);
            if (c == 0) {
                pos += 2;
                break;
            }
            s.push_back(c);
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// Hands back a copy made under the lock, so later writes do not change what the caller holds.
std::vector<ErrorLogRecord> error_log_capture() {
    std::lock_guard<std::mutex> g(state().mu);
    return state().captured;
}

void clear_error_log_capture() {
    std::lock_guard<std::mutex> g(state().mu);
    state().captured.clear();
}

namespace detail {

void errorlog_start(const KernelConfig& config) {
    ErrorLogState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.captured.clear();
    s.root = config.root;
    s.computer = config.computer_name;
    s.source = config.service_name;
}

void errorlog_stop() {
    ErrorLogState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto& [p, size] : s.live) std::free(p);  // allocated and never written: dropped, as Windows does
    // Forgetting the freed addresses keeps a late write from being matched to memory that is gone.
    s.live.clear();
}

}  // namespace detail
}  // namespace nrvplat

extern "C" {

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    using namespace nrvplat;
    if (!detail::current_thread("IoAllocateErrorLogEntry")) return nullptr;
    detail::require_irql_at_most(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    // The lower bound matters to IoWriteErrorLogEntry, which copies a whole packet header and
    // subtracts dump_data_offset from the size; a smaller entry would be read past its end.
    if (!IoObject || EntrySize > ERROR_LOG_MAXIMUM_SIZE || EntrySize < sizeof(IO_ERROR_LOG_PACKET)) return nullptr;
    if (detail::pool_should_fail(fail_tag)) return nullptr;
    // Zero-filled, so a driver that leaves the string count and dump size alone logs neither.
    void* p = std::calloc(1, EntrySize);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(state().mu);
    state().live[p] = EntrySize;
    return p;
}

// Takes over the packet and frees it, so the caller must not use it afterwards.
void IoWriteErrorLogEntry(PVOID ElEntry) {
    using namespace nrvplat;
    if (!detail::current_thread("IoWriteErrorLogEntry")) return;
    detail::require_irql_at_most(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    ErrorLogState& s = state();
    size_t size = 0;
    std::string root, computer, source;
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.live.find(ElEntry);
        if (it != s.live.end()) {
            size = it->second;
            // Looking up and erasing in one lock hold lets just one of two racing writers claim
            // the packet. The other keeps size 0, which no allocated packet can have, and gets the
            // fault report without its bytes being read.
            s.live.erase(it);
        }
        root = s.root, computer = s.computer, source = s.source;
    }
    if (!size) {
        report_fault("bad error-log packet", 0, FaultClass::checked, "IoWriteErrorLogEntry", (uint64_t)(uintptr_t)ElEntry,
                     0, 0, 0, "the packet was not allocated by IoAllocateErrorLogEntry or was written already");
        return;
    }
    auto* bytes = (const uint8_t*)ElEntry;
    IO_ERROR_LOG_PACKET h;
    std::memcpy(&h, bytes, sizeof h);
    ErrorLogRecord rec;
    rec.error_code = (uint32_t)h.ErrorCode;
    // The claimed dump size is cut to what the packet can hold: in a 100-byte packet there is room
    // for 60, so a claim of 200 copies 60 and a claim of 16 copies 16.
    size_t dump = h.DumpDataSize < size - dump_data_offset ? h.DumpDataSize : size - dump_data_offset;
    rec.dump_data.assign(bytes + dump_data_offset, bytes + dump_data_offset + dump);
    rec.strings = packet_strings(bytes, size, h);
    // From here on only the copies in h and rec are used.
    std::free(ElEntry);

    // With no root configured the event store is skipped, but the record is still captured below.
    if (!root.empty()) {
        nrvstore::EventRecord ev;
        LARGE_INTEGER now{};
        KeQuerySystemTime(&now);
        ev.time_created = (uint64_t)now.QuadPart;
        ev.provider = source;
        ev.event_id = rec.error_code;
        // The upper half of the code goes here as well, while event_id keeps all 32 bits:
        // 0xC0040005 gives 0xC004.
        ev.qualifiers = rec.error_code >> 16;
        ev.level = level_of(rec.error_code);
        ev.task = h.EventCategory;
        ev.computer = computer;
        for (const auto& str : rec.strings) ev.strings.push_back(nrvstore::utf8_from_utf16(str));
        ev.data = rec.dump_data;
        ev.kind = nrvstore::EventKind::errorlog;
        detail::system_log_append(&ev);
    }
    // Locked again only now, so the append to the store runs without this mutex; rec is moved last
    // because the event was filled from it.
    std::lock_guard<std::mutex> g(s.mu);
    s.captured.push_back(std::move(rec));
}

}  // extern "C"
