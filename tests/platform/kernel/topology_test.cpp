// Topology from the configuration, index and number conversion, NUMA, routines found by name, the
// version records and processor hot-add.
#include <atomic>
#include <mutex>
#include <vector>

#include "kernel_fixture.h"
#include "nt/ntddk.h"

namespace {

// Checks what the kernel routines report about processors, groups, NUMA nodes and the system
// version. Each fixture overrides configure() to fill the KernelConfig, and its tests compare the
// answers with those values. Routines that may be absent are fetched by name through routine(),
// which gives null for an unknown name, so the result is checked before use. The processor change
// tests pass a Calls record to on_change, which collects the notifications for the test to read.
PVOID routine(const char16_t* name) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, name);
    return MmGetSystemRoutineAddress(&s);
}

// 16 possible processors in two groups of 8; processor 15 (group 1, number 7) is not active.
class TopologyTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& c) override {
        c.groups = {{8, 0xFF}, {8, 0x7F}};
        // Node 1 is given all 8 processors although group 1 has only 0x7F active, so the NUMA test
        // can tell configured processors from active ones.
        c.nodes = {{0, 0, 0xFF}, {1, 1, 0xFF}};
    }
};

TEST_F(TopologyTest, CountsAndAffinityFollowTheConfiguration) {
    // 8 active in group 0 plus 7 in group 1.
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 15u);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 7u);
    EXPECT_EQ(KeQueryMaximumProcessorCountEx(ALL_PROCESSOR_GROUPS), 16u);
    EXPECT_EQ(KeQueryMaximumProcessorCountEx(1), 8u);
    // Groups are numbered 0 and 1, so 2 does not exist and gives zero, not an error.
    EXPECT_EQ(KeQueryMaximumProcessorCountEx(2), 0u);
    EXPECT_EQ(KeQueryActiveGroupCount(), 2);
    EXPECT_EQ(KeQueryMaximumGroupCount(), 2);
    EXPECT_EQ(KeQueryGroupAffinity(1), 0x7Fu);
    EXPECT_EQ(KeQueryGroupAffinity(2), 0u);
}

TEST_F(TopologyTest, IndexAndNumberConvertBothWaysAndRefuseWhatIsNotPossible) {
    struct Case {
        ULONG index;
        bool valid;
        USHORT group;
        UCHAR number;
    };
    // With groups of 8, the index is group * 8 + number: index 15 is group 1, number 7. Group and
    // number are not compared in the rows marked false.
    const Case cases[] = {
        {0, true, 0, 0}, {7, true, 0, 7}, {8, true, 1, 0}, {15, true, 1, 7},  // 15: possible, inactive
        {16, false, 0, 0}, {200, false, 0, 0}, {0xFFFFFFFF, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        PROCESSOR_NUMBER n{};
        NTSTATUS s = KeGetProcessorNumberFromIndex(c.index, &n);
        if (!c.valid) {
            EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
            continue;
        }
        ASSERT_EQ(s, STATUS_SUCCESS);
        EXPECT_EQ(n.Group, c.group);
        EXPECT_EQ(n.Number, c.number);
        EXPECT_EQ(KeGetProcessorIndexFromNumber(&n), c.index);
    }
    // Number 8 in group 0 must be refused and not run on into index 8, which belongs to group 1,
    // number 0. The others have a number far out of range and a group that does not exist.
    for (PROCESSOR_NUMBER bad : {PROCESSOR_NUMBER{0, 8, 0}, PROCESSOR_NUMBER{1, 200, 0}, PROCESSOR_NUMBER{2, 0, 0}}) {
        EXPECT_EQ(KeGetProcessorIndexFromNumber(&bad), INVALID_PROCESSOR_INDEX);
    }
}

TEST_F(TopologyTest, NumaRoutinesAnswerFromTheConfiguration) {
    auto highest = (PKE_QUERY_HIGHEST_NODE_NUMBER)routine(u"KeQueryHighestNodeNumber");
    auto node_affinity = (PKE_QUERY_NODE_ACTIVE_AFFINITY)routine(u"KeQueryNodeActiveAffinity");
    auto device_node = (PIO_GET_DEVICE_NUMA_NODE)routine(u"IoGetDeviceNumaNode");
    ASSERT_TRUE(highest && node_affinity && device_node);
    EXPECT_EQ(highest(), 1);
    GROUP_AFFINITY a{};
    USHORT count = 0;
    node_affinity(1, &a, &count);
    EXPECT_EQ(a.Group, 1);
    EXPECT_EQ(a.Mask, 0x7Fu) << "only the node's active processors";
    EXPECT_EQ(count, 7);

    // Serves only as a key for the node lookup. There is no object at this address, so it must not
    // be dereferenced.
    auto* pdo = reinterpret_cast<DEVICE_OBJECT*>(0x1000);
    USHORT node = 0xFFFF;
    EXPECT_EQ(device_node(pdo, &node), STATUS_NOT_FOUND);
    nrvplat::set_device_numa_node(pdo, 1);
    EXPECT_EQ(device_node(pdo, &node), STATUS_SUCCESS);
    EXPECT_EQ(node, 1);
}

// The mutex guards the list while callbacks run; irql and thread keep only the last call's values.
// The test reads without the lock, relying on callbacks being over when registration or hot-add
// returns.
struct Calls {
    std::mutex mu;
    std::vector<std::pair<KE_PROCESSOR_CHANGE_NOTIFY_STATE, ULONG>> seen;
    KIRQL irql = 0xFF;
    HANDLE thread = nullptr;
};

void on_change(PVOID ctx, KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT* c, NTSTATUS* status) {
    auto* calls = static_cast<Calls*>(ctx);
    std::lock_guard<std::mutex> l(calls->mu);
    calls->seen.emplace_back(c->State, c->NtNumber);
    calls->irql = KeGetCurrentIrql();
    calls->thread = PsGetCurrentThreadId();
    *status = STATUS_SUCCESS;
}

TEST_F(TopologyTest, ProcessorChangeCallbacksSeeExistingAndHotAddedProcessors) {
    auto reg = (PKE_REGISTER_PROCESSOR_CHANGE_CALLBACK)routine(u"KeRegisterProcessorChangeCallback");
    auto dereg = (PKE_DEREGISTER_PROCESSOR_CHANGE_CALLBACK)routine(u"KeDeregisterProcessorChangeCallback");
    ASSERT_TRUE(reg && dereg);
    Calls calls;
    // The flag replays the processors already active, indexes 0 to 14, through the callback before
    // the handle is returned.
    PVOID handle = reg(on_change, &calls, KE_PROCESSOR_CHANGE_ADD_EXISTING);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(calls.seen.size(), 15u) << "once per active processor";
    using P = std::pair<KE_PROCESSOR_CHANGE_NOTIFY_STATE, ULONG>;
    EXPECT_EQ(calls.seen.back(), (P{KeProcessorAddCompleteNotify, 14}));
    // Emptied so that the comparison below sees only hot-add notifications. It would also show any
    // sent by the two refused attempts.
    calls.seen.clear();

    EXPECT_FALSE(nrvplat::hot_add_processor(3)) << "already active";
    EXPECT_FALSE(nrvplat::hot_add_processor(200));
    ASSERT_TRUE(nrvplat::hot_add_processor(15));
    EXPECT_EQ(calls.seen, (std::vector<P>{{KeProcessorAddStartNotify, 15}, {KeProcessorAddCompleteNotify, 15}}));
    EXPECT_EQ(calls.irql, PASSIVE_LEVEL);
    EXPECT_NE(calls.thread, PsGetCurrentThreadId()) << "on a system thread";
    EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 8u);

    dereg(handle);  // nothing is left for the stop to report
}

TEST_F(TopologyTest, RegistrationLeftAtStopIsReported) {
    auto reg = (PKE_REGISTER_PROCESSOR_CHANGE_CALLBACK)routine(u"KeRegisterProcessorChangeCallback");
    Calls calls;
    // The handle is only checked and not kept, so the registration is still in place when the
    // kernel stops.
    ASSERT_NE(reg(on_change, &calls, 0), nullptr);
    EXPECT_TRUE(calls.seen.empty()) << "no existing processors without the flag";
    expect_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS");
    nrvplat::kernel_stop();
    EXPECT_EQ(fault_count("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"), 1u);
}

// Routines that are present or absent together by version; KeQueryHighestNodeNumber is the
// exception, because the fixture's configuration reverses it.
const char16_t* const optional_names[] = {
    u"IoGetDeviceNumaNode",
    u"KeQueryHighestNodeNumber",
    u"KeQueryNodeActiveAffinity",
    u"KeRegisterProcessorChangeCallback",
    u"KeDeregisterProcessorChangeCallback",
    u"ExAcquireSpinLockSharedAtDpcLevel",
    u"ExReleaseSpinLockSharedFromDpcLevel",
    u"ExAcquireSpinLockExclusiveAtDpcLevel",
    u"ExReleaseSpinLockExclusiveFromDpcLevel",
};

// The version decides the defaults; the configuration and the run-time switch override them.
class OptionalRoutinesTest : public KernelTest, public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {
protected:
    void configure(nrvplat::KernelConfig& c) override {
        c.version.major = GetParam().first;
        c.version.minor = GetParam().second;
        // Set to the opposite of the version's default, so the entry has a visible effect either
        // way: absent on 10.0, present on 6.0.
        c.optional_routines["KeQueryHighestNodeNumber"] = !present_by_default();
    }
    bool present_by_default() const {
        // True from 6.1 on. The minor number counts only for major 6, so 10.0 qualifies although
        // its minor is 0.
        return GetParam().first > 6 || (GetParam().first == 6 && GetParam().second >= 1);
    }
};

TEST_P(OptionalRoutinesTest, PresenceFollowsVersionConfigurationAndSwitch) {
    for (const char16_t* name : optional_names) {
        bool expected = present_by_default();
        if (std::u16string(name) == u"KeQueryHighestNodeNumber") expected = !expected;
        // The names are plain ASCII, so narrowing them character by character for the failure
        // message loses nothing.
        EXPECT_EQ(routine(name) != nullptr, expected) << std::string(name, name + std::char_traits<char16_t>::length(name));
    }
    // Reverses a routine the configuration left at its default, so the changed lookup result can
    // only come from this switch.
    nrvplat::set_optional_routine("IoGetDeviceNumaNode", !present_by_default());
    EXPECT_EQ(routine(u"IoGetDeviceNumaNode") != nullptr, !present_by_default());
    EXPECT_EQ(routine(u"KeQueryActiveProcessorCountEx"), nullptr) << "linked routines are not in the table";
    EXPECT_EQ(routine(u"NoSuchRoutine"), nullptr);
}

// Two versions on each side of the 6.1 boundary: 5.2 and 6.0 below, 6.1 and 10.0 at or above it.
INSTANTIATE_TEST_SUITE_P(Versions, OptionalRoutinesTest,
                         ::testing::Values(std::make_pair(5u, 2u), std::make_pair(6u, 0u), std::make_pair(6u, 1u),
                                           std::make_pair(10u, 0u)));

class VersionTest : public KernelTest {
protected:
    void configure(nrvplat::KernelConfig& c) override { c.version = {6, 0, 6002, 2, 0}; }
};

TEST_F(VersionTest, BasicAndExtendedRecordsAreChosenBySize) {
    RTL_OSVERSIONINFOW basic{};
    // The size has to be set before the call, as it tells the routine which record it was given.
    basic.dwOSVersionInfoSize = sizeof basic;
    ASSERT_EQ(RtlGetVersion(&basic), STATUS_SUCCESS);
    EXPECT_EQ(basic.dwMajorVersion, 6u);
    EXPECT_EQ(basic.dwMinorVersion, 0u);
    EXPECT_EQ(basic.dwBuildNumber, 6002u);
    EXPECT_EQ(std::u16string(basic.szCSDVersion), u"Service Pack 2");

    RTL_OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // The cast works because the extended record begins with the same fields as the basic one. The
    // larger size is what gets the service pack numbers filled in.
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<RTL_OSVERSIONINFOW*>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.wServicePackMajor, 2);
    EXPECT_EQ(ex.wServicePackMinor, 0);

    RTL_OSVERSIONINFOW bad{};
    // 12 matches neither record size, so the call must be refused.
    bad.dwOSVersionInfoSize = 12;
    EXPECT_EQ(RtlGetVersion(&bad), STATUS_INVALID_PARAMETER);
}

}  // namespace
