// The fake companion cache driver against the driver's own companion interface on a running block device:
// binding through the card's control device, one registration at a time, its requests (request blocks to
// the disk, discards as bios and as the raw control) and where they complete, an unregister while they
// run, the departure call that stops them and drops its count, and that count refusing a detach.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control_client.h"
#include "disk_rig.h"
#include "nrv-port/windows/ntdrv/disk/companion.h"
#include "nrv/ioctl.h"
#include "nrvstorage/companion.h"

namespace {

using nrvstorage::CompanionCall;
using nrvstorage::CompanionRequest;
using nrvstorage::FakeCompanion;

constexpr uint32_t kWaitMs = 60'000;
const char16_t* const kControl = u"\\DosDevices\\vrc7";  // the rig's pipeline has board number 7

class CompanionOverTheDriver : public DiskRigTest {
protected:
    void SetUp() override {
        DiskRigTest::SetUp();
        if (HasFatalFailure()) return;
        // The control device's link, as the front end makes it for a started card.
        target_ = nrvplat::device_name(WdfDeviceWdmGetDeviceObject(card_device));
        UNICODE_STRING link, to;
        RtlInitUnicodeString(&link, kControl);
        RtlInitUnicodeString(&to, target_.c_str());
        ASSERT_EQ(IoCreateSymbolicLink(&link, &to), STATUS_SUCCESS);
        companion = std::make_unique<FakeCompanion>();
    }
    void TearDown() override {
        if (companion) companion->leave();
        companion.reset();
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, kControl);
        if (!target_.empty()) IoDeleteSymbolicLink(&link);
        DiskRigTest::TearDown();
    }
    // The rig's device passes for a cache-format store while the companion takes its entry.
    nrvstorage::CompanionBinding bind(FakeCompanion& c) {
        knrv_atomic_store_relaxed(&log->desc.cache_format, 1);
        nrvstorage::CompanionBinding b = c.bind(kControl);
        knrv_atomic_store_relaxed(&log->desc.cache_format, 0);
        return b;
    }
    int32_t open_count() const { return knrv_atomic_load(&bdev->open_count); }
    static std::vector<CompanionCall> departures(const FakeCompanion& c) {
        std::vector<CompanionCall> out;
        for (const CompanionCall& call : c.calls())
            if (call.slot == nrvstorage::slot_departure) out.push_back(call);
        return out;
    }
    static void expect_clean(const FakeCompanion& c) {
        const nrvstorage::CompanionIoStats s = c.io_stats();
        EXPECT_EQ(s.failures, 0u) << s.first_failure;
        EXPECT_EQ(s.mismatches, 0u) << s.first_failure;
    }

    std::unique_ptr<FakeCompanion> companion;

private:
    std::u16string target_;
};

TEST_F(CompanionOverTheDriver, NotInCacheFormatTheEntryIsRefusedAndNothingIsKept) {
    const nrvstorage::CompanionBinding b = companion->bind(kControl);
    EXPECT_EQ(b.create, STATUS_SUCCESS);
    EXPECT_EQ(b.entry, STATUS_NOT_FOUND);
    EXPECT_FALSE(b.bound());
    EXPECT_FALSE(companion->registered());
    EXPECT_FALSE(nrv_companion_registered());
    EXPECT_EQ(open_count(), 0);
}

TEST_F(CompanionOverTheDriver, OneRegistrationAndTheFirstKeepsItsCallbacks) {
    const nrvstorage::CompanionBinding first = bind(*companion);
    EXPECT_EQ(first.entry, STATUS_SUCCESS);
    EXPECT_EQ(first.entry_bytes, 24u);
    EXPECT_EQ(first.version, 10u);
    EXPECT_EQ(first.registration, 0);
    EXPECT_EQ(first.bdev, bdev);
    EXPECT_EQ(first.disk, disk_wdm);
    EXPECT_TRUE(nrv_companion_registered());
    EXPECT_EQ(open_count(), 1);

    FakeCompanion second;
    const nrvstorage::CompanionBinding refused = bind(second);
    EXPECT_EQ(refused.entry, STATUS_SUCCESS);
    EXPECT_EQ(refused.registration, -16);
    EXPECT_FALSE(refused.bound());
    EXPECT_EQ(open_count(), 1);  // the refused one took no count

    // The departure of D0 exit reaches the first one's own callback, at PASSIVE where it may wait.
    nrv_companion_device_departure(bdev);
    const std::vector<CompanionCall> calls = companion->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, nrvstorage::slot_departure);
    EXPECT_EQ(calls[0].args[0], (uint64_t)(uintptr_t)bdev);
    EXPECT_EQ(calls[0].irql, PASSIVE_LEVEL);
    EXPECT_LT(calls[0].processor, 8u);
    EXPECT_TRUE(second.calls().empty());
    EXPECT_EQ(companion->bound(), 0u);
    EXPECT_EQ(open_count(), 0);
}

TEST_F(CompanionOverTheDriver, ItsRequestsRunAndTheDiscardControlCompletesAtDispatch) {
    ASSERT_TRUE(bind(*companion).bound());
    companion->start_io();
    ASSERT_TRUE(companion->wait_rounds(16, kWaitMs));
    companion->stop_io();
    expect_clean(*companion);
    const nrvstorage::CompanionIoStats stats = companion->io_stats();
    EXPECT_GE(stats.writes, 16u);
    EXPECT_EQ(stats.reads, stats.writes);
    EXPECT_EQ(stats.bio_discards, stats.writes);
    EXPECT_EQ(stats.control_discards, stats.writes);
    size_t controls = 0;
    for (const nrvstorage::CompanionCompletion& c : companion->completions()) {
        EXPECT_LT(c.processor, 8u);
        if (c.request == CompanionRequest::bio_discard) {
            EXPECT_EQ(c.status, 0);
            continue;
        }
        ++controls;
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_EQ(c.irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(controls, stats.control_discards);
    // Request blocks are no cache reads and no class-0 writes: none of its hooks is called for them.
    EXPECT_TRUE(companion->calls().empty());
}

TEST_F(CompanionOverTheDriver, UnregistersWhileItsRequestsRun) {
    ASSERT_TRUE(bind(*companion).bound());
    companion->start_io();
    ASSERT_TRUE(companion->wait_rounds(3, kWaitMs));
    EXPECT_EQ(companion->unregister(), 0);
    EXPECT_FALSE(nrv_companion_registered());
    ASSERT_TRUE(companion->wait_rounds(8, kWaitMs));  // its requests go on meanwhile
    // Unregistered, it hears of no departure; the power-down's quiesce lets it go instead.
    nrv_companion_device_departure(bdev);
    EXPECT_TRUE(departures(*companion).empty());
    EXPECT_EQ(open_count(), 1);
    companion->quiesce();
    expect_clean(*companion);
    EXPECT_EQ(open_count(), 0);
    // And another companion may register now.
    FakeCompanion next;
    EXPECT_EQ(bind(next).registration, 0);
    next.leave();
}

TEST_F(CompanionOverTheDriver, DepartureStopsItsRequestsAndDropsItsCounts) {
    // Two bindings of the one pipeline, each with its count and its own submitter.
    ASSERT_TRUE(bind(*companion).bound());
    ASSERT_TRUE(bind(*companion).bound());
    EXPECT_EQ(open_count(), 2);
    companion->start_io();
    ASSERT_TRUE(companion->wait_rounds(3, kWaitMs));
    nrv_companion_device_departure(bdev);
    // By the time the call returns nothing of its own is in flight, and nothing new goes out.
    const nrvstorage::CompanionIoStats at_return = companion->io_stats();
    EXPECT_EQ(at_return.bio_discards, at_return.writes);
    EXPECT_EQ(at_return.control_discards, at_return.writes);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(companion->io_stats().writes, at_return.writes);
    expect_clean(*companion);
    EXPECT_EQ(departures(*companion).size(), 1u);
    EXPECT_EQ(companion->bound(), 0u);
    EXPECT_EQ(open_count(), 0);
}

TEST_F(CompanionOverTheDriver, TheOpenCountItHoldsRefusesADetach) {
    ASSERT_TRUE(bind(*companion).bound());
    ControlClient program;
    ASSERT_EQ(program.open(kControl), STATUS_SUCCESS);
    uint32_t record = 99;
    EXPECT_EQ(program.ioctl(NRV_IOCTL_QUERY_DETACHABLE, &record), STATUS_SUCCESS);
    EXPECT_EQ(record, 0u);
    record = 0;
    EXPECT_EQ((uint32_t)program.ioctl(NRV_IOCTL_DETACH, &record), 0x80000011u);  // busy
    EXPECT_EQ(pipe->bdev, bdev);
    companion->leave();
    EXPECT_EQ(program.ioctl(NRV_IOCTL_QUERY_DETACHABLE, &record), STATUS_SUCCESS);
    EXPECT_EQ(record, 1u);
    program.close();
}

}  // namespace
