// Event tracing: provider registrations, the two consumers (the event log's System channel and the
// test capture), the enable callbacks they drive, and the events written to them.
#include <map>
#include <mutex>

#include "internal.h"
#include "nrvplat/services.h"
#include "nrvstore/event_store.h"

namespace nrvplat {

namespace {

// Delivers the events that providers write to two consumers, each described by a Filter built on
// demand from the shared state. EtwRegister stores a provider and tells its callback at once what
// is wanted; a later change to either consumer tells the registrations held at that time. EtwWrite
// puts an event through both filters, keeping a copy in memory for the capture and appending a
// record to the system log. One mutex guards the state and is released before callbacks, fault
// reports and log appends. etw_start resets the consumers, so settings meant for a run must be
// made after it.
constexpr uint8_t system_channel = 8;
constexpr uint8_t system_max_level = 4;
constexpr uint64_t system_keyword = 0x8000000000000000ull;
constexpr ULONG max_data_items = 128;
constexpr uint32_t stop_pending_operations = 0xCE;

struct Registration {
    GUID provider{};
    PETWENABLECALLBACK callback = nullptr;
    PVOID context = nullptr;
};

// What one consumer takes: events up to its level (0 = every level) whose keyword matches, from one
// channel or any (channel < 0).
struct Filter {
    bool enabled = false;
    uint8_t level = 0;
    uint64_t match_any = 0, match_all = 0;
    int channel = -1;
};

struct EtwState {
    std::mutex mu;
    std::map<REGHANDLE, Registration> registrations;
    // Starts at 1 and only grows until etw_start, so 0 is not handed out and an unregistered
    // handle matches nothing later in the run.
    REGHANDLE next_handle = 1;
    bool system_on = true;
    ConsumerState capture;
    std::vector<TraceEvent> captured;
    std::map<std::string, std::string> provider_names;  // by GUID text; kept across kernel restarts
    std::string root, computer;
};
EtwState& state() {
    static EtwState s;
    return s;
}

std::string guid_string(const GUID& g) { return nrvstore::guid_text(g.Data1, g.Data2, g.Data3, g.Data4); }

// The values follow Filter's field order: enabled, level, match_any, match_all, channel. With
// these constants an event without keywords passes at level 3 on channel 8, but not at level 5 or
// on channel 9.
Filter system_filter(const EtwState& s) { return {s.system_on, system_max_level, system_keyword, 0, system_channel}; }
Filter capture_filter(const EtwState& s) {
    return {s.capture.enabled, s.capture.level, s.capture.match_any, s.capture.match_all, -1};
}

bool passes(const Filter& f, const EVENT_DESCRIPTOR& d) {
    if (!f.enabled) return false;
    if (f.level != 0 && d.Level > f.level) return false;
    if (f.channel >= 0 && d.Channel != f.channel) return false;
    // An event without keywords, or a filter with match_any 0, passes here whatever match_all
    // holds. Otherwise one shared bit is needed as well as every match_all bit: with match_any 0x6
    // and match_all 0x2, keyword 0x2 passes and 0x4 does not.
    if (d.Keyword == 0 || f.match_any == 0) return true;
    return (d.Keyword & f.match_any) != 0 && (d.Keyword & f.match_all) == f.match_all;
}

// What the providers are told: on when any consumer is, at the widest level and keywords of those on.
struct Combined {
    bool enabled = false;
    uint8_t level = 0;
    uint64_t match_any = 0, match_all = 0;
};
Combined combined(const EtwState& s) {
    Combined c;
    for (const Filter& f : {system_filter(s), capture_filter(s)}) {
        if (!f.enabled) continue;
        // Level 0 means no limit, so it has to rank highest in the comparison below: system at 4
        // with capture at 0 gives 0xFF, while capture at 2 leaves 4.
        uint8_t level = f.level == 0 ? 0xFF : f.level;
        // Only bits that both active consumers demand may stay required, hence the AND. The first
        // active one is copied instead, since an AND with the initial 0 would lose its bits; that
        // is why enabled is set after this line.
        c.match_all = c.enabled ? (c.match_all & f.match_all) : f.match_all;
        c.enabled = true;
        if (level > c.level) c.level = level;
        c.match_any |= f.match_any;
    }
    return c;
}

// Callbacks run outside the lock: a provider may test or write events from inside its callback.
void notify(const std::vector<Registration>& regs, const Combined& c) {
    for (const Registration& r : regs) {
        if (!r.callback) continue;
        // Null when a host thread that is not a kernel thread changes a consumer; there is then no
        // thread state to check after the callback.
        detail::KThread* t = detail::thread_if_attached();
        KIRQL before = detail::current_irql();
        // The GUID pointer leads into the caller's list of copies, so it is good only during the
        // call. With no consumer on, the provider gets the disable code with level and masks 0.
        r.callback(&r.provider, c.enabled ? EVENT_CONTROL_CODE_ENABLE_PROVIDER : EVENT_CONTROL_CODE_DISABLE_PROVIDER,
                   c.level, c.match_any, c.match_all, nullptr, r.context);
        if (t) detail::check_returned_clean(t, before, "tracing enable callback");
    }
}

void notify_all() {
    // Registrations and combined settings are copied under one lock, so both describe the same
    // moment.
    std::vector<Registration> regs;
    Combined c;
    {
        EtwState& s = state();
        std::lock_guard<std::mutex> g(s.mu);
        for (const auto& [h, r] : s.registrations) regs.push_back(r);
        c = combined(s);
    }
    notify(regs, c);
}

// Cuts an item at its first zero byte, or takes it whole if it has none: the bytes 61 62 00 63
// give "ab".
std::string narrow_item(const std::vector<uint8_t>& item) {
    size_t n = 0;
    while (n < item.size() && item[n] != 0) ++n;
    return std::string(item.begin(), item.begin() + (long)n);
}

}  // namespace

void set_system_log_consumer(bool enabled) {
    {
        std::lock_guard<std::mutex> g(state().mu);
        state().system_on = enabled;
    }
    // notify_all takes the same mutex, which is not recursive, so the scope above must end first.
    notify_all();
}

// Replaces the whole capture filter but keeps the events captured so far; clear_captured_events
// drops those.
void set_capture_consumer(const ConsumerState& consumer) {
    {
        std::lock_guard<std::mutex> g(state().mu);
        state().capture = consumer;
    }
    notify_all();
}

void set_provider_name(const GUID& provider, const std::string& name) {
    std::lock_guard<std::mutex> g(state().mu);
    state().provider_names[guid_string(provider)] = name;
}

std::vector<TraceEvent> captured_events() {
    std::lock_guard<std::mutex> g(state().mu);
    return state().captured;
}

void clear_captured_events() {
    std::lock_guard<std::mutex> g(state().mu);
    state().captured.clear();
}

uint32_t live_trace_registrations() {
    std::lock_guard<std::mutex> g(state().mu);
    return (uint32_t)state().registrations.size();
}

namespace detail {

void etw_start(const KernelConfig& config) {
    EtwState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // No callback is told of the reset below: the registrations go first. provider_names is the
    // one part left as it was.
    s.registrations.clear();
    s.next_handle = 1;
    s.system_on = true;
    s.capture = ConsumerState{};
    s.captured.clear();
    s.root = config.root;
    s.computer = config.computer_name;
}

void etw_stop() {
    EtwState& s = state();
    std::vector<std::string> left;
    {
        std::lock_guard<std::mutex> g(s.mu);
        // After a power cut the image's registrations are simply let go.
        if (!halted())
            for (const auto& [h, r] : s.registrations) left.push_back(guid_string(r.provider));
        s.registrations.clear();
    }
    // Reported from copied GUID texts after the lock is released, because a fault hook is host
    // code and may call functions here that take the lock.
    for (const std::string& guid : left)
        report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", stop_pending_operations,
                     FaultClass::checked, "kernel_stop", 0, 0, 0, 0, "tracing registration of provider %s left",
                     guid.c_str());
}

}  // namespace detail
}  // namespace nrvplat

extern "C" {

NTSTATUS EtwRegister(const GUID* ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                     REGHANDLE* RegHandle) {
    using namespace nrvplat;
    if (!detail::current_thread("EtwRegister")) return STATUS_UNSUCCESSFUL;
    detail::require_irql_at_most(PASSIVE_LEVEL, "EtwRegister");
    if (!ProviderId || !RegHandle) return STATUS_INVALID_PARAMETER;
    Registration r{*ProviderId, EnableCallback, CallbackContext};
    Combined c;
    {
        EtwState& s = state();
        std::lock_guard<std::mutex> g(s.mu);
        *RegHandle = s.next_handle++;
        // Handle and entry are both in place before the callback runs, so the callback can already
        // test or write events with them.
        s.registrations[*RegHandle] = r;
        c = combined(s);
    }
    notify({r}, c);
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE RegHandle) {
    using namespace nrvplat;
    if (!detail::current_thread("EtwUnregister")) return STATUS_UNSUCCESSFUL;
    detail::require_irql_at_most(PASSIVE_LEVEL, "EtwUnregister");
    std::lock_guard<std::mutex> g(state().mu);
    // erase returns how many entries went, so a second call with the same handle gives
    // STATUS_INVALID_HANDLE. The callback is not called.
    return state().registrations.erase(RegHandle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

BOOLEAN EtwEventEnabled(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor) {
    using namespace nrvplat;
    if (!detail::current_thread("EtwEventEnabled") || !EventDescriptor) return FALSE;
    EtwState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.registrations.count(RegHandle)) return FALSE;
    // Applies the same filters as EtwWrite, so a provider can skip building an unwanted event; a
    // consumer changed between the two calls can still alter the outcome.
    return passes(system_filter(s), *EventDescriptor) || passes(capture_filter(s), *EventDescriptor);
}

NTSTATUS EtwWrite(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor, const GUID* ActivityId,
                  ULONG UserDataCount, EVENT_DATA_DESCRIPTOR* UserData) {
    using namespace nrvplat;
    (void)ActivityId;
    if (!detail::current_thread("EtwWrite")) return STATUS_UNSUCCESSFUL;
    if (!EventDescriptor || UserDataCount > max_data_items || (UserDataCount && !UserData))
        return STATUS_INVALID_PARAMETER;
    TraceEvent ev;
    ev.descriptor = *EventDescriptor;
    for (ULONG i = 0; i < UserDataCount; ++i) {
        // A null pointer with size 0 is accepted and adds an empty item, so the later items keep
        // their positions.
        if (!UserData[i].Ptr && UserData[i].Size) return STATUS_INVALID_PARAMETER;
        auto* p = (const uint8_t*)(uintptr_t)UserData[i].Ptr;
        ev.data.emplace_back(p, p + UserData[i].Size);
    }
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    ev.system_time = (uint64_t)now.QuadPart;

    EtwState& s = state();
    bool to_system, to_capture;
    std::string root, provider_name, computer;
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = s.registrations.find(RegHandle);
        if (it == s.registrations.end()) return STATUS_INVALID_HANDLE;
        ev.provider = it->second.provider;
        to_system = passes(system_filter(s), ev.descriptor);
        to_capture = passes(capture_filter(s), ev.descriptor);
        // Kept before the log append is tried, so the event stays captured even if that append
        // fails.
        if (to_capture) s.captured.push_back(ev);
        auto name = s.provider_names.find(guid_string(ev.provider));
        provider_name = name != s.provider_names.end() ? name->second : guid_string(ev.provider);
        root = s.root;
        computer = s.computer;
    }
    // The lock is released, so only the local copies are used from here. With an empty root
    // nothing is logged and the write still succeeds.
    if (to_system && !root.empty()) {
        nrvstore::EventRecord rec;
        rec.time_created = ev.system_time;
        rec.provider = provider_name;
        rec.provider_guid = guid_string(ev.provider);
        rec.event_id = ev.descriptor.Id;
        rec.level = ev.descriptor.Level;
        rec.task = ev.descriptor.Task;
        rec.opcode = ev.descriptor.Opcode;
        rec.keywords = ev.descriptor.Keyword;
        rec.channel = ev.descriptor.Channel;
        rec.computer = computer;
        for (const auto& item : ev.data) rec.strings.push_back(narrow_item(item));
        rec.kind = nrvstore::EventKind::trace;
        if (detail::system_log_append(&rec) != 0) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // extern "C"
