// The disk class stand-in against a small fake disk device: binding and what it sends, the DR0 device and
// its link, transfers split by the adapter's limit, the command-block forms, error mapping, NBD through
// the class, removal and power-down.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "kernel_fixture.h"
#include "nbd_wire.h"
#include "nrvplat/objects.h"
#include "nrvstorage/storage.h"
#include "nt/scsi.h"

namespace {

// Reads n bytes, most significant first, as SCSI fields are stored: 00 00 20 00 with n = 4 gives
// 0x2000. n may be 8 at most, or the first bytes are shifted out.
uint64_t be(const uint8_t* p, int n) {
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x = x << 8 | p[i];
    return x;
}
// The reverse of be(): it fills the field from its last byte backwards, so put_be(p, 512, 4)
// stores 00 00 02 00. Bits above the n low bytes are dropped.
void put_be(uint8_t* p, uint64_t x, int n) {
    for (int i = n - 1; i >= 0; --i, x >>= 8) p[i] = (uint8_t)x;
}

// A disk device as the class stand-in meets it: property queries, request blocks against memory, trims.
// Every request is recorded; answers complete at once on the sending thread.
struct FakeDisk {
    struct Seen {
        UCHAR major = 0;
        ULONG code = 0;     // device controls
        // Starts at ~0u because 0 is itself a property (StorageDeviceProperty), so a control that
        // queries no property stays distinct in the log.
        ULONG property = ~0u;
        UCHAR function = 0;  // request blocks
        std::vector<uint8_t> cdb;
        ULONG length = 0;
        bool buffer_at_mdl_start = false;
        KIRQL irql = 0;
    };
    uint32_t sector = 512;
    uint64_t sectors = 8192;
    uint32_t max_transfer = 0x20000, max_pages = 256;
    uint8_t fail_srb_status = 0;  // answered to every read/write when set
    bool short_reads = false;     // reads answer one sector less than asked
    bool late = false;            // reads and writes complete later, from another thread at DISPATCH
    // Set by a completer thread around its own second call of scsi(), so that call does the
    // transfer instead of deferring again. Being per thread, it does not affect requests other
    // threads send meanwhile.
    thread_local static bool in_late;
    std::vector<std::thread> completers;
    // Sector contents by block address, filled only where something was transferred. A disk of
    // 2^33 sectors therefore costs no more memory than the few it touches, and a sector never
    // written reads as zeros.
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    std::mutex mu;
    std::vector<Seen> seen;
    DRIVER_OBJECT* driver = nullptr;
    DEVICE_OBJECT* device = nullptr;

    // The driver's dispatch routines are static and get only a device and an IRP; they find the
    // fake through this pointer. So one fake can be live at a time, between create() and
    // destroy().
    static FakeDisk* self;

    void create() {
        self = this;
        driver = nrvplat::create_driver_object(u"fakedisk");
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = control;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = scsi;
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device));
    }
    // The completers are joined first, since they still use the device and the log; then the
    // device goes, then its driver. The pointers are cleared, so TearDown can call this again
    // after a test has done so itself. The log and the sector contents are kept.
    void destroy() {
        for (auto& t : completers) t.join();
        completers.clear();
        if (device) IoDeleteDevice(device);
        if (driver) nrvplat::delete_driver_object(driver);
        device = nullptr;
        driver = nullptr;
        self = nullptr;
    }
    // Hands out a copy made under the lock, so a test can walk it while requests are still
    // arriving.
    std::vector<Seen> log() {
        std::lock_guard lk(mu);
        return seen;
    }
    std::vector<Seen> srbs() {
        std::vector<Seen> out;
        for (auto& s : log())
            if (s.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) out.push_back(s);
        return out;
    }

    // The IRP belongs to its sender again once IoCompleteRequest is called and may already be
    // freed when that returns. The status to return is therefore taken from st, not read back from
    // the IRP.
    static NTSTATUS done(IRP* irp, NTSTATUS st, ULONG_PTR info) {
        irp->IoStatus.Status = st;
        irp->IoStatus.Information = info;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return st;
    }
    static NTSTATUS control(DEVICE_OBJECT*, IRP* irp) {
        FakeDisk& f = *self;
        IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
        Seen e;
        e.major = s->MajorFunction;
        e.code = s->Parameters.DeviceIoControl.IoControlCode;
        auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
        if (e.code == IOCTL_STORAGE_QUERY_PROPERTY) {
            // The query and its answer share the system buffer, so the property number has to be
            // copied out before the memset below wipes it.
            std::memcpy(&e.property, buf, 4);
            {
                std::lock_guard lk(f.mu);
                f.seen.push_back(e);
            }
            std::memset(buf, 0, out);
            if (e.property == StorageAdapterProperty) {
                STORAGE_ADAPTER_DESCRIPTOR a{};
                a.Version = a.Size = 32;
                a.MaximumTransferLength = f.max_transfer;
                a.MaximumPhysicalPages = f.max_pages;
                a.AlignmentMask = 7;
                std::memcpy(buf, &a, sizeof a);
                return done(irp, STATUS_SUCCESS, 32);
            }
            if (e.property == StorageDeviceProperty) {
                STORAGE_DEVICE_DESCRIPTOR d{};
                d.Version = 40;
                d.Size = 236;
                // Each string gets a 32-byte slot after the 40-byte header: 40, 72, 104. The
                // buffer was zeroed, so the slots are padded with zeros; the trailing blanks are
                // part of the strings, and the binding test expects them back untrimmed.
                d.VendorIdOffset = 40;
                d.ProductIdOffset = 72;
                d.ProductRevisionOffset = 104;
                std::memcpy(buf, &d, sizeof d);
                std::strcpy(reinterpret_cast<char*>(buf + 40), "Norvan ");
                std::strcpy(reinterpret_cast<char*>(buf + 72), "Tessela 4GB ");
                std::strcpy(reinterpret_cast<char*>(buf + 104), "SN123 ");
                return done(irp, STATUS_SUCCESS, 236);
            }
            // Other properties succeed with eight zero bytes, a descriptor header whose version
            // and size are both zero.
            return done(irp, STATUS_SUCCESS, 8);
        }
        if (e.code == IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES) {
            DEVICE_DATA_SET_RANGE r;
            std::memcpy(&r, buf + DEVICE_DSM_ONE_RANGE_OFFSET, sizeof r);
            // The log entry has no field for a control's input, so the raw bytes go into cdb,
            // where the NBD test decodes the trim header again.
            e.cdb.assign(buf, buf + DEVICE_DSM_ONE_RANGE_BYTES);
            e.length = s->Parameters.DeviceIoControl.InputBufferLength;
            std::lock_guard lk(f.mu);
            f.seen.push_back(e);
            // Turns the byte range into sectors: offset 16384 and length 4096 drop sectors 32 to
            // 39. An erased sector reads as zeros afterwards, because the next read creates it
            // afresh.
            for (uint64_t b = r.StartingOffset / f.sector; b < (r.StartingOffset + r.LengthInBytes) / f.sector; ++b)
                f.blocks.erase(b);
            return done(irp, STATUS_SUCCESS, 0);
        }
        {
            std::lock_guard lk(f.mu);
            f.seen.push_back(e);
        }
        // An output buffer under 24 bytes falls through to the refusal below. Of the geometry only
        // the sector size is filled in; the rest stays zero.
        if (e.code == IOCTL_DISK_GET_DRIVE_GEOMETRY && out >= 24) {
            DISK_GEOMETRY g{};
            g.BytesPerSector = f.sector;
            std::memcpy(buf, &g, sizeof g);
            return done(irp, STATUS_SUCCESS, 24);
        }
        return done(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    static NTSTATUS scsi(DEVICE_OBJECT* dev, IRP* irp) {
        FakeDisk& f = *self;
        IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
        auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(s->Parameters.Scsi.Srb);
        Seen e;
        e.major = s->MajorFunction;
        e.function = srb->Function;
        e.cdb.assign(srb->Cdb, srb->Cdb + srb->CdbLength);
        e.length = srb->DataTransferLength;
        e.irql = KeGetCurrentIrql();
        e.buffer_at_mdl_start = irp->MdlAddress && srb->DataBuffer == MmGetMdlVirtualAddress(irp->MdlAddress);
        {
            std::lock_guard lk(f.mu);
            f.seen.push_back(e);
        }
        // SrbStatus must be stored before the IRP completes, since the sender looks at the block
        // from then on. Each failure gives the same NTSTATUS, so only SrbStatus tells one kind
        // from another.
        auto finish = [&](UCHAR st, ULONG_PTR info) {
            srb->SrbStatus = st;
            return done(irp, st == SRB_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR_FAKE, info);
        };
        // A claim is answered by returning the device object to use in DataBuffer.
        if (srb->Function == SRB_FUNCTION_CLAIM_DEVICE) {
            srb->DataBuffer = dev;
            return finish(SRB_STATUS_SUCCESS, 0);
        }
        // Flush, shutdown and release functions carry no command to run here; being logged above
        // is all the tests need of them.
        if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) return finish(SRB_STATUS_SUCCESS, 0);
        auto* data = static_cast<uint8_t*>(srb->DataBuffer);
        // Both capacity commands report the last block's address, not the count: 8192 sectors are
        // answered as 8191.
        const uint64_t last = f.sectors - 1;
        switch (srb->Cdb[0]) {
        case SCSIOP_READ_CAPACITY:
            // The 4-byte field saturates. With 2^33 + 8 sectors it holds 0xFFFFFFFF, the SCSI sign
            // that the disk is too large for this command and the 16-byte one must be asked.
            put_be(data, last > 0xFFFFFFFFu ? 0xFFFFFFFFu : last, 4);
            put_be(data + 4, f.sector, 4);
            return finish(SRB_STATUS_SUCCESS, 8);
        case SCSIOP_SERVICE_ACTION_IN16:
            put_be(data, last, 8);
            put_be(data + 8, f.sector, 4);
            return finish(SRB_STATUS_SUCCESS, 12);
        // Just the 4-byte mode header, without block descriptors or pages. The zero in its third
        // byte leaves the write-protect bit clear.
        case SCSIOP_MODE_SENSE:
            std::memset(data, 0, 4);
            data[0] = 4;
            return finish(SRB_STATUS_SUCCESS, 4);
        case SCSIOP_READ:
        case SCSIOP_WRITE:
        case SCSIOP_READ16:
        case SCSIOP_WRITE16: {
            // Tested before the deferral, so a set failure status is answered at once even when
            // late is on.
            if (f.fail_srb_status) return finish(f.fail_srb_status, 0);
            if (f.late && !f.in_late) {
                // Marked pending before the thread exists, because that thread may complete the
                // IRP at any moment from then on. A dispatch routine that marks an IRP pending has
                // to return STATUS_PENDING, as it does below.
                IoMarkIrpPending(irp);
                f.completers.emplace_back([&f, dev, irp] {
                    nrvplat::attach_thread("fake disk completion");
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    f.in_late = true;
                    scsi(dev, irp);
                    f.in_late = false;
                    KeLowerIrql(old);
                    nrvplat::detach_thread();
                });
                return STATUS_PENDING;
            }
            const bool sixteen = srb->CdbLength == 16;
            // The block address starts at byte 2 in both forms, 8 bytes long in a 16-byte command
            // and 4 in a 10-byte one.
            const uint64_t lba = sixteen ? be(srb->Cdb + 2, 8) : be(srb->Cdb + 2, 4);
            const bool write = srb->Cdb[0] == SCSIOP_WRITE || srb->Cdb[0] == SCSIOP_WRITE16;
            std::lock_guard lk(f.mu);
            for (uint32_t i = 0; i < srb->DataTransferLength / f.sector; ++i) {
                auto& b = f.blocks[lba + i];
                // A sector seen for the first time comes out as zeros; for a known one the size is
                // already right and its contents stay.
                b.resize(f.sector);
                if (write) std::memcpy(b.data(), data + i * f.sector, f.sector);
                else std::memcpy(data + i * f.sector, b.data(), f.sector);
            }
            // A short read still copies all the data and reports success; only the count is a
            // sector less, 3584 for 4096. The class can notice it from Information alone.
            const ULONG_PTR got = !write && f.short_reads ? srb->DataTransferLength - f.sector : srb->DataTransferLength;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return done(irp, STATUS_SUCCESS, got);
        }
        default:
            return finish(SRB_STATUS_SUCCESS, 0);
        }
    }
    static constexpr NTSTATUS STATUS_IO_DEVICE_ERROR_FAKE = NTS(0xC0000185);
};
FakeDisk* FakeDisk::self = nullptr;
thread_local bool FakeDisk::in_late = false;

class DiskClassTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ::mkdir((root() + "/dev").c_str(), 0700);
    }
    // The class is stopped while the fake device still exists, then the device and its driver go,
    // and the kernel they live in comes down last.
    void TearDown() override {
        nrvstorage::storage_stop();
        fake.destroy();
        KernelTest::TearDown();
    }
    // Binds the fake disk on a kernel thread (the test thread is one too).
    nrvstorage::DiskInfo bind(nrvstorage::StorageOptions o = {}) {
        // Without a directory of its own, a test's NBD socket goes under its root, in the dev
        // directory SetUp made.
        if (o.dev_dir.empty()) o.dev_dir = root() + "/dev";
        nrvstorage::storage_start(o);
        fake.create();
        nrvstorage::DiskInfo info;
        EXPECT_EQ(STATUS_SUCCESS, nrvstorage::bind_disk(fake.device, &info));
        return info;
    }
    // A read or write through the disk's block target, waited for.
    int io(unsigned number, nrvstorage::BlockRequest::Op op, uint64_t offset, std::vector<uint8_t>* data,
           bool fua = false) {
        nrvstorage::BlockTarget* t = nrvstorage::disk_target(number);
        // Errors from the target are positive errno values, so -1 can only mean there is no such
        // disk.
        if (!t) return -1;
        // aligned_alloc wants a multiple of the alignment. The length is rounded up to whole pages
        // and one page added: 512 gives 8192, and 0 still gives 4096, never an empty allocation.
        uint8_t* buf = static_cast<uint8_t*>(std::aligned_alloc(4096, (data->size() + 4095) / 4096 * 4096 + 4096));
        if (!data->empty()) std::memcpy(buf, data->data(), data->size());
        nrvstorage::BlockRequest r;
        r.op = op;
        r.offset = offset;
        r.length = (uint32_t)data->size();
        r.fua = fua;
        r.data = buf;
        std::mutex m;
        std::condition_variable cv;
        int result = -1;
        bool finished = false;
        // The callback refers to locals of this function, so io() may not return before it has
        // run. It can run inside submit() or on another thread.
        t->submit(r, [&](int e) {
            std::lock_guard lk(m);
            result = e;
            finished = true;
            // Notified with the lock held: the waiter cannot return and destroy the condition
            // variable while notify_all is still using it.
            cv.notify_all();
        });
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return finished; });
        if (!data->empty()) std::memcpy(data->data(), buf, data->size());
        std::free(buf);
        return result;
    }
    FakeDisk fake;
};

TEST_F(DiskClassTest, BindingQueriesClaimsStartsAndNamesTheDisk) {
    auto info = bind();
    EXPECT_EQ(1u, info.number);
    EXPECT_EQ(512u, info.sector_size);
    EXPECT_EQ(8192u, info.sectors);
    EXPECT_EQ(0x20000u, info.max_transfer);
    EXPECT_EQ("Norvan ", info.vendor);
    EXPECT_EQ("Tessela 4GB ", info.product);
    EXPECT_EQ("SN123 ", info.revision);
    std::vector<ULONG> properties;
    std::vector<int> ops;
    for (auto& s : fake.log()) {
        if (s.major == IRP_MJ_DEVICE_CONTROL) properties.push_back(s.property);
        if (s.major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            // A claim has no command block, so -1 stands for it in the list of opcodes.
            ops.push_back(s.function == SRB_FUNCTION_CLAIM_DEVICE ? -1 : s.cdb[0]);
            EXPECT_EQ(PASSIVE_LEVEL, s.irql);
        }
    }
    EXPECT_EQ((std::vector<ULONG>{1, 0, 6, 7, 8}), properties);
    // The claim comes first, then TEST UNIT READY, INQUIRY, READ CAPACITY(10) and MODE SENSE(6).
    EXPECT_EQ((std::vector<int>{-1, 0x00, 0x12, 0x25, 0x1A}), ops);
    auto dr0 = nrvplat::resolve(u"\\DosDevices\\PhysicalDrive1");
    ASSERT_EQ(STATUS_SUCCESS, dr0.status);
    EXPECT_EQ(u"\\Device\\Harddisk1\\DR0", nrvplat::device_name(dr0.device));
    // The lookup returned the device with a reference, which has to be given back or the device
    // could not go away cleanly.
    ObDereferenceObject(dr0.device);
    struct stat st {};
    EXPECT_EQ(0, ::stat(info.nbd_path.c_str(), &st));
    EXPECT_EQ(root() + "/dev/physicaldrive1.nbd", info.nbd_path);
}

TEST_F(DiskClassTest, ALargeDiskIsSizedByReadCapacity16AndAddressedWith16ByteBlocks) {
    // The last block, 2^33 + 7, does not fit in 32 bits, which forces the second capacity command.
    fake.sectors = (1ull << 33) + 8;
    auto info = bind();
    EXPECT_EQ((1ull << 33) + 8, info.sectors);
    auto srbs = fake.srbs();
    ASSERT_GE(srbs.size(), 5u);
    // Entries 0 to 3 are the claim, TEST UNIT READY, INQUIRY and READ CAPACITY(10). The 16-byte
    // capacity command is 4 and MODE SENSE is 5, so the two writes below are entries 6 and 7.
    EXPECT_EQ(0x9E, srbs[4].cdb[0]);
    EXPECT_EQ(0x10, srbs[4].cdb[1]);
    EXPECT_EQ(12u, srbs[4].length);
    std::vector<uint8_t> data(4096, 0x5A);
    EXPECT_EQ(0, io(1, nrvstorage::BlockRequest::Op::write, (1ull << 33) * 512, &data));
    EXPECT_EQ(0, io(1, nrvstorage::BlockRequest::Op::write, 0, &data));
    auto rw = fake.srbs();
    ASSERT_EQ(8u, rw.size());
    EXPECT_EQ(16u, rw[6].cdb.size());
    EXPECT_EQ(0x8A, rw[6].cdb[0]);
    EXPECT_EQ(1ull << 33, be(rw[6].cdb.data() + 2, 8));
    // The form follows the address, not the size of the disk: a write at block 0 still goes out as
    // a 10-byte command.
    EXPECT_EQ(10u, rw[7].cdb.size());
    EXPECT_EQ(0x2A, rw[7].cdb[0]);
}

TEST_F(DiskClassTest, TransfersSplitByTheAdaptersLimitWithEachBufferAtItsMdl) {
    struct Case {
        uint32_t max_transfer, pages, length, fragment;
    };
    // The last is larger than one MDL can describe: it goes in pieces, each split by the limit.
    fake.sectors = 81920;
    // The fragment is the smaller of the transfer limit and the page limit less one page, as a
    // buffer starting inside a page touches one page more. With 17 pages that is 16 * 4096 =
    // 0x10000, well under 0x100000; with 256 pages the limit of 0x20000 decides.
    for (Case k : {Case{0x20000, 256, 1u << 20, 0x20000}, Case{0x100000, 17, 0x30000, 0x10000},
                   Case{0x20000, 256, 0x21000, 0x20000}, Case{0x200000, 1024, 20u << 20, 0x200000}}) {
        SCOPED_TRACE(k.length);
        fake.max_transfer = k.max_transfer;
        fake.max_pages = k.pages;
        auto info = bind();
        std::vector<uint8_t> data(k.length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 13 + 1);
        const auto before = fake.srbs().size();
        ASSERT_EQ(0, io(info.number, nrvstorage::BlockRequest::Op::write, 4096, &data));
        auto srbs = fake.srbs();
        // Rounded up, so a remainder gets a request of its own: 0x21000 bytes in pieces of 0x20000
        // make two, and 20 MiB in pieces of 2 MiB make ten.
        const size_t expected = (k.length + k.fragment - 1) / k.fragment;
        ASSERT_EQ(before + expected, srbs.size());
        // Byte offset 4096 is block 8. Each request must start where the one before ended, and its
        // block count in bytes 7 and 8 must match its length.
        uint64_t lba = 8;
        for (size_t i = before; i < srbs.size(); ++i) {
            EXPECT_TRUE(srbs[i].buffer_at_mdl_start);
            EXPECT_EQ(lba, be(srbs[i].cdb.data() + 2, 4));
            EXPECT_EQ(srbs[i].length / 512, be(srbs[i].cdb.data() + 7, 2));
            lba += srbs[i].length / 512;
        }
        std::vector<uint8_t> back(k.length);
        ASSERT_EQ(0, io(info.number, nrvstorage::BlockRequest::Op::read, 4096, &back));
        EXPECT_EQ(data, back);
        // The limits are read while binding, so each case stops the class and builds the device
        // anew.
        nrvstorage::storage_stop();
        fake.destroy();
        fake.seen.clear();
    }
}

TEST_F(DiskClassTest, FailuresMapToErrnoAndFuaFlushes) {
    bind();
    std::vector<uint8_t> data(4096, 1);
    // This status and the next reach the class with the same NTSTATUS, so EINVAL against EIO shows
    // that the mapping looks at SrbStatus.
    fake.fail_srb_status = SRB_STATUS_BAD_BLOCK_LENGTH;
    EXPECT_EQ(EINVAL, io(1, nrvstorage::BlockRequest::Op::write, 0, &data));
    fake.fail_srb_status = SRB_STATUS_INVALID_REQUEST;
    EXPECT_EQ(EIO, io(1, nrvstorage::BlockRequest::Op::write, 0, &data));
    fake.fail_srb_status = 0;
    fake.short_reads = true;
    EXPECT_EQ(EIO, io(1, nrvstorage::BlockRequest::Op::read, 0, &data));
    fake.short_reads = false;
    const auto before = fake.srbs().size();
    EXPECT_EQ(0, io(1, nrvstorage::BlockRequest::Op::write, 0, &data, true));
    auto srbs = fake.srbs();
    // Exactly two requests: the write itself, then SYNCHRONIZE CACHE (0x35) in its 10-byte form,
    // which makes the data durable before the caller hears of success.
    ASSERT_EQ(before + 2, srbs.size());
    EXPECT_EQ(0x2A, srbs[before].cdb[0]);
    EXPECT_EQ(0x35, srbs[before + 1].cdb[0]);
    EXPECT_EQ(10u, srbs[before + 1].cdb.size());
}

TEST_F(DiskClassTest, MisalignedBuffersReachTheDiskAsGiven) {
    nrvstorage::StorageOptions o;
    // The fake adapter reports an alignment mask of 7, so an offset of 4 breaks its 8-byte
    // alignment.
    o.buffer_offset = 4;
    bind(o);
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
    ASSERT_EQ(0, io(1, nrvstorage::BlockRequest::Op::write, 512, &data));
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(0, io(1, nrvstorage::BlockRequest::Op::read, 512, &back));
    EXPECT_EQ(data, back);
}

TEST_F(DiskClassTest, TheTestSwitchSendsDataBlocksAtDispatchAndTheRestAtPassive) {
    nrvstorage::StorageOptions o;
    o.srb_at_dispatch = true;
    bind(o);
    std::vector<uint8_t> data(4096, 7);
    // A write completed later at DISPATCH: its flush still goes at PASSIVE.
    fake.late = true;
    ASSERT_EQ(0, io(1, nrvstorage::BlockRequest::Op::write, 0, &data, true));
    auto srbs = fake.srbs();
    ASSERT_GE(srbs.size(), 2u);
    EXPECT_EQ(0x2A, srbs[srbs.size() - 2].cdb[0]);
    EXPECT_EQ(DISPATCH_LEVEL, srbs[srbs.size() - 2].irql);
    EXPECT_EQ(0x35, srbs.back().cdb[0]);
    EXPECT_EQ(PASSIVE_LEVEL, srbs.back().irql);
}

// Returns a connected socket the caller owns, or -1. The path and its ending zero must fit in
// sun_path, 108 bytes on Linux.
int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(DiskClassTest, NbdClientsReachTheDiskThroughTheClass) {
    auto info = bind();
    nbdwire::Client c(connect_unix(info.nbd_path));
    ASSERT_TRUE(c.go(true));
    EXPECT_EQ(8192u * 512, c.size);
    std::vector<uint8_t> data(8192, 0x33);
    // The write covers sectors 32 to 47 and the trim drops the first eight, so the read must
    // return 4096 zeros followed by 4096 bytes of 0x33.
    ASSERT_TRUE(c.request(1, 1, 16384, 8192, 0, data));
    EXPECT_EQ(0u, c.reply().error);
    ASSERT_TRUE(c.request(4, 2, 16384, 4096));  // trim
    EXPECT_EQ(0u, c.reply().error);
    ASSERT_TRUE(c.request(3, 3, 0, 0));  // flush
    EXPECT_EQ(0u, c.reply().error);
    ASSERT_TRUE(c.request(0, 4, 16384, 8192));
    auto r = c.reply();
    ASSERT_EQ(8192u, r.data.size());
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4096));
    EXPECT_EQ(std::vector<uint8_t>(4096, 0x33), std::vector<uint8_t>(r.data.begin() + 4096, r.data.end()));
    bool trimmed = false;
    for (auto& s : fake.log()) {
        // Request blocks leave code at 0, so only the trims get past this line.
        if (s.code != IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES) continue;
        trimmed = true;
        // The 28-byte header is padded to 32, where the range with its 8-byte fields starts; one
        // 16-byte range makes 48.
        EXPECT_EQ(48u, s.length);
        DEVICE_MANAGE_DATA_SET_ATTRIBUTES h;
        std::memcpy(&h, s.cdb.data(), sizeof h);
        EXPECT_EQ(28u, h.Size);
        EXPECT_EQ(1u, h.Action);
        EXPECT_EQ(0u, h.Flags);
        EXPECT_EQ(32u, h.DataSetRangesOffset);
        EXPECT_EQ(16u, h.DataSetRangesLength);
    }
    EXPECT_TRUE(trimmed);
}

TEST_F(DiskClassTest, RemovalReleasesAndFreesTheNumber) {
    auto info = bind();
    nbdwire::Client c(connect_unix(info.nbd_path));
    ASSERT_TRUE(c.go());
    // Unbound with a client still connected: its connection must be closed, and the link and the
    // socket file must be gone. The release has to be the last request block the device gets.
    nrvstorage::unbind_disk(fake.device);
    auto srbs = fake.srbs();
    EXPECT_EQ(SRB_FUNCTION_RELEASE_DEVICE, srbs.back().function);
    EXPECT_NE(STATUS_SUCCESS, nrvplat::resolve(u"\\DosDevices\\PhysicalDrive1").status);
    struct stat st {};
    EXPECT_NE(0, ::stat(info.nbd_path.c_str(), &st));
    EXPECT_TRUE(c.closed_by_server());
    nrvstorage::DiskInfo again;
    ASSERT_EQ(STATUS_SUCCESS, nrvstorage::bind_disk(fake.device, &again));
    EXPECT_EQ(1u, again.number);
}

TEST_F(DiskClassTest, PowerDownFlushesThenShutsDownAndRefusesNewRequests) {
    bind();
    nrvstorage::shutdown_disks();
    auto srbs = fake.srbs();
    ASSERT_GE(srbs.size(), 2u);
    // These are SRB functions rather than command blocks, and their order matters: cached data has
    // to be written out before the device is told to shut down.
    EXPECT_EQ(SRB_FUNCTION_FLUSH, srbs[srbs.size() - 2].function);
    EXPECT_EQ(SRB_FUNCTION_SHUTDOWN, srbs.back().function);
    std::vector<uint8_t> data(512);
    // ENXIO rather than -1 shows that the target can still be found after the power-down and is
    // itself refusing the request.
    EXPECT_EQ(ENXIO, io(1, nrvstorage::BlockRequest::Op::read, 0, &data));
}

TEST_F(DiskClassTest, DiskHandleControlsAndDataReachTheDisk) {
    bind();
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, nrvplat::io_create(u"\\DosDevices\\PhysicalDrive1", &file));
    DISK_GEOMETRY g{};
    ULONG_PTR info = 0;
    EXPECT_EQ(STATUS_SUCCESS, nrvplat::io_device_control(file, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &info));
    // 24 bytes and a 512-byte sector are what FakeDisk::control() answers, so the request went all
    // the way down to it.
    EXPECT_EQ(24u, info);
    EXPECT_EQ(512u, g.BytesPerSector);
    nrvplat::io_close(file);
}

// A read or write of the DR0 device as a disk handle's ReadFile or WriteFile reaches it.
NTSTATUS handle_io(UCHAR major, int64_t offset, std::vector<uint8_t>* data, ULONG_PTR* information) {
    auto dr0 = nrvplat::resolve(u"\\DosDevices\\PhysicalDrive1");
    if (!NT_SUCCESS(dr0.status)) return dr0.status;
    IRP* irp = IoAllocateIrp(dr0.device->StackSize, FALSE);
    irp->RequestorMode = KernelMode;
    irp->AssociatedIrp.SystemBuffer = data->data();
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    // The read and write parameters have the same layout in the stack location, so filling Read
    // serves for IRP_MJ_WRITE too.
    s->Parameters.Read.Length = (ULONG)data->size();
    s->Parameters.Read.ByteOffset.QuadPart = offset;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    NTSTATUS st = IoCallDriver(dr0.device, irp);
    // The event lives on this stack frame, so a pending request must be waited for before
    // returning. One already completed has its result in the IRP, and the final status is read
    // from there in both cases.
    if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = irp->IoStatus.Status;
    *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(dr0.device);
    return st;
}

TEST_F(DiskClassTest, DiskHandleReadsAndWritesTakeWholeSectorsOnly) {
    bind();
    std::vector<uint8_t> data(1024, 0x4D);
    ULONG_PTR info = 0;
    EXPECT_EQ(STATUS_SUCCESS, handle_io(IRP_MJ_WRITE, 2048, &data, &info));
    EXPECT_EQ(1024u, info);
    std::vector<uint8_t> back(1024);
    EXPECT_EQ(STATUS_SUCCESS, handle_io(IRP_MJ_READ, 2048, &back, &info));
    EXPECT_EQ(data, back);
    // Three ways to be refused: a length of 700 is no multiple of 512, nor is an offset of 100,
    // and 8192 * 512 is the first byte past the end.
    std::vector<uint8_t> odd(700);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, handle_io(IRP_MJ_READ, 0, &odd, &info));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, handle_io(IRP_MJ_WRITE, 100, &data, &info));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, handle_io(IRP_MJ_READ, 8192 * 512, &data, &info));
    nrvstorage::shutdown_disks();
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, handle_io(IRP_MJ_READ, 0, &data, &info));
}

}  // namespace
