// Processors, groups and NUMA nodes from the configuration; index and (group, number) conversion;
// the device NUMA node; processor-change callbacks and the hot-add injector.
#include <algorithm>
#include <map>
#include <memory>

#include "internal.h"

namespace nrvplat::detail {

namespace {

// Keeps one processor layout under g_topo_mu and answers the queries about it. topology_start
// builds the layout from the configuration, giving each group a consecutive run of indexes, and
// hot_add_processor is the one place that later sets an active bit. The conversions between index
// and (group, number) rest on those runs. Change callbacks sit in a separate list under
// g_callbacks_mu; they run with neither mutex held, because building their context locks the
// layout again. Some Ke and Io routines are exported directly, while others are entered by name in
// topology_start.
struct Topology {
    std::vector<uint32_t> possible;  // per group
    std::vector<uint64_t> active;    // per group
    std::vector<uint32_t> base;      // index of each group's processor 0
    std::vector<NumaNode> nodes;
    uint32_t total = 0;
};

struct ChangeCallback {
    PPROCESSOR_CALLBACK_FUNCTION fn;
    PVOID context;
};

// Guards g_topo and g_device_nodes. It is not recursive, so code holding it must use
// to_number_locked rather than index_to_number or the other helpers that lock for themselves.
std::mutex g_topo_mu;
Topology g_topo;
std::map<const DEVICE_OBJECT*, uint16_t> g_device_nodes;
// Callbacks are kept by heap identity so the handle stays valid while others come and go.
std::vector<std::unique_ptr<ChangeCallback>> g_callbacks;
// Guards g_callbacks only. It is released before a callback is called, so a callback can register
// or deregister without blocking on its own thread.
std::mutex g_callbacks_mu;

// Sets the low bits, one for each possible processor: 4 gives 0xF. A count of 64 needs its own
// case because shifting a 64-bit value by 64 is undefined.
uint64_t group_mask(uint32_t possible) { return possible >= 64 ? ~0ull : ((1ull << possible) - 1); }

// The caller holds g_topo_mu. With groups of 4 and 8 possible processors the bases are 0 and 4, so
// index 6 becomes group 1, number 2. For an index past the last group the outputs are left
// untouched, so callers either preset them or read them only after true.
bool to_number_locked(uint32_t index, uint16_t* group, uint8_t* number) {
    for (uint16_t g = 0; g < g_topo.possible.size(); ++g) {
        if (index >= g_topo.base[g] && index < g_topo.base[g] + g_topo.possible[g]) {
            *group = g;
            *number = (uint8_t)(index - g_topo.base[g]);
            return true;
        }
    }
    return false;
}

// Takes g_topo_mu itself, so it must be called without it. An index outside the layout is reported
// as group 0, number 0, since the presets then survive.
KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT change_context(KE_PROCESSOR_CHANGE_NOTIFY_STATE state, uint32_t index) {
    KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT c{};
    c.State = state;
    c.NtNumber = index;
    c.Status = STATUS_SUCCESS;
    uint16_t g = 0;
    uint8_t n = 0;
    {
        std::lock_guard<std::mutex> l(g_topo_mu);
        to_number_locked(index, &g, &n);
    }
    c.ProcNumber.Group = g;
    c.ProcNumber.Number = n;
    return c;
}

// Builds a fresh context for each call, so what one callback writes into it does not reach the
// next. The IRQL is noted beforehand because the check afterwards compares against the level the
// callback was entered at.
void call_back(const ChangeCallback& cb, KE_PROCESSOR_CHANGE_NOTIFY_STATE state, uint32_t index) {
    KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT c = change_context(state, index);
    NTSTATUS op = STATUS_SUCCESS;
    KThread* t = thread_if_attached();
    KIRQL before = t ? t->irql : PASSIVE_LEVEL;
    cb.fn(cb.context, &c, &op);
    if (t) check_returned_clean(t, before, "processor-change callback");
}

// Takes the maximum instead of the last entry, as the nodes are stored in the configuration's
// order. With no nodes the answer is 0.
USHORT highest_node_number() {
    std::lock_guard<std::mutex> l(g_topo_mu);
    USHORT n = 0;
    for (const NumaNode& node : g_topo.nodes) n = std::max<USHORT>(n, node.number);
    return n;
}

USHORT KeQueryHighestNodeNumberImpl(void) {
    if (!current_thread("KeQueryHighestNodeNumber")) return 0;
    return highest_node_number();
}

// An unknown node, or one whose group does not exist, yields an empty affinity and a count of 0.
// Either output may be null.
void KeQueryNodeActiveAffinityImpl(USHORT NodeNumber, GROUP_AFFINITY* Affinity, USHORT* Count) {
    if (!current_thread("KeQueryNodeActiveAffinity")) return;
    GROUP_AFFINITY a{};
    {
        std::lock_guard<std::mutex> l(g_topo_mu);
        for (const NumaNode& node : g_topo.nodes) {
            if (node.number == NodeNumber && node.group < g_topo.active.size()) {
                a.Group = node.group;
                // Processors of the node that are not active are cut off: a node mask of 0xF0 with
                // 0x3F active leaves 0x30, a count of 2.
                a.Mask = node.mask & g_topo.active[node.group];
                break;
            }
        }
    }
    if (Affinity) *Affinity = a;
    if (Count) *Count = (USHORT)__builtin_popcountll(a.Mask);
}

// Only devices given a node through set_device_numa_node are found; others get STATUS_NOT_FOUND.
// The device pointer serves purely as a key and is not dereferenced.
NTSTATUS IoGetDeviceNumaNodeImpl(DEVICE_OBJECT* Pdo, USHORT* NodeNumber) {
    if (!current_thread("IoGetDeviceNumaNode")) return STATUS_UNSUCCESSFUL;
    std::lock_guard<std::mutex> l(g_topo_mu);
    auto it = g_device_nodes.find(Pdo);
    if (it == g_device_nodes.end()) return STATUS_NOT_FOUND;
    if (NodeNumber) *NodeNumber = it->second;
    return STATUS_SUCCESS;
}

PVOID KeRegisterProcessorChangeCallbackImpl(PPROCESSOR_CALLBACK_FUNCTION CallbackFunction, PVOID CallbackContext,
                                             ULONG Flags) {
    static const char* R = "KeRegisterProcessorChangeCallback";
    if (!current_thread(R)) return nullptr;
    require_irql_at_most(PASSIVE_LEVEL, R);
    if (!CallbackFunction || (Flags & ~KE_PROCESSOR_CHANGE_ADD_EXISTING) != 0) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)CallbackFunction, Flags, 0, 0,
                     "a callback is needed; the only flag is KE_PROCESSOR_CHANGE_ADD_EXISTING");
        return nullptr;
    }
    // The heap object's address is the handle, so it stays the same when the vector moves its
    // pointers.
    auto cb = std::make_unique<ChangeCallback>(ChangeCallback{CallbackFunction, CallbackContext});
    ChangeCallback* handle = cb.get();
    if (Flags & KE_PROCESSOR_CHANGE_ADD_EXISTING) {
        // The active processors are copied into a list first, which leaves g_topo_mu free while
        // the callbacks run. They are called on the registering thread, in index order, before the
        // handle is returned.
        std::vector<uint32_t> existing = affinity_processors(all_active_affinity());
        for (uint32_t index : existing) call_back(*handle, KeProcessorAddCompleteNotify, index);
    }
    std::lock_guard<std::mutex> l(g_callbacks_mu);
    g_callbacks.push_back(std::move(cb));
    return handle;
}

// Compares addresses without dereferencing the handle, so an unknown value ends in a report.
// Erasing the entry also frees the registration.
void KeDeregisterProcessorChangeCallbackImpl(PVOID CallbackHandle) {
    static const char* R = "KeDeregisterProcessorChangeCallback";
    if (!current_thread(R)) return;
    require_irql_at_most(PASSIVE_LEVEL, R);
    std::lock_guard<std::mutex> l(g_callbacks_mu);
    for (auto it = g_callbacks.begin(); it != g_callbacks.end(); ++it) {
        if (it->get() == CallbackHandle) {
            g_callbacks.erase(it);
            return;
        }
    }
    report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)CallbackHandle, 0, 0, 0,
                 "not a registered processor-change callback");
}

}  // namespace

void topology_start(const KernelConfig& config) {
    std::lock_guard<std::mutex> l(g_topo_mu);
    g_topo = Topology{};
    for (const ProcessorGroup& g : config.groups) {
        uint32_t possible = std::min<uint32_t>(g.possible, 64);
        // The base is the total before this group is added: groups of 4 and 8 get bases 0 and 4,
        // and the total ends at 12.
        g_topo.base.push_back(g_topo.total);
        g_topo.possible.push_back(possible);
        // Active bits beyond the possible processors are dropped, so active stays a subset of
        // possible, which the conversions and counts rely on.
        g_topo.active.push_back(g.active_mask & group_mask(possible));
        g_topo.total += possible;
    }
    g_topo.nodes = config.nodes;
    g_device_nodes.clear();
    register_optional_routine("KeQueryHighestNodeNumber", (void*)&KeQueryHighestNodeNumberImpl);
    register_optional_routine("KeQueryNodeActiveAffinity", (void*)&KeQueryNodeActiveAffinityImpl);
    register_optional_routine("IoGetDeviceNumaNode", (void*)&IoGetDeviceNumaNodeImpl);
    register_optional_routine("KeRegisterProcessorChangeCallback", (void*)&KeRegisterProcessorChangeCallbackImpl);
    register_optional_routine("KeDeregisterProcessorChangeCallback",
                              (void*)&KeDeregisterProcessorChangeCallbackImpl);
}

// Takes the two mutexes one after the other, never nested. The layout itself stays in place until
// the next topology_start replaces it.
void topology_stop() {
    {
        std::lock_guard<std::mutex> l(g_callbacks_mu);
        g_callbacks.clear();
    }
    std::lock_guard<std::mutex> l(g_topo_mu);
    g_device_nodes.clear();
}

uint32_t processor_callbacks_registered() {
    std::lock_guard<std::mutex> l(g_callbacks_mu);
    return (uint32_t)g_callbacks.size();
}

uint32_t possible_processors() {
    std::lock_guard<std::mutex> l(g_topo_mu);
    return g_topo.total;
}

uint16_t group_count() {
    std::lock_guard<std::mutex> l(g_topo_mu);
    return (uint16_t)g_topo.possible.size();
}

bool processor_is_active(uint32_t index) {
    std::lock_guard<std::mutex> l(g_topo_mu);
    uint16_t g;
    uint8_t n;
    // g and n are set only when the conversion succeeds, so it has to stand first in the
    // condition.
    return to_number_locked(index, &g, &n) && ((g_topo.active[g] >> n) & 1);
}

bool index_to_number(uint32_t index, uint16_t* group, uint8_t* number) {
    std::lock_guard<std::mutex> l(g_topo_mu);
    return to_number_locked(index, group, number);
}

// Returns a copy, which can be walked without the lock but does not follow a later hot-add.
std::vector<uint64_t> all_active_affinity() {
    std::lock_guard<std::mutex> l(g_topo_mu);
    return g_topo.active;
}

// A group beyond the end of the affinity vector counts as not allowed. Whether the processor is
// active is not considered here.
bool affinity_allows(const std::vector<uint64_t>& affinity, uint32_t index) {
    std::lock_guard<std::mutex> l(g_topo_mu);
    uint16_t g;
    uint8_t n;
    return to_number_locked(index, &g, &n) && g < affinity.size() && ((affinity[g] >> n) & 1);
}

// Lists indexes in ascending order. With 4 and 8 possible processors, the masks 0x5 and 0x2 give
// 0, 2 and 5. Bits or groups outside the layout are ignored, but possible processors that are
// inactive are included.
std::vector<uint32_t> affinity_processors(const std::vector<uint64_t>& affinity) {
    std::vector<uint32_t> out;
    std::lock_guard<std::mutex> l(g_topo_mu);
    for (uint16_t g = 0; g < affinity.size() && g < g_topo.possible.size(); ++g) {
        for (uint32_t n = 0; n < g_topo.possible[g]; ++n) {
            if ((affinity[g] >> n) & 1) out.push_back(g_topo.base[g] + n);
        }
    }
    return out;
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

// Replaces an earlier node for the same device. Both topology_start and topology_stop clear these
// entries, so set them after the start.
void set_device_numa_node(DEVICE_OBJECT* device, uint16_t node) {
    std::lock_guard<std::mutex> l(g_topo_mu);
    g_device_nodes[device] = node;
}

bool hot_add_processor(uint32_t index) {
    {
        std::lock_guard<std::mutex> l(g_topo_mu);
        uint16_t g;
        uint8_t n;
        // Testing and setting the bit under one lock lets only one of two concurrent adds of the
        // same index succeed.
        if (!to_number_locked(index, &g, &n) || ((g_topo.active[g] >> n) & 1)) return false;
        g_topo.active[g] |= 1ull << n;
    }
    run_on_system_thread("processor-hot-add", [index] {
        // Callbacks may deregister others meanwhile; walk a snapshot of the registrations.
        std::vector<ChangeCallback> snapshot;
        {
            std::lock_guard<std::mutex> l(g_callbacks_mu);
            for (const auto& cb : g_callbacks) snapshot.push_back(*cb);
        }
        // Every callback gets the start notification before any gets the completion. The active
        // bit is already set by then, so queries made from a callback count the new processor.
        for (const ChangeCallback& cb : snapshot) call_back(cb, KeProcessorAddStartNotify, index);
        for (const ChangeCallback& cb : snapshot) call_back(cb, KeProcessorAddCompleteNotify, index);
    });
    return true;
}

}  // namespace nrvplat

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber) {
    if (!current_thread("KeQueryActiveProcessorCountEx")) return 0;
    std::lock_guard<std::mutex> l(g_topo_mu);
    ULONG count = 0;
    for (uint16_t g = 0; g < g_topo.active.size(); ++g) {
        // A group number outside the layout matches nothing and gives 0.
        if (GroupNumber == ALL_PROCESSOR_GROUPS || GroupNumber == g) count += __builtin_popcountll(g_topo.active[g]);
    }
    return count;
}

ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber) {
    if (!current_thread("KeQueryMaximumProcessorCountEx")) return 0;
    std::lock_guard<std::mutex> l(g_topo_mu);
    if (GroupNumber == ALL_PROCESSOR_GROUPS) return g_topo.total;
    return GroupNumber < g_topo.possible.size() ? g_topo.possible[GroupNumber] : 0;
}

USHORT KeQueryActiveGroupCount(void) {
    if (!current_thread("KeQueryActiveGroupCount")) return 0;
    std::lock_guard<std::mutex> l(g_topo_mu);
    USHORT n = 0;
    // Counts groups with at least one active processor, so masks 0xF, 0 and 0x1 give 2; it is not
    // a highest group number.
    for (uint64_t m : g_topo.active) n += m != 0;
    return n;
}

USHORT KeQueryMaximumGroupCount(void) {
    if (!current_thread("KeQueryMaximumGroupCount")) return 0;
    return group_count();
}

KAFFINITY KeQueryGroupAffinity(USHORT GroupNumber) {
    if (!current_thread("KeQueryGroupAffinity")) return 0;
    std::lock_guard<std::mutex> l(g_topo_mu);
    return GroupNumber < g_topo.active.size() ? g_topo.active[GroupNumber] : 0;
}

ULONG KeGetProcessorIndexFromNumber(const PROCESSOR_NUMBER* ProcNumber) {
    if (!current_thread("KeGetProcessorIndexFromNumber") || !ProcNumber) return INVALID_PROCESSOR_INDEX;
    std::lock_guard<std::mutex> l(g_topo_mu);
    // The number must be checked against its own group: with 4 possible processors in group 0,
    // number 5 would otherwise yield an index belonging to group 1.
    if (ProcNumber->Group >= g_topo.possible.size() || ProcNumber->Number >= g_topo.possible[ProcNumber->Group])
        return INVALID_PROCESSOR_INDEX;
    return g_topo.base[ProcNumber->Group] + ProcNumber->Number;
}

// Succeeds for any possible processor, active or not.
NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PROCESSOR_NUMBER* ProcNumber) {
    if (!current_thread("KeGetProcessorNumberFromIndex")) return STATUS_UNSUCCESSFUL;
    if (!ProcNumber) return STATUS_INVALID_PARAMETER;
    uint16_t g;
    uint8_t n;
    if (!index_to_number(ProcIndex, &g, &n)) return STATUS_INVALID_PARAMETER;
    ProcNumber->Group = g;
    ProcNumber->Number = n;
    ProcNumber->Reserved = 0;
    return STATUS_SUCCESS;
}

// The return value is the system-wide index; the optional output gets the same processor as group
// and number.
ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* ProcNumber) {
    KThread* t = current_thread("KeGetCurrentProcessorNumberEx");
    if (!t) return 0;
    if (ProcNumber) {
        uint16_t g = 0;
        uint8_t n = 0;
        index_to_number(t->processor, &g, &n);
        ProcNumber->Group = g;
        ProcNumber->Number = n;
        ProcNumber->Reserved = 0;
    }
    return t->processor;
}

}  // extern "C"
