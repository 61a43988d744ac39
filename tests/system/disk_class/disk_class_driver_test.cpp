// The disk class stand-in bound to the driver's disk child over a running block device: what binding
// learns, reads and writes split into request blocks, trims, flushes, FUA, the driver's refusal of a
// range past the end, disk-handle controls, and removal.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "disk_rig.h"
#include "nrvstorage/storage.h"

namespace {

class DiskClassOverTheDriver : public DiskRigTest {
protected:
    void SetUp() override {
        DiskRigTest::SetUp();
        if (HasFatalFailure()) return;
        nrvstorage::storage_start({});
    }
    void TearDown() override {
        nrvstorage::storage_stop();
        DiskRigTest::TearDown();
    }
    // One request through the bound disk's block target, waited for; its errno.
    static int io(nrvstorage::BlockRequest::Op op, uint64_t offset, std::vector<uint8_t>* data, bool fua = false) {
        nrvstorage::BlockTarget* t = nrvstorage::disk_target(1);
        if (!t) return -1;
        const size_t room = (data->size() + 4095) / 4096 * 4096 + 4096;
        auto* buf = static_cast<uint8_t*>(std::aligned_alloc(4096, room));
        if (!data->empty()) std::memcpy(buf, data->data(), data->size());
        nrvstorage::BlockRequest r;
        r.op = op;
        r.offset = offset;
        r.length = (uint32_t)data->size();
        r.fua = fua;
        r.data = buf;
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        int result = -1;
        t->submit(r, [&](int e) {
            std::lock_guard lk(m);
            result = e;
            finished = true;
            cv.notify_all();
        });
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return finished; });
        if (!data->empty()) std::memcpy(data->data(), buf, data->size());
        std::free(buf);
        return result;
    }
    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 13 + (i >> 9));
        return v;
    }
};

TEST_F(DiskClassOverTheDriver, BindingLearnsTheDisksIdentityAndSize) {
    nrvstorage::DiskInfo info;
    ASSERT_EQ(STATUS_SUCCESS, nrvstorage::bind_disk(disk_wdm, &info));
    EXPECT_EQ(1u, info.number);
    EXPECT_EQ(kSector, info.sector_size);
    EXPECT_EQ(kCapacity, info.sectors);
    EXPECT_EQ(0x20000u, info.max_transfer);
    EXPECT_EQ(7u, info.alignment_mask);
    EXPECT_EQ("Norvan ", info.vendor);
    EXPECT_EQ("Tessela 1200GB ", info.product);
    EXPECT_EQ(std::string(kSerial) + " ", info.revision);
    auto dr0 = nrvplat::resolve(u"\\DosDevices\\PhysicalDrive1");
    ASSERT_EQ(STATUS_SUCCESS, dr0.status);
    ObDereferenceObject(dr0.device);
}

TEST_F(DiskClassOverTheDriver, ReadsWritesTrimsAndFlushesReachTheStore) {
    ASSERT_EQ(STATUS_SUCCESS, nrvstorage::bind_disk(disk_wdm, nullptr));
    using Op = nrvstorage::BlockRequest::Op;
    // One request block, then one split into three by the adapter's 128 KiB (in whole sectors).
    const uint64_t at = 8 * kSector;
    for (size_t sectors : {size_t(16), size_t(300)}) {
        SCOPED_TRACE(sectors);
        auto data = pattern(sectors * kSector, (uint8_t)sectors);
        ASSERT_EQ(0, io(Op::write, at, &data));
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(0, io(Op::read, at, &back));
        EXPECT_EQ(data, back);
    }
    auto fua = pattern(4 * kSector, 77);
    EXPECT_EQ(0, io(Op::write, 1000 * kSector, &fua, true));
    std::vector<uint8_t> none;
    EXPECT_EQ(0, io(Op::flush, 0, &none));
    // A trim carries its length in the request, not in data.
    {
        nrvstorage::BlockTarget* t = nrvstorage::disk_target(1);
        std::mutex m;
        std::condition_variable cv;
        int result = -1;
        bool finished = false;
        nrvstorage::BlockRequest trim;
        trim.op = Op::trim;
        trim.offset = at;
        trim.length = 16 * kSector;
        t->submit(trim, [&](int e) {
            std::lock_guard lk(m);
            result = e;
            finished = true;
            cv.notify_all();
        });
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return finished; });
        EXPECT_EQ(0, result);
    }
    // What a trimmed range reads is the store's affair; past it the data stays.
    const std::vector<uint8_t> written = pattern(300 * kSector, (uint8_t)300);
    std::vector<uint8_t> after(kSector);
    ASSERT_EQ(0, io(Op::read, at + 16 * kSector, &after));
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 16 * kSector, written.begin() + 17 * kSector), after);
    // A range that ends one sector past the disk: the driver's bad-length answer is EINVAL.
    std::vector<uint8_t> tail(2 * kSector);
    EXPECT_EQ(EINVAL, io(Op::write, (kCapacity - 1) * kSector, &tail));
}

TEST_F(DiskClassOverTheDriver, DiskHandleControlsAreForwardedAndRemovalReleases) {
    ASSERT_EQ(STATUS_SUCCESS, nrvstorage::bind_disk(disk_wdm, nullptr));
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, nrvplat::io_create(u"\\DosDevices\\PhysicalDrive1", &file));
    DISK_GEOMETRY g{};
    ULONG_PTR info = 0;
    EXPECT_EQ(STATUS_SUCCESS,
              nrvplat::io_device_control(file, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &info));
    EXPECT_EQ(24u, info);
    EXPECT_EQ(kSector, g.BytesPerSector);
    EXPECT_EQ(MEDIA_TYPE_FIXED, g.MediaType);
    nrvplat::io_close(file);
    nrvstorage::unbind_disk(disk_wdm);
    EXPECT_TRUE(nrvstorage::disks().empty());
    EXPECT_NE(STATUS_SUCCESS, nrvplat::resolve(u"\\DosDevices\\PhysicalDrive1").status);
}

}  // namespace
