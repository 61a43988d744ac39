// The object namespace (devices, links, resolution), device object lists and references, request
// packets through create, device control and close, and work items.
#include <atomic>
#include <thread>

#include "kernel_fixture.h"
#include "nrvplat/objects.h"
#include "nt/ntddk.h"

namespace {

// Checks how names resolve through links to devices, how references keep devices alive, and how
// request packets and work items travel. The fixture owns one driver object; the tests add devices
// to it, and most names reach the kernel calls as UNICODE_STRING views of the caller's characters,
// which must outlive the call. Recorder acts as a driver's dispatch routine and keeps what it saw
// in static members for the test to compare.
UNICODE_STRING us(const char16_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

class ObjectsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The driver object needs a running kernel, so the base fixture is set up first; TearDown
        // goes in the reverse order.
        driver = nrvplat::create_driver_object(u"nrvdrive");
    }
    // Each deletion takes the head off the driver's device list, so the loop reads the head again
    // until it is null. Devices must go before the driver object, whose deletion with devices left
    // is reported as a fault.
    void TearDown() override {
        while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
        nrvplat::delete_driver_object(driver);
        KernelTest::TearDown();
    }
    // Without a name, a null pointer is passed instead of an empty string, and the device gets a
    // generated name. The 16 is the size of the device extension in bytes.
    DEVICE_OBJECT* make_device(const char16_t* name = nullptr) {
        DEVICE_OBJECT* d = nullptr;
        UNICODE_STRING n = name ? us(name) : UNICODE_STRING{};
        EXPECT_EQ(IoCreateDevice(driver, 16, name ? &n : nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &d),
                  STATUS_SUCCESS);
        return d;
    }
    NTSTATUS link(const char16_t* name, const char16_t* target) {
        UNICODE_STRING a = us(name), b = us(target);
        return IoCreateSymbolicLink(&a, &b);
    }
    DRIVER_OBJECT* driver = nullptr;
};

TEST_F(ObjectsTest, LinksResolveThroughTheirTargetsLeavingTheFileName) {
    DEVICE_OBJECT* card = make_device();
    DEVICE_OBJECT* disk = make_device(u"\\Device\\zblk0");
    // The card is the first device made in this test, and the links below rely on its generated
    // number being 1.
    EXPECT_EQ(nrvplat::device_name(card), u"\\Device\\00000001");  // unnamed: eight hex digits
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\00000001"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\DosDevices\\vrc1", u"\\DosDevices\\vrc0\\1"), STATUS_SUCCESS);  // a link plus a suffix
    ASSERT_EQ(link(u"\\??\\zblk0", u"\\Device\\zblk0"), STATUS_SUCCESS);

    struct Case {
        const char16_t* name;
        NTSTATUS status;
        DEVICE_OBJECT* device;
        const char16_t* file;
    } cases[] = {
        {u"\\DosDevices\\vrc0", STATUS_SUCCESS, card, u""},
        {u"\\??\\VRC1", STATUS_SUCCESS, card, u"\\1"},
        {u"\\GLOBAL??\\vrc1\\x", STATUS_SUCCESS, card, u"\\1\\x"},
        {u"\\device\\00000001", STATUS_SUCCESS, card, u""},
        {u"\\DosDevices\\ZBLK0", STATUS_SUCCESS, disk, u""},
        {u"\\DosDevices\\vrc0x", STATUS_OBJECT_NAME_NOT_FOUND, nullptr, u""},  // prefixes end at a backslash
        {u"\\DosDevices\\vrc2", STATUS_OBJECT_NAME_NOT_FOUND, nullptr, u""},
        {u"vrc0", STATUS_OBJECT_NAME_INVALID, nullptr, u""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        nrvplat::Resolved r = nrvplat::resolve(c.name);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.device, c.device);
        EXPECT_EQ(r.file_name, c.file);
        // A successful resolve returns the device with a reference added, which the caller must
        // drop or the device would outlive its deletion.
        if (r.device) ObDereferenceObject(r.device);
    }
    // Listed with the namespace's own prefix.
    auto links = nrvplat::symbolic_links();
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[2].name, u"\\DosDevices\\zblk0");
    EXPECT_EQ(links[1].target, u"\\DosDevices\\vrc0\\1");
}

TEST_F(ObjectsTest, ResolutionStopsAfterThirtyTwoLinkSteps) {
    make_device(u"\\Device\\end");
    // l0 -> l1 -> ... -> l31 -> device: 32 replacements resolve; one more link in front does not.
    auto name = [](int i) { return u"\\DosDevices\\l" + std::u16string(1, (char16_t)(u'a' + i / 26)) +
                                   std::u16string(1, (char16_t)(u'a' + i % 26)); };
    // Two letters number the links: 0 gives laa, 25 gives laz, 26 gives lba and 31 gives lbf. Link
    // 31 points at the device, the others at their successor.
    for (int i = 0; i < 32; ++i) {
        std::u16string target = i == 31 ? std::u16string(u"\\Device\\end") : name(i + 1);
        ASSERT_EQ(link(name(i).c_str(), target.c_str()), STATUS_SUCCESS);
    }
    nrvplat::Resolved r = nrvplat::resolve(name(0));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    if (r.device) ObDereferenceObject(r.device);
    ASSERT_EQ(link(u"\\DosDevices\\front", name(0).c_str()), STATUS_SUCCESS);
    EXPECT_EQ(nrvplat::resolve(u"\\DosDevices\\front").status, STATUS_OBJECT_NAME_NOT_FOUND);
    // A cycle ends the same way instead of looping.
    ASSERT_EQ(link(u"\\DosDevices\\a", u"\\DosDevices\\b"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\DosDevices\\b", u"\\??\\a"), STATUS_SUCCESS);
    EXPECT_EQ(nrvplat::resolve(u"\\DosDevices\\a\\1").status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ObjectsTest, NamesCollideCaseInsensitivelyAndTheHookSeesDosDeviceLinks) {
    std::vector<std::pair<std::u16string, bool>> seen;
    nrvplat::set_dos_device_hook([&](const std::u16string& n, bool created) { seen.emplace_back(n, created); });
    make_device(u"\\Device\\zblk0");
    DEVICE_OBJECT* d = nullptr;
    UNICODE_STRING same = us(u"\\DEVICE\\ZBLK0");
    EXPECT_EQ(IoCreateDevice(driver, 0, &same, FILE_DEVICE_DISK, 0, FALSE, &d), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(link(u"\\DosDevices\\Vrc0", u"\\Device\\zblk0"), STATUS_SUCCESS);
    EXPECT_EQ(link(u"\\GLOBAL??\\VRC0", u"\\Device\\zblk0"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(link(u"\\Device\\alias", u"\\Device\\zblk0"), STATUS_SUCCESS);  // not a DOS name: no hook
    UNICODE_STRING gone = us(u"\\??\\vrc0"), never = us(u"\\??\\vrc9");
    EXPECT_EQ(IoDeleteSymbolicLink(&gone), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&never), STATUS_OBJECT_NAME_NOT_FOUND);
    // The hook gets the name in lower case and without its prefix. The refused duplicate, the link
    // under \Device and the failed deletion leave no entry, so only one creation and one deletion
    // remain.
    std::vector<std::pair<std::u16string, bool>> want{{u"vrc0", true}, {u"vrc0", false}};
    EXPECT_EQ(seen, want);
}

TEST_F(ObjectsTest, EnumerationFillsWhatFitsReferencedAndCountsAll) {
    DEVICE_OBJECT* a = make_device();
    DEVICE_OBJECT* b = make_device();
    DEVICE_OBJECT* one[1] = {nullptr};
    ULONG count = 0;
    // The buffer holds one pointer and the driver has two devices. The call reports the shortage,
    // yet still fills the one slot and returns the full count, so a caller can size its next
    // attempt and must release what it already received.
    EXPECT_EQ(IoEnumerateDeviceObjectList(driver, one, sizeof one, &count), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(one[0] == a || one[0] == b);
    // One reference comes from creation and one from the enumeration.
    EXPECT_EQ(one[0]->ReferenceCount, 2);
    ObDereferenceObject(one[0]);
    DEVICE_OBJECT* two[2] = {nullptr, nullptr};
    EXPECT_EQ(IoEnumerateDeviceObjectList(driver, two, sizeof two, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    for (DEVICE_OBJECT* d : two) ObDereferenceObject(d);
    EXPECT_EQ(a->ReferenceCount, 1);
    EXPECT_EQ(b->ReferenceCount, 1);
}

TEST_F(ObjectsTest, DeletedDeviceLeavesTheNamespaceAtOnceAndMemoryWithItsLastReference) {
    DEVICE_OBJECT* d = make_device(u"\\Device\\zblk3");
    ASSERT_EQ(link(u"\\DosDevices\\zblk3", u"\\Device\\zblk3"), STATUS_SUCCESS);
    // This extra reference keeps the memory alive past the deletion, so the two effects can be
    // seen apart.
    ObReferenceObject(d);
    IoDeleteDevice(d);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    // The link itself was not deleted; it fails to resolve because its target has left the
    // namespace.
    EXPECT_EQ(nrvplat::resolve(u"\\DosDevices\\zblk3").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(nrvplat::live_device_objects(), 1u);
    ObDereferenceObject(d);
    EXPECT_EQ(nrvplat::live_device_objects(), 0u);
}

TEST_F(ObjectsTest, DriverObjectWithDevicesLeftIsReported) {
    DRIVER_OBJECT* other = nrvplat::create_driver_object(u"other");
    DEVICE_OBJECT* d = nullptr;
    ASSERT_EQ(IoCreateDevice(other, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
    expect_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS");
    // The fault is reported while the device is still attached, and the driver object remains
    // usable. The test can therefore delete the device and then delete the driver object a second
    // time, with an empty list.
    nrvplat::delete_driver_object(other);
    EXPECT_EQ(fault_count("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"), 1u);
    IoDeleteDevice(d);
    nrvplat::delete_driver_object(other);
}

// A driver whose create records the file name and answers pending from another thread, and whose device
// control echoes its input into a larger answer.
struct Recorder {
    // A dispatch routine is a plain function pointer without a context argument, so its results
    // have to live in static members. They persist between tests, so a test clears majors before
    // comparing it.
    static inline std::u16string file_name;
    static inline std::vector<UCHAR> majors;
    static inline ULONG_PTR answer_length = 0;
    static NTSTATUS dispatch(DEVICE_OBJECT*, IRP* irp) {
        IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
        majors.push_back(s->MajorFunction);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        if (s->MajorFunction == IRP_MJ_CREATE) {
            // Length counts bytes and a UTF-16 unit takes two, hence the division.
            file_name.assign(s->FileObject->FileName.Buffer, s->FileObject->FileName.Length / 2);
            // The packet must be marked before another thread can complete it, because it may be
            // gone once completion has run.
            IoMarkIrpPending(irp);
            std::thread([irp] {
                // Kernel calls from a host thread that is not attached are a fatal fault, so the
                // completing thread registers itself first.
                nrvplat::attach_thread("completer");
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                nrvplat::detach_thread();
            }).join();
            // The join means completion has already run when STATUS_PENDING is returned, so the
            // opener has to cope with a packet that finished before the dispatch routine came
            // back.
            return STATUS_PENDING;
        }
        if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            // Input and answer share the system buffer, so the bytes are raised by one in place.
            for (ULONG i = 0; i < s->Parameters.DeviceIoControl.InputBufferLength; ++i) buf[i] += 1;
            irp->IoStatus.Information = answer_length;
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // The status is returned as a constant and not read from the packet, which must not be
        // touched after completion.
        return STATUS_SUCCESS;
    }
};

TEST_F(ObjectsTest, CreateThroughALinkDeliversTheFileNameAndCloseSendsCleanupThenClose) {
    for (auto& f : driver->MajorFunction) f = Recorder::dispatch;
    Recorder::majors.clear();
    make_device();
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\00000001"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\DosDevices\\vrc1", u"\\DosDevices\\vrc0\\1"), STATUS_SUCCESS);
    FILE_OBJECT* file = nullptr;
    // The driver answered STATUS_PENDING, but io_create returns the packet's final status.
    ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\vrc1", &file), STATUS_SUCCESS);
    EXPECT_EQ(Recorder::file_name, u"\\1");

    // The answer is copied back no further than the caller's buffer, whatever the driver claims.
    uint8_t in[4] = {1, 2, 3, 4}, out[2] = {0, 0};
    ULONG_PTR info = 0;
    Recorder::answer_length = 4;
    // The driver claims 4 bytes and the caller has room for 2, so info is 2 and the input 1, 2
    // comes back as 2, 3.
    EXPECT_EQ(nrvplat::io_device_control(file, 0x222000, in, 4, out, 2, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 2u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);

    EXPECT_EQ(driver->DeviceObject->ReferenceCount, 2);  // the open file holds one
    nrvplat::io_close(file);
    std::vector<UCHAR> want{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
    EXPECT_EQ(Recorder::majors, want);
    EXPECT_EQ(driver->DeviceObject->ReferenceCount, 1);

    // A handle whose device went away answers "no such device"; its close still reaches the driver.
    ASSERT_EQ(nrvplat::io_create(u"\\??\\vrc0", &file), STATUS_SUCCESS);
    // The open file still holds a reference, so the deleted device stays in memory until the close
    // below releases it.
    IoDeleteDevice(driver->DeviceObject);
    EXPECT_EQ(nrvplat::io_device_control(file, 0x222000, in, 4, out, 2, &info), STATUS_NO_SUCH_DEVICE);
    // Drops the earlier entries so that the comparison covers the close alone.
    Recorder::majors.clear();
    nrvplat::io_close(file);
    EXPECT_EQ(Recorder::majors, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(nrvplat::live_device_objects(), 0u);
}

TEST_F(ObjectsTest, SecondCompletionIsFatalAndCompletionRoutinesRunUpward) {
    DEVICE_OBJECT* d = make_device();
    IRP* irp = IoAllocateIrp(2, FALSE);
    ASSERT_NE(irp, nullptr);
    // The completion routine is a lambda without captures, as a function pointer requires, so its
    // counter is static. It is reset on the next line because a static keeps its value if the test
    // is repeated in one process.
    static int calls;
    calls = 0;
    IoSetCompletionRoutine(
        irp, [](DEVICE_OBJECT*, IRP* i, PVOID ctx) -> NTSTATUS {
            ++calls;
            EXPECT_EQ(ctx, (PVOID)0x1234);
            EXPECT_TRUE(i->PendingReturned);
            return STATUS_SUCCESS;
        },
        (PVOID)0x1234, TRUE, TRUE, TRUE);
    // Marking the packet pending here is what the completion routine later sees as
    // PendingReturned. The driver does not complete it, which leaves that to the test.
    driver->MajorFunction[IRP_MJ_PNP] = [](DEVICE_OBJECT*, IRP* i) -> NTSTATUS {
        IoMarkIrpPending(i);
        return STATUS_PENDING;
    };
    // The request goes into the next stack location because IoCallDriver moves on to it, making it
    // the current location the driver reads.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    EXPECT_EQ(IoCallDriver(d, irp), STATUS_PENDING);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(calls, 1);
    expect_fault("MULTIPLE_IRP_COMPLETE_REQUESTS");
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The second completion is reported and does not run the routine again.
    EXPECT_EQ(calls, 1);
    IoFreeIrp(irp);
}

TEST_F(ObjectsTest, WorkItemRunsAtPassiveOnAWorkerWithItsDeviceReferenced) {
    DEVICE_OBJECT* d = make_device();
    IO_WORKITEM* item = IoAllocateWorkItem(d);
    ASSERT_NE(item, nullptr);
    // The starting values are chosen to fail the checks if the callback never runs: level 0xFF, no
    // references, same thread. The flag is set last, after the other fields are filled in.
    struct Seen {
        std::atomic<bool> ran{false};
        KIRQL irql = 0xFF;
        LONG refs = 0;
        bool same_thread = true;
        HANDLE queuer = nullptr;
    } seen;
    seen.queuer = PsGetCurrentThreadId();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from DISPATCH, as a DPC would
    IoQueueWorkItem(
        item,
        [](DEVICE_OBJECT* dev, PVOID ctx) {
            auto* s = static_cast<Seen*>(ctx);
            s->irql = KeGetCurrentIrql();
            s->refs = dev->ReferenceCount;
            s->same_thread = PsGetCurrentThreadId() == s->queuer;
            s->ran = true;
        },
        DelayedWorkQueue, &seen);
    KeLowerIrql(old);
    // Waits for the callback to finish. It writes into a local variable and uses the work item, so
    // neither may go away before this returns.
    nrvplat::drain_system_work();
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    // One reference is from creation and one is held for the queued item; the count is back to 1
    // once the work is done.
    EXPECT_EQ(seen.refs, 2);
    EXPECT_FALSE(seen.same_thread);
    EXPECT_EQ(d->ReferenceCount, 1);
    IoFreeWorkItem(item);
}

}  // namespace
