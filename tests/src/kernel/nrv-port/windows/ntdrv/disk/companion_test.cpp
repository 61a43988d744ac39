// The companion cache driver's interface: the client entry on the card's device from kernel mode only,
// one registration at a time, the driver's table, the statistics record, and an unregister that waits
// for a call into the companion still in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "disk_rig.h"
#include "media/groomer_internal.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/disk/companion.h"
#include "nrv/ioctl.h"

namespace {

struct Companion {
    std::atomic<int> departures{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{true};
    nrv_bdev* seen = nullptr;
};
Companion* g_companion;

void departure(nrv_bdev* bdev) {
    g_companion->seen = bdev;
    g_companion->inside = true;
    while (!g_companion->release) std::this_thread::yield();
    g_companion->departures++;
    g_companion->inside = false;
}

void other_departure(nrv_bdev*) { g_companion->departures += 100; }

class CompanionTest : public DiskRigTest {
protected:
    void SetUp() override {
        DiskRigTest::SetUp();
        g_companion = &companion;
    }
    void TearDown() override {
        client_ioctl(nullptr, NRV_CLIENT_UNREGISTER, nullptr);
        g_companion = nullptr;
        DiskRigTest::TearDown();
    }
    int register_with(void (*slot4)(nrv_bdev*), client_api* api) {
        std::memset(api, 0, sizeof(*api));
        api->slots[NRV_CLIENT_SLOT_DEPARTURE] = reinterpret_cast<void*>(slot4);
        return client_ioctl(nullptr, NRV_CLIENT_REGISTER, api);
    }
    // The raw client-entry code sent to the card's device in the given mode.
    NTSTATUS client_entry(KPROCESSOR_MODE mode, client_attach_info* out, ULONG_PTR* information) {
        DEVICE_OBJECT* card = WdfDeviceWdmGetDeviceObject(card_device);
        FILE_OBJECT* file = open(card);
        return call(card, mode, information, [&](IRP* irp, IO_STACK_LOCATION* s) {
            irp->UserBuffer = out;
            s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            s->Parameters.DeviceIoControl.IoControlCode = NRV_INTERNAL_IOCTL_GET_CLIENT_ENTRY;
            s->Parameters.DeviceIoControl.OutputBufferLength = sizeof(*out);
            s->FileObject = file;
        });
    }
    Companion companion;
};

TEST_F(CompanionTest, ClientEntryOnlyForACacheFormatPipelineFromKernelMode) {
    client_attach_info info;
    std::memset(&info, 0xCD, sizeof(info));
    ULONG_PTR n = 99;
    EXPECT_EQ(client_entry(KernelMode, &info, &n), STATUS_NOT_FOUND);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.bdev), 0xCDCDCDCDCDCDCDCDull);  // nothing given away

    knrv_atomic_store_relaxed(&log->desc.cache_format, 1);
    EXPECT_EQ(client_entry(UserMode, &info, &n), STATUS_ACCESS_DENIED);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.bdev), 0xCDCDCDCDCDCDCDCDull);
    ASSERT_EQ(client_entry(KernelMode, &info, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, sizeof(info));
    EXPECT_EQ(info.bdev, bdev);
    EXPECT_EQ(info.disk, disk_wdm);
    EXPECT_EQ(info.client_ioctl, &client_ioctl);

    WDFDEVICE child = pipe->disk;
    pipe->disk = nullptr;
    EXPECT_EQ(client_entry(KernelMode, &info, &n), STATUS_INVALID_DEVICE_STATE);
    pipe->disk = child;
    pipe->bdev = nullptr;
    EXPECT_EQ(client_entry(KernelMode, &info, &n), STATUS_DEVICE_BUSY);
    pipe->bdev = bdev;
    knrv_atomic_store_relaxed(&log->desc.cache_format, 0);
}

TEST_F(CompanionTest, OneCompanionAtATimeWithTheDriversTable) {
    client_version v{};
    ASSERT_EQ(client_ioctl(nullptr, NRV_CLIENT_GET_VERSION, &v), 0);
    EXPECT_EQ(v.version, 10u);
    EXPECT_EQ(v.reserved, nullptr);
    EXPECT_EQ(client_ioctl(nullptr, 0x40086853u, &v), -KNRV_ENOTTY);
    EXPECT_FALSE(nrv_companion_registered());

    client_api api;
    ASSERT_EQ(register_with(departure, &api), 0);
    EXPECT_TRUE(nrv_companion_registered());
    EXPECT_EQ(api.slots[12], reinterpret_cast<void*>(&client_log_stats));
    EXPECT_EQ(api.slots[14], reinterpret_cast<void*>(&client_open_count));
    // The parameter store's readiness is a bool: no store here, so not ready.
    EXPECT_FALSE(reinterpret_cast<bool (*)(const nrv_bdev*)>(api.slots[15])(bdev));
    EXPECT_EQ(api.slots[27], reinterpret_cast<void*>(&nrv_bio_alloc));
    EXPECT_EQ(api.slots[29], reinterpret_cast<void*>(&nrv_bio_free));
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(api.slots[31])(), 0);
    // A service this build lacks answers as it does without its manager.
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(api.slots[30])(), -KNRV_ENXIO);
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(api.slots[8])(), -KNRV_EINVAL);   // no destager
    EXPECT_EQ(reinterpret_cast<int (*)(void)>(api.slots[9])(), -KNRV_EINVAL);
    EXPECT_EQ(reinterpret_cast<uint64_t (*)(void)>(api.slots[13])(), 0u);       // no digest: nothing dirty
    for (uint32_t i = 8; i < NRV_CLIENT_API_SLOTS; ++i) EXPECT_NE(api.slots[i], nullptr) << i;

    // A second companion is refused and the first keeps its place.
    client_api second;
    EXPECT_EQ(register_with(other_departure, &second), -KNRV_EBUSY);
    EXPECT_EQ(second.slots[12], nullptr);
    nrv_companion_device_departure(bdev);
    EXPECT_EQ(companion.departures, 1);
    EXPECT_EQ(companion.seen, bdev);

    ASSERT_EQ(client_ioctl(nullptr, NRV_CLIENT_UNREGISTER, nullptr), 0);
    EXPECT_FALSE(nrv_companion_registered());
    nrv_companion_device_departure(bdev);
    EXPECT_EQ(companion.departures, 1);
    // Then another may come.
    ASSERT_EQ(register_with(other_departure, &second), 0);
    nrv_companion_device_departure(bdev);
    EXPECT_EQ(companion.departures, 101);
}

TEST_F(CompanionTest, UnregisterWaitsForACallInFlight) {
    client_api api;
    ASSERT_EQ(register_with(departure, &api), 0);
    companion.release = false;
    std::thread call = kernel_thread([&] { nrv_companion_device_departure(bdev); });
    ASSERT_TRUE(eventually([&] { return companion.inside.load(); }));
    std::atomic<bool> unregistered{false};
    std::thread leave = kernel_thread([&] {
        client_ioctl(nullptr, NRV_CLIENT_UNREGISTER, nullptr);
        unregistered = true;
    });
    // The table is cleared at once, so no new call gets in; however long the clock runs, the
    // unregister stays until the call has returned.
    ASSERT_TRUE(eventually([] { return !nrv_companion_registered(); }));
    for (int i = 0; i < 50; ++i) {
        nrvplat::clock_advance(10000);
        std::this_thread::yield();
    }
    EXPECT_FALSE(unregistered.load());
    companion.release = true;
    call.join();
    while (!unregistered) {
        nrvplat::clock_advance(10000);
        std::this_thread::yield();
    }
    leave.join();
    EXPECT_EQ(companion.departures, 1);
}

void departure_that_unregisters(nrv_bdev* bdev) {
    g_companion->seen = bdev;
    client_ioctl(nullptr, NRV_CLIENT_UNREGISTER, nullptr);
    g_companion->departures++;
}

// A companion that leaves from inside its own departure call is not kept waiting for that call; a null
// argument is refused; a close without its open leaves the count at what the opens hold.
TEST_F(CompanionTest, UnregisterFromTheDepartureNullArgumentsAndAnUnpairedClose) {
    EXPECT_EQ(client_ioctl(nullptr, NRV_CLIENT_GET_VERSION, nullptr), -KNRV_EINVAL);
    EXPECT_EQ(client_ioctl(nullptr, NRV_CLIENT_REGISTER, nullptr), -KNRV_EINVAL);
    EXPECT_FALSE(nrv_companion_registered());

    client_api api;
    ASSERT_EQ(register_with(departure_that_unregisters, &api), 0);
    std::atomic<bool> returned{false};
    std::thread call = kernel_thread([&] {
        nrv_companion_device_departure(bdev);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    call.join();
    EXPECT_EQ(companion.departures, 1);
    EXPECT_FALSE(nrv_companion_registered());

    auto open_count = reinterpret_cast<void (*)(nrv_bdev*, int)>(api.slots[14]);
    const int32_t held = bdev->open_count;
    bdev->open_count = 0;
    open_count(bdev, 1);
    open_count(bdev, 1);
    open_count(bdev, 0);
    open_count(bdev, 0);
    open_count(bdev, 0);
    EXPECT_EQ(bdev->open_count, 0);
    open_count(bdev, 1);
    EXPECT_EQ(bdev->open_count, 1);
    bdev->open_count = held;
}

TEST_F(CompanionTest, StatisticsOfTheLog) {
    ASSERT_EQ(write(0, 10), 0);
    std::vector<uint8_t> r(NRV_CLIENT_STATS_BYTES, 0xCD);
    client_log_stats(bdev, r.data());
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    };
    auto u64 = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, r.data() + at, 8);
        return v;
    };
    EXPECT_EQ(u64(NRV_CLIENT_STATS_VALID), 10u);
    EXPECT_EQ(u64(NRV_CLIENT_STATS_TOTAL), (uint64_t)log->eb_count * log->packets_per_eb);
    EXPECT_EQ(u32(NRV_CLIENT_STATS_EB_COUNT), log->eb_count);
    EXPECT_EQ(u32(NRV_CLIENT_STATS_PACKET_DATA), kSector);
    EXPECT_EQ(u32(NRV_CLIENT_STATS_ERASED), log->erased_ebs);
    EXPECT_EQ(u32(NRV_CLIENT_STATS_ERASED_PCT), log->erased_ebs * 100 / log->eb_count);
    EXPECT_EQ((int64_t)u64(NRV_CLIENT_STATS_APPEND_SEQUENCE), (int64_t)log->leb_table[log->append_eb].sequence);
    EXPECT_EQ(u64(NRV_CLIENT_STATS_ZERO), 0u);
    EXPECT_EQ(r[0], 0xCD);  // fields not listed are left
    EXPECT_EQ(r[16], 0xCD);

    // Without an append EB the sequence reads -1.
    const uint16_t append = log->append_eb;
    log->append_eb = NRV_EB_NONE;
    client_log_stats(bdev, r.data());
    EXPECT_EQ((int64_t)u64(NRV_CLIENT_STATS_APPEND_SEQUENCE), -1);
    log->append_eb = append;

    // The groomer's ditch thresholds, when the log has one.
    std::unique_ptr<nrv_gc> gc(new nrv_gc{});
    const uint32_t ditch[4] = {11, 22, 33, 44};
    std::memcpy(gc->groom_ditch_threshold, ditch, sizeof(ditch));
    log->gc = gc.get();
    client_log_stats(bdev, r.data());
    log->gc = nullptr;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(u32(NRV_CLIENT_STATS_GROOM_THRESHOLDS + 4 * i), ditch[i]) << i;
}

TEST_F(CompanionTest, InternalDiscardCompletesItsRequestLater) {
    ASSERT_EQ(write(0, 6), 0);
    FILE_OBJECT* file = open(WdfDeviceWdmGetDeviceObject(card_device));
    std::vector<uint8_t> record(104, 0);
    const uint64_t range[2] = {2, 3};
    std::memcpy(record.data(), range, sizeof(range));
    // IN_DIRECT takes its input buffered; the kernel path of the I/O stand-in offers buffered and neither
    // methods, so the request is built here as the companion builds it.
    DEVICE_OBJECT* card = WdfDeviceWdmGetDeviceObject(card_device);
    auto send = [&](ULONG length) {
        return call(card, KernelMode, nullptr, [&](IRP* irp, IO_STACK_LOCATION* s) {
            irp->AssociatedIrp.SystemBuffer = record.data();
            s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            s->Parameters.DeviceIoControl.IoControlCode = NRV_INTERNAL_IOCTL_DISCARD;
            s->Parameters.DeviceIoControl.InputBufferLength = length;
            s->FileObject = file;
        });
    };
    EXPECT_EQ(send(104), STATUS_SUCCESS);
    for (uint64_t lba : {2, 3, 4}) model.erase(lba);
    check_model(0, 6);
    EXPECT_NE(send(64), STATUS_SUCCESS);  // shorter than the record
    const uint64_t past[2] = {kCapacity - 1, 2};
    std::memcpy(record.data(), past, sizeof(past));
    EXPECT_EQ(send(104), knrv_errno_to_ntstatus(-KNRV_EINVAL, nullptr, false));
    check_model(0, 6);
}

}  // namespace
