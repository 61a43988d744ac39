// DPCs (target processor, DISPATCH, coalescing, no pre-emption at DISPATCH, the concurrency switch) and
// the interrupt controller (ISR level and processor, coalesced raises, disconnection, synchronisation,
// level-line storms).
#include <atomic>
#include <thread>

#include "kernel_fixture.h"
#include "nrvplat/hardware.h"
#include "nt/ntddk.h"

namespace {

class InterruptTest : public KernelTest {
protected:
    void TearDown() override {
        nrvplat::irq_settle();
        KeFlushQueuedDpcs();
        KernelTest::TearDown();
    }
};

struct DpcSeen {
    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<uint32_t> processor{INVALID_PROCESSOR_INDEX};
    std::atomic<KIRQL> irql{0xFF};
    std::atomic<bool> hold{false};  // spin inside the routine while set
    std::atomic<bool> entered{false};
};

void record_dpc(KDPC*, PVOID ctx, PVOID, PVOID) {
    auto* s = static_cast<DpcSeen*>(ctx);
    int now = ++s->inside;
    int m = s->max_inside;
    while (now > m && !s->max_inside.compare_exchange_weak(m, now)) {
    }
    s->processor = KeGetCurrentProcessorNumberEx(nullptr);
    s->irql = KeGetCurrentIrql();
    s->entered = true;
    while (s->hold) std::this_thread::yield();
    --s->inside;
    ++s->runs;
}

void target(KDPC* dpc, UCHAR number) {
    PROCESSOR_NUMBER p{0, number, 0};
    ASSERT_EQ(KeSetTargetProcessorDpcEx(dpc, &p), STATUS_SUCCESS);
}

TEST_F(InterruptTest, DpcRunsAtDispatchOnItsTargetAndQueueingCoalesces) {
    DpcSeen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, record_dpc, &seen);
    target(&dpc, 3);
    // Hold processor 3's DPC thread with another DPC so the first stays queued.
    DpcSeen blocker_seen;
    blocker_seen.hold = true;
    KDPC blocker;
    KeInitializeDpc(&blocker, record_dpc, &blocker_seen);
    target(&blocker, 3);
    ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
    ASSERT_TRUE(eventually([&] { return blocker_seen.entered.load(); }));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // already queued: nothing changes
    EXPECT_EQ(nrvplat::pending_dpcs(), 1u);
    blocker_seen.hold = false;
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.processor, 3u);
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);

    PROCESSOR_NUMBER bad{0, 40, 0};
    EXPECT_EQ(KeSetTargetProcessorDpcEx(&dpc, &bad), STATUS_INVALID_PARAMETER);
}

TEST_F(InterruptTest, DpcWaitsWhileItsProcessorIsHeldAtDispatch) {
    GROUP_AFFINITY only2{1ull << 2, 0, {0, 0, 0}}, previous{};
    KeSetSystemGroupAffinityThread(&only2, &previous);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 2u);
    DpcSeen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, record_dpc, &seen);  // no target: the queuing processor
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.runs, 0);  // nothing else runs on processor 2 at DISPATCH
    // Waiting for its processor, the DPC is still queued: queueing it again changes nothing.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(nrvplat::pending_dpcs(), 1u);
    KeLowerIrql(old);
    KeRevertToUserGroupAffinityThread(&previous);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.processor, 2u);

    // A DPC removed while it waits for its processor never runs, and a flush does not wait for it.
    KeSetSystemGroupAffinityThread(&only2, &previous);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    KeLowerIrql(old);
    KeRevertToUserGroupAffinityThread(&previous);
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.runs, 1);
}

TEST_F(InterruptTest, RequeuedWhileRunningRunsAgainAndWithTheSwitchConcurrently) {
    for (bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent);
        nrvplat::set_dpc_concurrency(concurrent);
        DpcSeen seen;
        seen.hold = true;
        KDPC dpc;
        KeInitializeDpc(&dpc, record_dpc, &seen);
        target(&dpc, 1);
        ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        ASSERT_TRUE(eventually([&] { return seen.entered.load(); }));
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // running is not queued
        if (concurrent) {
            EXPECT_TRUE(eventually([&] { return seen.max_inside.load() == 2; }));
            EXPECT_NE(seen.processor, 1u);  // the second run is elsewhere
        }
        seen.hold = false;
        KeFlushQueuedDpcs();
        EXPECT_EQ(seen.runs, 2);
        EXPECT_EQ(seen.max_inside, concurrent ? 2 : 1);
    }
    nrvplat::set_dpc_concurrency(false);
}

struct IsrSeen {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> message{0};
    std::atomic<uint32_t> processor{INVALID_PROCESSOR_INDEX};
    std::atomic<KIRQL> irql{0};
    std::atomic<bool> in_isr{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> claim{true};
    KDPC dpc;
    DpcSeen dpc_seen;
};

bool record_isr(void* ctx, uint32_t message) {
    auto* s = static_cast<IsrSeen*>(ctx);
    s->in_isr = true;
    s->message = message;
    s->processor = KeGetCurrentProcessorNumberEx(nullptr);
    s->irql = KeGetCurrentIrql();
    KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
    while (s->hold) std::this_thread::yield();
    ++s->calls;
    s->in_isr = false;
    return s->claim;
}

TEST_F(InterruptTest, IsrRunsAtDeviceLevelOnTheLowestProcessorOfTheMaskAndItsDpcFollows) {
    IsrSeen seen;
    KeInitializeDpc(&seen.dpc, record_dpc, &seen.dpc_seen);
    int c = nrvplat::irq_connect(48, 0, 0x60, record_isr, &seen, 6, 1);
    ASSERT_GT(c, 0);
    EXPECT_EQ(nrvplat::irq_target_processor(c), 5u);
    std::thread([] { nrvplat::irq_raise(48); }).join();  // the card's thread is no kernel thread
    nrvplat::irq_settle();
    KeFlushQueuedDpcs();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.message, 1u);
    EXPECT_EQ(seen.irql, 6);
    EXPECT_EQ(seen.processor, 5u);
    EXPECT_EQ(seen.dpc_seen.processor, 5u);  // a DPC queued by the ISR runs where the interrupt arrived
    EXPECT_EQ(seen.dpc_seen.irql, DISPATCH_LEVEL);
    nrvplat::irq_raise(47);  // nothing connected there: dropped
    nrvplat::irq_disconnect(c);
    EXPECT_EQ(nrvplat::irq_connect(48, 0, 0, record_isr, &seen, DISPATCH_LEVEL), 0);  // needs a device level
    expect_fault("unsupported call");
    KeFlushQueuedDpcs();
}

TEST_F(InterruptTest, RaisesCoalesceWhilePendingAndNoIsrRunsAfterDisconnect) {
    IsrSeen seen;
    KeInitializeDpc(&seen.dpc, record_dpc, &seen.dpc_seen);
    seen.hold = true;
    int c = nrvplat::irq_connect(50, 0, 0, record_isr, &seen, 5);
    nrvplat::irq_raise(50);
    ASSERT_TRUE(eventually([&] { return seen.in_isr.load(); }));
    for (int i = 0; i < 3; ++i) nrvplat::irq_raise(50);  // one presentation pending, however many raises

    // The synchronised call and the disconnection both wait for the running ISR.
    std::atomic<bool> synced{false}, disconnected{false};
    std::thread sync = kernel_thread([&] {
        nrvplat::irq_synchronize(c, [&] {
            EXPECT_FALSE(seen.in_isr.load());
            EXPECT_EQ(KeGetCurrentIrql(), 5);
            synced = true;
            return true;
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(synced);
    seen.hold = false;
    sync.join();
    ASSERT_TRUE(eventually([&] { return seen.calls.load() == 2; }));
    nrvplat::irq_settle();
    EXPECT_EQ(seen.calls, 2);

    seen.hold = true;
    nrvplat::irq_raise(50);
    ASSERT_TRUE(eventually([&] { return seen.in_isr.load(); }));
    nrvplat::irq_raise(50);  // pending while disconnect runs: must never reach the ISR
    std::thread disc = kernel_thread([&] {
        nrvplat::irq_disconnect(c);
        disconnected = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(disconnected);
    seen.hold = false;
    disc.join();
    int after = seen.calls;
    nrvplat::irq_raise(50);
    nrvplat::irq_settle();
    EXPECT_EQ(seen.calls, after);
    EXPECT_EQ(after, 3);

    // A later connection on the same vector gets its own ISR calls only.
    IsrSeen next;
    KeInitializeDpc(&next.dpc, record_dpc, &next.dpc_seen);
    int c2 = nrvplat::irq_connect(50, 0, 0, record_isr, &next, 5);
    nrvplat::irq_raise(50);
    nrvplat::irq_settle();
    EXPECT_EQ(next.calls, 1);
    EXPECT_EQ(seen.calls, after);
    nrvplat::irq_disconnect(c2);
    KeFlushQueuedDpcs();  // the ISRs' DPCs live on this stack
}

// A DPC and a passive thread of the same processor both synchronising with one interrupt: neither may end
// up holding what the other waits for (the processor's token, the interrupt lock). Wrong, this hangs.
TEST_F(InterruptTest, SynchronisationFromADpcAndAPassiveThreadOfOneProcessorDoesNotDeadlock) {
    IsrSeen seen;
    KeInitializeDpc(&seen.dpc, record_dpc, &seen.dpc_seen);
    static int connection;
    connection = nrvplat::irq_connect(60, 0, 0, record_isr, &seen, 5);
    static std::atomic<int> inside, dpc_rounds;
    static std::atomic<bool> passive_started;
    passive_started = false;
    inside = 0;
    dpc_rounds = 0;
    static auto exclusive = [] {
        EXPECT_EQ(++inside, 1);
        --inside;
        return true;
    };
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](KDPC*, PVOID, PVOID, PVOID) {
            // Goes on for a while after the passive thread starts; that thread may only go on once this ends.
            int after = 0;
            while (after < 5000) {
                nrvplat::irq_synchronize(connection, exclusive);
                ++dpc_rounds;
                if (passive_started) ++after;
            }
        },
        nullptr);
    target(&dpc, 4);
    GROUP_AFFINITY only4{1ull << 4, 0, {0, 0, 0}}, previous{};
    KeSetSystemGroupAffinityThread(&only4, &previous);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    ASSERT_TRUE(eventually([] { return dpc_rounds.load() > 0; }));
    passive_started = true;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(nrvplat::irq_synchronize(connection, exclusive));
    KeRevertToUserGroupAffinityThread(&previous);
    KeFlushQueuedDpcs();
    nrvplat::irq_disconnect(connection);
}

TEST_F(InterruptTest, SharedLineCallsIsrsInOrderUntilOneClaimsAndAStormIsMasked) {
    IsrSeen first, second;
    KeInitializeDpc(&first.dpc, record_dpc, &first.dpc_seen);
    KeInitializeDpc(&second.dpc, record_dpc, &second.dpc_seen);
    first.claim = true;
    int a = nrvplat::irq_connect(11, 0, 0, record_isr, &first, 5);
    int b = nrvplat::irq_connect(11, 0, 0, record_isr, &second, 5);
    nrvplat::irq_raise(11);
    nrvplat::irq_settle();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);

    // Asserted and never claimed: presented again and again, then masked and reported.
    first.claim = false;
    second.claim = false;
    expect_fault("interrupt storm");
    nrvplat::irq_set_level(11, true);
    ASSERT_TRUE(eventually([&] { return fault_count("interrupt storm") == 1; }));
    nrvplat::irq_settle();
    int masked_at = second.calls;
    EXPECT_EQ(masked_at, 100000);
    nrvplat::irq_raise(11);
    nrvplat::irq_settle();
    EXPECT_EQ(second.calls, masked_at);
    nrvplat::irq_set_level(11, false);  // deasserting unmasks
    nrvplat::irq_raise(11);
    nrvplat::irq_settle();
    EXPECT_EQ(second.calls, masked_at + 1);
    nrvplat::irq_disconnect(a);
    nrvplat::irq_disconnect(b);
    KeFlushQueuedDpcs();
}

}  // namespace

namespace {

bool never_claims(void*, uint32_t) { return false; }

using InterruptStopTest = KernelTest;

TEST_F(InterruptStopTest, AConnectionLeftAtStopIsReported) {
    expect_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS");
    ASSERT_GT(nrvplat::irq_connect(52, 0, 0, never_claims, nullptr, 5), 0);
    nrvplat::kernel_stop();
    ASSERT_EQ(fault_count("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"), 1u);
    EXPECT_NE(faults()[0].detail.find("1 interrupt(s) still connected"), std::string::npos) << faults()[0].detail;
}

}  // namespace
