// The framework and its manager driven by a tiny driver whose callbacks record what happened: start and
// stop sequences, failed starts, queue gates, request completion, work items, child lists, interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wdf/wdf.h>

#include "kernel_fixture.h"
#include "nrvkmdf/manager.h"
#include "nrvplat/hardware.h"
#include "nrvplat/objects.h"
#include "nrvplat/services.h"

namespace {

// The header must stay first, because child_create receives a pointer to it and casts it back to
// the whole description.
struct Description {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;
    char16_t text[66];
    ULONG index;
};
// 4 bytes of header, 66 * 2 of text and 4 of index make 140, so there is no padding whose stray
// bytes could make two equal descriptions differ.
static_assert(sizeof(Description) == 140);

// Set by file_create and checked by device_control, which shows that a request leads back to the
// file object it was opened on.
struct FileContext {
    ULONG opened;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FileContext, file_context)

struct RequestContext {
    ULONG seen;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(RequestContext, request_context)

struct ItemContext {
    int runs;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ItemContext, item_context)

constexpr ULONG kEcho = 0x222000;  // buffered device control: echoes its input

// What the test driver does and what it saw. One driver at a time, as in the machine.
struct Tdrv {
    // Guards events alone, since callbacks on several threads append to it. Fields that tests poll
    // while callbacks run are atomics, and the plain switches are set by the tests themselves.
    std::mutex mu;
    std::vector<std::string> events;
    // Each is returned by the callback of its step, so a test makes a start fail at a chosen point
    // by setting one of them.
    NTSTATUS fail_prepare = STATUS_SUCCESS, fail_d0 = STATUS_SUCCESS, fail_post = STATUS_SUCCESS;
    KAFFINITY affinity = 0;  // the filter's requested processors (0: no edit)
    bool complete_twice = false;
    bool keep_request = false;  // the device-control callback keeps the request instead of completing it
    // Tests wait for this to become non-null and then complete the request themselves, from
    // another thread than the caller's.
    std::atomic<WDFREQUEST> kept{nullptr};
    size_t min_input = 0;
    bool scan_callback = true;
    bool hold_relations = false;  // the preprocess callback keeps the first bus-relations request
    std::atomic<IRP*> held_irp{nullptr};
    std::atomic<int> relations_queries{0};
    WDFQUEUE queue = nullptr;
    WDFINTERRUPT interrupts[2] = {};
    std::thread::id create_thread, ioctl_thread;
    bool create_on_pnp = false;
    std::u16string file_name;
    std::atomic<int> isr_calls[2] = {0, 0};
    // 0xFF stands for "not called yet", because 0 is a valid message and a valid processor.
    std::atomic<uint32_t> isr_message{0xFF}, isr_irql{0}, isr_cpu{0xFF};
    std::atomic<int> dpc_calls{0};
    std::atomic<uint32_t> dpc_irql{0}, dpc_cpu{0xFF};

    void note(const std::string& e) {
        std::lock_guard lk(mu);
        events.push_back(e);
    }
    // Returns a copy taken under the lock, so a test can walk it while callbacks keep adding
    // events.
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return events;
    }
};
// The callbacks reach the current test's state through this pointer. KmdfTest sets it before the
// driver is loaded and clears it only after the framework has been reset.
Tdrv* g;

uint32_t cpu_now() { return KeGetCurrentProcessorNumberEx(nullptr); }

// Like the other start callbacks, it logs before it returns its status, so a failing step still
// shows up in the event list.
NTSTATUS prepare(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST) {
    g->note("prepare");
    return g->fail_prepare;
}
NTSTATUS release(WDFDEVICE, WDFCMRESLIST) {
    g->note("release");
    return STATUS_SUCCESS;
}
NTSTATUS d0_entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    g->note("d0");
    return g->fail_d0;
}
NTSTATUS d0_post(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    g->note("d0-post");
    return g->fail_post;
}
NTSTATUS d0_exit_pre(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    g->note("d0-exit-pre");
    return STATUS_SUCCESS;
}
NTSTATUS d0_exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    g->note("d0-exit");
    return STATUS_SUCCESS;
}
NTSTATUS child_d0_exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    g->note("child-d0-exit");
    return STATUS_SUCCESS;
}

// With an affinity set, it edits the first interrupt descriptor of the first list and stops there.
// InterruptsReachTheirIsrAndDpcOnTheRequestedProcessor reads the mask back from the second
// interrupt object.
NTSTATUS filter(WDFDEVICE, WDFIORESREQLIST list) {
    g->note("filter");
    if (!g->affinity) return STATUS_SUCCESS;
    WDFIORESLIST l = WdfIoResourceRequirementsListGetIoResList(list, 0);
    for (ULONG i = 0; i < WdfIoResourceListGetCount(l); ++i) {
        IO_RESOURCE_DESCRIPTOR* d = WdfIoResourceListGetDescriptor(l, i);
        if (d->Type != CmResourceTypeInterrupt) continue;
        // The flag tells the system that the policy, group and processor mask filled in below are
        // to be used.
        d->Flags |= CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
        d->u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
        d->u.Interrupt.Group = 0;
        d->u.Interrupt.TargetedProcessors = g->affinity;
        break;
    }
    return STATUS_SUCCESS;
}

void file_create(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
    PUNICODE_STRING name = WdfFileObjectGetFileName(file);
    // Length counts bytes, so it is halved to get characters: "\1" is 4 bytes and 2 characters. A
    // missing name or buffer is recorded as an empty string.
    g->file_name = name && name->Buffer ? std::u16string(name->Buffer, name->Length / 2) : u"";
    file_context(file)->opened = 1;
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// Echoes the input back, or parks the request when keep_request is set. A failed buffer lookup
// skips the remaining steps and completes the request with that status and 0 bytes.
void device_control(WDFQUEUE, WDFREQUEST request, size_t out_len, size_t in_len, ULONG code) {
    g->ioctl_thread = std::this_thread::get_id();
    if (g->keep_request) {
        // Returning without completing leaves the driver as owner, which is what queue stops and
        // power-down must wait for.
        g->kept = request;
        return;
    }
    EXPECT_EQ(code, kEcho);
    EXPECT_NE(request_context(request), nullptr);
    EXPECT_EQ(file_context(WdfRequestGetFileObject(request))->opened, 1u);
    void* in = nullptr;
    void* out = nullptr;
    size_t got = 0;
    // Asking for at least min_input bytes makes the framework do the size check: 8 wanted and 5
    // sent gives STATUS_BUFFER_TOO_SMALL.
    NTSTATUS st = WdfRequestRetrieveInputBuffer(request, g->min_input, &in, &got);
    if (NT_SUCCESS(st)) st = WdfRequestRetrieveOutputBuffer(request, out_len, &out, &got);
    // A buffered request uses one system buffer for both directions, so in and out may overlap and
    // memcpy would not do. With 5 bytes in and room for 8, 5 are copied and reported.
    if (NT_SUCCESS(st)) std::memmove(out, in, std::min(in_len, out_len));
    WdfRequestCompleteWithInformation(request, st, NT_SUCCESS(st) ? std::min(in_len, out_len) : 0);
    if (g->complete_twice) WdfRequestComplete(request, STATUS_SUCCESS);
}

// Records where and how it was called, then queues the DPC last, so these values are in place
// before dpc() can count itself.
BOOLEAN isr(WDFINTERRUPT interrupt, ULONG message) {
    int which = interrupt == g->interrupts[1] ? 1 : 0;
    g->isr_calls[which]++;
    g->isr_message = message;
    g->isr_irql = KeGetCurrentIrql();
    g->isr_cpu = cpu_now();
    WdfInterruptQueueDpcForIsr(interrupt);
    return TRUE;
}

// The counter goes up last because tests poll dpc_calls and then read the IRQL and processor at
// once.
void dpc(WDFINTERRUPT, WDFOBJECT) {
    g->dpc_irql = KeGetCurrentIrql();
    g->dpc_cpu = cpu_now();
    g->dpc_calls++;
}

// Builds one child device from its description. The thread is recorded so that tests can check
// that children are created on the PnP thread and not on the reporter's.
NTSTATUS child_create(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id, PWDFDEVICE_INIT init) {
    g->create_thread = std::this_thread::get_id();
    g->create_on_pnp = nrvkmdf::on_pnp_thread();
    auto* desc = reinterpret_cast<Description*>(id);
    g->note("child-create " + std::to_string(desc->index));
    // The index becomes a single digit, so it has to be 0 to 9: index 1 gives
    // "PCIE\KmdfTestDisk1".
    std::u16string id_text = u"PCIE\\KmdfTestDisk" + std::u16string(1, char16_t(u'0' + desc->index));
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, id_text.c_str());
    WdfPdoInitAssignDeviceID(init, &u);
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_DISK);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Exit = child_d0_exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDFDEVICE child;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &child);
}

void scan(WDFCHILDLIST) { g->note("scan"); }

// Keeps the first relations query and passes later ones on. held_irp is never cleared, so just one
// request is held per driver state.
NTSTATUS relations_preprocess(WDFDEVICE device, PIRP irp) {
    g->relations_queries++;
    if (!g->held_irp) {
        g->note("held");
        // The request must be marked pending before it is published in held_irp, because the test
        // may send it on from another thread as soon as it sees the pointer.
        IoMarkIrpPending(irp);
        g->held_irp = irp;
        return STATUS_PENDING;
    }
    // A preprocessed request has to have its stack location skipped before it is handed back to
    // the framework. The worker in the held-request test does the same two steps.
    IoSkipCurrentIrpStackLocation(irp);
    return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

// Everything attached to init has to be set before WdfDeviceCreate, which consumes it. The queue,
// link, interface and interrupts follow because they need the device handle. The first failure is
// returned as it is and fails the add.
NTSTATUS device_add(WDFDRIVER, PWDFDEVICE_INIT init) {
    g->note("add");
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);
    WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = prepare;
    pnp.EvtDeviceReleaseHardware = release;
    pnp.EvtDeviceD0Entry = d0_entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = d0_post;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = d0_exit_pre;
    pnp.EvtDeviceD0Exit = d0_exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_FDO_EVENT_CALLBACKS fdo;
    WDF_FDO_EVENT_CALLBACKS_INIT(&fdo);
    fdo.EvtDeviceFilterAddResourceRequirements = filter;
    WdfFdoInitSetEventCallbacks(init, &fdo);
    WDF_FILEOBJECT_CONFIG fc;
    WDF_FILEOBJECT_CONFIG_INIT(&fc, file_create, nullptr, nullptr);
    // Has to come after the INIT call, which fills in a default class of its own.
    fc.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fa;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fa, FileContext);
    WdfDeviceInitSetFileObjectConfig(init, &fc, &fa);
    WDF_OBJECT_ATTRIBUTES ra;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&ra, RequestContext);
    WdfDeviceInitSetRequestAttributes(init, &ra);
    WDF_CHILD_LIST_CONFIG cl;
    WDF_CHILD_LIST_CONFIG_INIT(&cl, sizeof(Description), child_create);
    // Without the callback no "scan" is logged, and a test can report children in a scan of its
    // own.
    if (g->scan_callback) cl.EvtChildListScanForChildren = scan;
    WdfFdoInitSetDefaultChildListConfig(init, &cl, WDF_NO_OBJECT_ATTRIBUTES);
    if (g->hold_relations) {
        // Only this minor code is diverted, so all other PnP requests go straight to the
        // framework.
        UCHAR minor = IRP_MN_QUERY_DEVICE_RELATIONS;
        EXPECT_EQ(WdfDeviceInitAssignWdmIrpPreprocessCallback(init, relations_preprocess, IRP_MJ_PNP, &minor, 1),
                  STATUS_SUCCESS);
    }
    WDFDEVICE device;
    NTSTATUS st = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(st)) return st;
    WDF_IO_QUEUE_CONFIG qc;
    WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchParallel);
    qc.EvtIoDeviceControl = device_control;
    if (NTSTATUS s = WdfIoQueueCreate(device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &g->queue); !NT_SUCCESS(s)) return s;
    // Sends device controls to this queue, whose handle is kept in g so that tests can stop and
    // start it.
    if (NTSTATUS s = WdfDeviceConfigureRequestDispatching(device, g->queue, WdfRequestTypeDeviceControl); !NT_SUCCESS(s))
        return s;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\kmdftest0");
    if (NTSTATUS s = WdfDeviceCreateSymbolicLink(device, &link); !NT_SUCCESS(s)) return s;
    const GUID iface = {0x5a1e0001, 0x2b2b, 0x4c4c, {1, 2, 3, 4, 5, 6, 7, 8}};
    UNICODE_STRING ref;
    RtlInitUnicodeString(&ref, u"0");
    if (NTSTATUS s = WdfDeviceCreateDeviceInterface(device, &iface, &ref); !NT_SUCCESS(s)) return s;
    // Creation order decides which message each object gets: interrupts[0] takes message 0 and
    // interrupts[1] takes message 1. The vector checks in the interrupt tests rely on it.
    for (auto& i : g->interrupts) {
        WDF_INTERRUPT_CONFIG ic;
        WDF_INTERRUPT_CONFIG_INIT(&ic, isr, dpc);
        if (NTSTATUS s = WdfInterruptCreate(device, &ic, WDF_NO_OBJECT_ATTRIBUTES, &i); !NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
}

void driver_unload(WDFDRIVER) { g->note("unload"); }

NTSTATUS driver_entry(DRIVER_OBJECT* driver, UNICODE_STRING* path) {
    WDF_DRIVER_CONFIG c;
    WDF_DRIVER_CONFIG_INIT(&c, device_add);
    c.EvtDriverUnload = driver_unload;
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &c, WDF_NO_HANDLE);
}

// Describes the test card. With MSI its two messages use vectors 40 and 41, while without it there
// is one line on vector 40. Bus 3 and the ID strings are read back by the properties test.
nrvkmdf::PciDevice card(bool msi = true) {
    nrvkmdf::PciDevice p;
    p.bus = 3;
    p.device = 0;
    p.function = 0;
    p.hardware_id = "PCI\\VEN_1D1D&DEV_1010&SUBSYS_10101D1D&REV_01";
    p.instance_id = "4&1234&0&0008";
    p.bar_physical = 0xF0000000;
    p.bar_length = 0x20000;
    p.msi = msi;
    p.messages = 2;
    p.vector = 40;
    return p;
}

Description description(ULONG index) {
    // Zero-filling keeps the unused text equal between calls, so the same index gives the same
    // description each time.
    Description d{};
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&d.header, sizeof d);
    d.text[0] = u'S';
    d.text[1] = char16_t(u'0' + index);
    d.index = index;
    return d;
}

class KmdfTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        drv = std::make_unique<Tdrv>();
        g = drv.get();
    }
    void TearDown() override {
        // Has to run while g is still valid, because tearing down what a test left loaded can call
        // the driver's callbacks, and they write through g.
        nrvkmdf::reset();
        g = nullptr;
        KernelTest::TearDown();
    }
    // Loads the driver and adds one card; the card's events start from here.
    WDFDEVICE boot(bool msi = true) {
        // Failures are only recorded here and a missing device comes back as null, so each test
        // asserts on the result before using it.
        EXPECT_EQ(nrvkmdf::load_driver(driver_entry, "nrvdrive"), STATUS_SUCCESS);
        EXPECT_EQ(nrvkmdf::add_device(card(msi)), STATUS_SUCCESS);
        auto devs = nrvkmdf::devices();
        return devs.empty() ? nullptr : devs[0];
    }
    // The order follows a real removal: power_down leaves D0, remove_devices releases the
    // hardware, and only then can the driver be unloaded. Tests that check a state in between call
    // the three steps themselves.
    void shutdown() {
        nrvkmdf::power_down();
        nrvkmdf::remove_devices();
        nrvkmdf::unload_driver();
    }
    std::unique_ptr<Tdrv> drv;
};

using Events = std::vector<std::string>;

TEST_F(KmdfTest, StartAndStopSequencesRunInTheSystemsOrder) {
    WDFDEVICE dev = boot();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(g->seen(), (Events{"add", "filter", "prepare", "d0", "d0-post", "scan"}));
    EXPECT_EQ(nrvkmdf::record(dev).symbolic_links, "\\DosDevices\\kmdftest0");
    EXPECT_EQ(nrvkmdf::record(dev).device_type, FILE_DEVICE_BUS_EXTENDER);
    // This is a copy, so the link text can still be resolved after the device has gone.
    auto ifaces = nrvkmdf::record(dev).interfaces;
    ASSERT_EQ(ifaces.size(), 1u);
    EXPECT_EQ(ifaces[0].reference, u"0");
    nrvplat::Resolved r = nrvplat::resolve(ifaces[0].link);
    EXPECT_EQ(r.device, WdfDeviceWdmGetDeviceObject(dev));
    // The resolved device object comes with a reference, which is given back here so that the
    // count of live objects can reach 0 after shutdown.
    if (r.device) ObDereferenceObject(r.device);
    shutdown();
    EXPECT_EQ(nrvplat::resolve(ifaces[0].link).device, nullptr);
    EXPECT_EQ(g->seen(), (Events{"add", "filter", "prepare", "d0", "d0-post", "scan", "d0-exit-pre", "d0-exit",
                                 "release", "unload"}));
    EXPECT_EQ(nrvkmdf::driver_object(), nullptr);
    EXPECT_EQ(nrvplat::live_device_objects(), 0u);
}

TEST_F(KmdfTest, AFailedStartUndoesTheStepsDoneAndReportsTheStatus) {
    struct Case {
        // A pointer to member lets each case name the status field that makes its step fail.
        NTSTATUS Tdrv::*step;
        Events events;
    };
    const NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
    for (const Case& c : {
             // Only completed steps are undone. A failed prepare is followed by nothing, a failed
             // D0 entry by the release, and a failure after interrupts were enabled by the D0 exit
             // and the release, without the pre-exit callback.
             Case{&Tdrv::fail_prepare, {"add", "filter", "prepare"}},
             Case{&Tdrv::fail_d0, {"add", "filter", "prepare", "d0", "release"}},
             Case{&Tdrv::fail_post, {"add", "filter", "prepare", "d0", "d0-post", "d0-exit", "release"}},
         }) {
        // A fresh state gives each round an empty event list and no failure left from the round
        // before.
        drv = std::make_unique<Tdrv>();
        g = drv.get();
        g->*c.step = failure;
        ASSERT_EQ(nrvkmdf::load_driver(driver_entry, "nrvdrive"), STATUS_SUCCESS);
        EXPECT_EQ(nrvkmdf::add_device(card()), failure);
        // Compared before the driver is unloaded, so "unload" is not part of the expected lists.
        EXPECT_EQ(g->seen(), c.events);
        EXPECT_TRUE(nrvkmdf::devices().empty());
        EXPECT_EQ(nrvplat::live_device_objects(), 0u);
        nrvkmdf::unload_driver();
    }
}

TEST_F(KmdfTest, QueueGatesHoldRequestsAndTheOpenerDeliversThem) {
    ASSERT_NE(boot(), nullptr);
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\kmdftest0\\1", &file), STATUS_SUCCESS);
    // What follows the link name in the path becomes the file object's name.
    EXPECT_EQ(g->file_name, u"\\1");

    // Both gates open: delivered on the arriving thread.
    char in[8] = "echo", out[8] = {};
    ULONG_PTR info = 0;
    // 5 bytes are the four letters and the terminating null, so the output can be compared as a
    // string.
    EXPECT_EQ(nrvplat::io_device_control(file, kEcho, in, 5, out, sizeof out, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 5u);
    EXPECT_STREQ(out, "echo");
    EXPECT_EQ(g->ioctl_thread, std::this_thread::get_id());
    g->min_input = 8;
    EXPECT_EQ(nrvplat::io_device_control(file, kEcho, in, 5, out, sizeof out, &info), STATUS_BUFFER_TOO_SMALL);
    g->min_input = 0;

    // Explicit gate closed: held until the start, then delivered on the starting thread.
    WdfIoQueueStop(g->queue, nullptr, nullptr);
    std::atomic<NTSTATUS> held{STATUS_PENDING};
    // The call does not return while its request is held, so it needs a thread of its own.
    std::thread caller = kernel_thread([&] {
        char o[8] = {};
        ULONG_PTR n = 0;
        held = nrvplat::io_device_control(file, kEcho, in, 5, o, sizeof o, &n);
    });
    ASSERT_TRUE(eventually([&] { return nrvkmdf::held_requests(g->queue) == 1; }));
    EXPECT_EQ(held, STATUS_PENDING);
    WdfIoQueueStart(g->queue);
    caller.join();
    EXPECT_EQ(held, STATUS_SUCCESS);
    // device_control ran inside WdfIoQueueStart on this thread, although the request came from the
    // other one.
    EXPECT_EQ(g->ioctl_thread, std::this_thread::get_id());

    // Power gate closed outside D0: a request held then meets a device that went away.
    nrvkmdf::power_down();
    held = STATUS_PENDING;
    std::thread late = kernel_thread([&] {
        char o[8] = {};
        ULONG_PTR n = 0;
        held = nrvplat::io_device_control(file, kEcho, in, 5, o, sizeof o, &n);
    });
    ASSERT_TRUE(eventually([&] { return nrvkmdf::held_requests(g->queue) == 1; }));
    EXPECT_EQ(held, STATUS_PENDING);
    // Removing the device ends the held request with STATUS_NO_SUCH_DEVICE instead of delivering
    // it. The file is closed only afterwards, so it outlives its device.
    nrvkmdf::remove_devices();
    late.join();
    EXPECT_EQ(held, STATUS_NO_SUCH_DEVICE);
    nrvplat::io_close(file);
    nrvkmdf::unload_driver();
}

// The context is the test's counter, so each finished stop adds one.
void stop_done(WDFQUEUE, WDFCONTEXT ctx) { ++*static_cast<std::atomic<int>*>(ctx); }

TEST_F(KmdfTest, AQueueStopCompletesOnlyAfterTheRequestsTheDriverOwns) {
    ASSERT_NE(boot(), nullptr);
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\kmdftest0", &file), STATUS_SUCCESS);
    std::atomic<int> stopped{0};
    WdfIoQueueStop(g->queue, stop_done, &stopped);  // nothing owned: stopped at once
    EXPECT_EQ(stopped, 1);
    WdfIoQueueStart(g->queue);

    g->keep_request = true;
    std::atomic<NTSTATUS> st{STATUS_PENDING};
    std::thread caller = kernel_thread([&] {
        char in[4] = "ab", out[4] = {};
        ULONG_PTR n = 0;
        st = nrvplat::io_device_control(file, kEcho, in, 3, out, sizeof out, &n);
    });
    ASSERT_TRUE(eventually([&] { return g->kept.load() != nullptr; }));
    // This stop returns at once and its callback waits for the kept request. The synchronous stop
    // below blocks its thread for the same reason.
    WdfIoQueueStop(g->queue, stop_done, &stopped);
    EXPECT_EQ(stopped, 1);  // the driver still owns a request
    std::thread sync = kernel_thread([&] {
        WdfIoQueueStopSynchronously(g->queue);
        ++stopped;
    });
    // That something does not happen can't be polled for, so the synchronous stop gets 20 ms in
    // which it could wrongly return.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stopped, 1);
    WdfRequestComplete(g->kept, STATUS_SUCCESS);
    sync.join();
    caller.join();
    // One from the first stop, one from the delayed callback and one from the synchronous stop,
    // both set free by the single completion.
    EXPECT_EQ(stopped, 3);
    EXPECT_EQ(st, STATUS_SUCCESS);
    g->keep_request = false;
    WdfIoQueueStart(g->queue);
    nrvplat::io_close(file);
    shutdown();
}

TEST_F(KmdfTest, ASecondCompletionIsFatal) {
    ASSERT_NE(boot(), nullptr);
    expect_fault("MULTIPLE_IRP_COMPLETE_REQUESTS");
    g->complete_twice = true;
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\kmdftest0", &file), STATUS_SUCCESS);
    char in[4] = "ab", out[4] = {};
    ULONG_PTR info = 0;
    // The caller gets the result of the first completion, and the second one only adds a fault.
    EXPECT_EQ(nrvplat::io_device_control(file, kEcho, in, 3, out, sizeof out, &info), STATUS_SUCCESS);
    EXPECT_EQ(fault_count("MULTIPLE_IRP_COMPLETE_REQUESTS"), 1u);
    nrvplat::io_close(file);
    shutdown();
}

// A null handle is misuse, never a completed request, once requests have come and gone.
TEST_F(KmdfTest, ANullRequestHandleIsMisuseAfterRequestsHaveRetired) {
    ASSERT_NE(boot(), nullptr);
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\kmdftest0", &file), STATUS_SUCCESS);
    char in[4] = "ab", out[4] = {};
    ULONG_PTR info = 0;
    // A normal request comes first so that a retired one exists, with which the null handle could
    // be confused.
    EXPECT_EQ(nrvplat::io_device_control(file, kEcho, in, 3, out, sizeof out, &info), STATUS_SUCCESS);
    expect_fault("framework misuse");
    WdfRequestCompleteWithInformation(nullptr, STATUS_SUCCESS, 0);
    WdfRequestComplete(nullptr, STATUS_SUCCESS);
    EXPECT_EQ(fault_count("framework misuse"), 2u);
    EXPECT_EQ(fault_count("MULTIPLE_IRP_COMPLETE_REQUESTS"), 0u);
    EXPECT_EQ(nrvkmdf::held_requests(nullptr), 0u);
    nrvplat::io_close(file);
    shutdown();
}

struct ItemLog {
    std::mutex mu;
    std::vector<std::string> events;
    // Both start as the opposite of what the test expects, so an item that never ran can't pass.
    bool passive = false, on_pnp = true;
    void note(const std::string& e) {
        std::lock_guard lk(mu);
        events.push_back(e);
    }
} g_items;

void item_run(WDFWORKITEM item) {
    g_items.passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    g_items.on_pnp = nrvkmdf::on_pnp_thread();
    item_context(item)->runs++;
    g_items.note("run " + std::to_string(item_context(item)->runs));
}

// Deleting the item inside its own callback only marks it. The context stays usable, and the
// cleanup is logged after "run-and-delete".
void item_run_and_delete(WDFWORKITEM item) {
    WdfObjectDelete(item);
    // Still ours until the callback returns.
    item_context(item)->runs++;
    g_items.note("run-and-delete");
}

void item_cleanup(WDFOBJECT) { g_items.note("cleanup"); }

TEST_F(KmdfTest, WorkItemsRunOnceOnSystemWorkersAndDeleteThemselvesAfterTheirCallback) {
    WDFDEVICE dev = boot();
    ASSERT_NE(dev, nullptr);
    // The log is a global that outlives a test, so it has to start empty.
    g_items.events.clear();
    auto make = [&](PFN_WDF_WORKITEM fn) {
        WDF_WORKITEM_CONFIG wc;
        WDF_WORKITEM_CONFIG_INIT(&wc, fn);
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, ItemContext);
        // The parent decides the lifetime: an item not deleted by hand is cleaned up together with
        // the device.
        a.ParentObject = dev;
        a.EvtCleanupCallback = item_cleanup;
        WDFWORKITEM item = nullptr;
        EXPECT_EQ(WdfWorkItemCreate(&wc, &a, &item), STATUS_SUCCESS);
        return item;
    };

    // Keep every system worker busy so the item stays queued while it is enqueued again.
    std::atomic<bool> go{false};
    for (int i = 0; i < 4; ++i)
        nrvplat::queue_system_work([&] {
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    WDFWORKITEM once = make(item_run);
    WdfWorkItemEnqueue(once);
    // The item is still queued, so the second call adds nothing and the log shows a single run.
    WdfWorkItemEnqueue(once);
    // The busy workers have to be let go before draining, since draining waits for them too. It
    // also makes sure they are done with the local flag they refer to.
    go = true;
    nrvplat::drain_system_work();
    EXPECT_EQ(g_items.events, (Events{"run 1"}));
    EXPECT_TRUE(g_items.passive);
    EXPECT_FALSE(g_items.on_pnp);
    EXPECT_EQ(WdfWorkItemGetParentObject(once), (WDFOBJECT)dev);

    WDFWORKITEM self = make(item_run_and_delete);
    WdfWorkItemEnqueue(self);
    nrvplat::drain_system_work();
    EXPECT_EQ(g_items.events, (Events{"run 1", "run-and-delete", "cleanup"}));

    // The remaining item goes with its parent device.
    shutdown();
    EXPECT_EQ(g_items.events.back(), "cleanup");
}

TEST_F(KmdfTest, ChildListReportsCreateAndRemoveChildrenOnThePnpThread) {
    WDFDEVICE dev = boot();
    ASSERT_NE(dev, nullptr);
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(dev);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(WdfChildListGetDevice(list), dev);

    Description a = description(0), b = description(1), unknown = description(7);
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &a.header, nullptr), STATUS_SUCCESS);
    // Reporting a child only queues the work. settle() waits for the PnP thread, so the list of
    // children can be read afterwards.
    nrvkmdf::settle();
    auto kids = nrvkmdf::children(dev);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_TRUE(g->create_on_pnp);
    EXPECT_NE(g->create_thread, std::this_thread::get_id());
    EXPECT_EQ(nrvkmdf::record(kids[0]).identity.device_id, u"PCIE\\KmdfTestDisk0");

    // Reporting a child that is already present creates no second one and says so in the status.
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &a.header, nullptr), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(WdfChildListUpdateChildDescriptionAsMissing(list, &unknown.header), STATUS_NO_SUCH_DEVICE);
    // A description that differs in its last field only is another child.
    Description a_other = a;
    a_other.index = 9;
    EXPECT_EQ(WdfChildListUpdateChildDescriptionAsMissing(list, &a_other.header), STATUS_NO_SUCH_DEVICE);

    // A scan that reports only b replaces a with b.
    WdfChildListBeginScan(list);
    EXPECT_EQ(WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &b.header, nullptr), STATUS_SUCCESS);
    WdfChildListEndScan(list);
    nrvkmdf::settle();
    kids = nrvkmdf::children(dev);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(nrvkmdf::record(kids[0]).identity.device_id, u"PCIE\\KmdfTestDisk1");

    EXPECT_EQ(WdfChildListUpdateChildDescriptionAsMissing(list, &b.header), STATUS_SUCCESS);
    nrvkmdf::settle();
    EXPECT_TRUE(nrvkmdf::children(dev).empty());
    Events ev = g->seen();
    // One exit for the child the scan dropped and one for the child reported missing.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "child-d0-exit"), 2);
    shutdown();
}

TEST_F(KmdfTest, AHeldBusRelationsRequestAnswersWhatIsPresentWhenItReachesTheFramework) {
    g->scan_callback = false;
    g->hold_relations = true;
    ASSERT_EQ(nrvkmdf::load_driver(driver_entry, "nrvdrive"), STATUS_SUCCESS);
    std::atomic<bool> added{false};
    // add_device doesn't return while the relations query is held, so it runs on its own thread
    // and the test plays the driver.
    std::thread machine = kernel_thread([&] {
        EXPECT_EQ(nrvkmdf::add_device(card()), STATUS_SUCCESS);
        added = true;
    });
    ASSERT_TRUE(eventually([] { return g->held_irp != nullptr; }));
    // The start waits for the held request however long it takes (the clock moves; nothing times out).
    nrvplat::clock_advance(600ull * 10'000'000);
    // The clock was moved by 600 seconds at 10,000,000 units each, and the start is still waiting.
    EXPECT_FALSE(added);
    // The device is already listed although its start has not finished, which is how the test can
    // report a child during the start.
    WDFDEVICE dev = nrvkmdf::devices().at(0);
    Description a = description(0);
    WdfChildListBeginScan(WdfFdoGetDefaultChildList(dev));
    WdfChildListAddOrUpdateChildDescriptionAsPresent(WdfFdoGetDefaultChildList(dev), &a.header, nullptr);
    WdfChildListEndScan(WdfFdoGetDefaultChildList(dev));
    // Sends the kept request on from a third thread, as a driver's worker would, with the steps
    // relations_preprocess takes for later queries.
    std::thread worker = kernel_thread([&] {
        IRP* irp = g->held_irp;
        IoSkipCurrentIrpStackLocation(irp);
        EXPECT_EQ(WdfDeviceWdmDispatchPreprocessedIrp(dev, irp), STATUS_SUCCESS);
    });
    worker.join();
    machine.join();
    // The child reported before the request went on is in that same answer: it exists once the start is done.
    EXPECT_EQ(nrvkmdf::children(dev).size(), 1u);
    nrvkmdf::settle();
    EXPECT_EQ(nrvkmdf::children(dev).size(), 1u);
    // The scan inside the held request fed its answer and asked for no other.
    EXPECT_EQ(g->relations_queries, 1);
    shutdown();
}

TEST_F(KmdfTest, ChildrenStopBeforeTheirParent) {
    WDFDEVICE dev = boot();
    ASSERT_NE(dev, nullptr);
    Description a = description(0);
    WdfChildListAddOrUpdateChildDescriptionAsPresent(WdfFdoGetDefaultChildList(dev), &a.header, nullptr);
    nrvkmdf::settle();
    nrvkmdf::power_down();
    Events ev = g->seen();
    ASSERT_GE(ev.size(), 3u);
    // Only the last three events matter here, since the start sequence comes before them.
    EXPECT_EQ((Events{ev.end() - 3, ev.end()}), (Events{"child-d0-exit", "d0-exit-pre", "d0-exit"}));
    nrvkmdf::remove_devices();
    nrvkmdf::unload_driver();
}

TEST_F(KmdfTest, LeavingD0WaitsForTheRequestsTheDriverWasGiven) {
    ASSERT_NE(boot(), nullptr);
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\kmdftest0", &file), STATUS_SUCCESS);
    g->keep_request = true;
    std::thread caller = kernel_thread([&] {
        char in[4] = "ab", out[4] = {};
        ULONG_PTR n = 0;
        nrvplat::io_device_control(file, kEcho, in, 3, out, sizeof out, &n);
    });
    ASSERT_TRUE(eventually([&] { return g->kept.load() != nullptr; }));
    std::atomic<bool> down{false};
    std::thread power = kernel_thread([&] {
        nrvkmdf::power_down();
        down = true;
    });
    // Gives power_down time to go wrong. It must neither return nor reach the first exit callback
    // while the driver holds the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Events ev = g->seen();
    EXPECT_FALSE(down);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "d0-exit-pre"), 0);
    WdfRequestComplete(g->kept, STATUS_SUCCESS);
    power.join();
    caller.join();
    ev = g->seen();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "d0-exit"), 1);
    nrvplat::io_close(file);
    nrvkmdf::remove_devices();
    nrvkmdf::unload_driver();
}

TEST_F(KmdfTest, SleepAndResumeLeaveAndReenterD0ThenAskForRelations) {
    WDFDEVICE dev = boot();
    ASSERT_NE(dev, nullptr);
    Description a = description(0);
    WdfChildListAddOrUpdateChildDescriptionAsPresent(WdfFdoGetDefaultChildList(dev), &a.header, nullptr);
    nrvkmdf::settle();
    // Marks where the start events end, so that only those of the sleep and resume are compared.
    const size_t before = g->seen().size();
    nrvkmdf::sleep_resume();
    Events ev = g->seen();
    // Prepare and release are absent because the hardware stays assigned over a sleep. The child
    // leaves D0 before its parent, and the scan comes once the parent is powered again.
    EXPECT_EQ((Events{ev.begin() + (long)before, ev.end()}),
              (Events{"child-d0-exit", "d0-exit-pre", "d0-exit", "d0", "d0-post", "scan"}));
    EXPECT_EQ(nrvkmdf::children(dev).size(), 1u);
    // The queue serves again after resume.
    FILE_OBJECT* file = nullptr;
    ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\kmdftest0", &file), STATUS_SUCCESS);
    char in[8] = "echo", out[8] = {};
    ULONG_PTR info = 0;
    EXPECT_EQ(nrvplat::io_device_control(file, kEcho, in, 5, out, sizeof out, &info), STATUS_SUCCESS);
    nrvplat::io_close(file);
    nrvkmdf::query_bus_relations(dev);
    ev = g->seen();
    EXPECT_EQ(ev.back(), "scan");
    shutdown();
}

TEST_F(KmdfTest, ChildHooksSeeAStartedChildAndOneAboutToGo) {
    std::vector<std::string> seen;
    nrvkmdf::ChildHooks hooks;
    hooks.started = [&](WDFDEVICE c) {
        seen.push_back("started");
        EXPECT_TRUE(nrvkmdf::on_pnp_thread());
        EXPECT_NE(WdfDeviceWdmGetDeviceObject(c), nullptr);
    };
    hooks.removing = [&](WDFDEVICE) {
        Events ev = g->seen();
        // Looks for the child's D0 exit in the log. Plain "removing" is expected, which proves
        // that the hook runs while the child is still powered.
        seen.push_back(std::count(ev.begin(), ev.end(), "child-d0-exit") ? "removing late" : "removing");
    };
    nrvkmdf::set_child_hooks(hooks);
    WDFDEVICE dev = boot();
    ASSERT_NE(dev, nullptr);
    Description a = description(0);
    WdfChildListAddOrUpdateChildDescriptionAsPresent(WdfFdoGetDefaultChildList(dev), &a.header, nullptr);
    nrvkmdf::settle();
    WdfChildListUpdateChildDescriptionAsMissing(WdfFdoGetDefaultChildList(dev), &a.header);
    nrvkmdf::settle();
    // The hooks refer to this test's local vector, so they are taken out before it goes away.
    nrvkmdf::set_child_hooks({});
    EXPECT_EQ((std::vector<std::string>{"started", "removing"}), seen);
    shutdown();
}

TEST_F(KmdfTest, InterruptsReachTheirIsrAndDpcOnTheRequestedProcessor) {
    // The mask has one bit per processor, so 0x4 is bit 2.
    g->affinity = 0x4;  // processor 2
    WDFDEVICE dev = boot(true);
    ASSERT_NE(dev, nullptr);
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(g->interrupts[1], &info);
    // The second message follows the card's base vector: 40 + 1.
    EXPECT_EQ(info.Vector, 41u);
    EXPECT_TRUE(info.MessageSignaled);
    EXPECT_EQ(info.TargetProcessorSet, 0x4u);
    EXPECT_EQ(WdfInterruptGetDevice(g->interrupts[1]), dev);

    nrvplat::irq_raise(41);
    ASSERT_TRUE(eventually([] { return g->dpc_calls == 1; }));
    EXPECT_EQ(g->isr_calls[1], 1);
    EXPECT_EQ(g->isr_calls[0], 0);
    EXPECT_EQ(g->isr_message, 1u);
    EXPECT_GT(g->isr_irql, (uint32_t)DISPATCH_LEVEL);
    EXPECT_EQ(g->isr_cpu, 2u);
    EXPECT_EQ(g->dpc_irql, (uint32_t)DISPATCH_LEVEL);
    EXPECT_EQ(g->dpc_cpu, 2u);

    // Disconnected outside D0: a raise reaches no ISR.
    nrvkmdf::power_down();
    nrvplat::irq_raise(40);
    // Lets anything the raise may have started finish, so the zero count below is not just read
    // too early.
    nrvplat::irq_settle();
    EXPECT_EQ(g->isr_calls[0], 0);
    nrvkmdf::remove_devices();
    nrvkmdf::unload_driver();
}

TEST_F(KmdfTest, ALineGoesToTheFirstInterruptObjectOnly) {
    ASSERT_NE(boot(false), nullptr);
    WDF_INTERRUPT_INFO first, second;
    WDF_INTERRUPT_INFO_INIT(&first);
    WDF_INTERRUPT_INFO_INIT(&second);
    WdfInterruptGetInfo(g->interrupts[0], &first);
    WdfInterruptGetInfo(g->interrupts[1], &second);
    EXPECT_EQ(first.Vector, 40u);
    EXPECT_FALSE(first.MessageSignaled);
    EXPECT_EQ(first.Mode, LevelSensitive);
    // A line has a single vector, so the second object stays unconnected and reports 0.
    EXPECT_EQ(second.Vector, 0u);
    nrvplat::irq_raise(40);
    ASSERT_TRUE(eventually([] { return g->dpc_calls == 1; }));
    EXPECT_EQ(g->isr_calls[0], 1);
    EXPECT_EQ(g->isr_calls[1], 0);
    EXPECT_EQ(g->isr_message, 0u);
    shutdown();
}

TEST_F(KmdfTest, PropertiesRegistryAndBusInterfaceComeFromThePciModel) {
    auto space = std::make_shared<nrvplat::PlainConfigSpace>(0x1D1D, 0x1010);
    // The address must match the bus, device and function in card(), and the space is attached
    // before the device that reads through it is added.
    nrvplat::pci_attach(3, 0, 0, space);
    WDFDEVICE dev = boot();
    ASSERT_NE(dev, nullptr);

    ULONG need = 0;
    char16_t small[8];
    EXPECT_EQ(WdfDeviceQueryProperty(dev, DevicePropertyHardwareID, sizeof small, small, &need), STATUS_BUFFER_TOO_SMALL);
    std::u16string id = u"PCI\\VEN_1D1D&DEV_1010&SUBSYS_10101D1D&REV_01";
    // The ID is a list of strings, so it needs its own null and a second one to end the list: (44
    // + 2) * 2 = 92 bytes.
    EXPECT_EQ(need, (id.size() + 2) * 2);
    std::vector<char16_t> big(need / 2);
    EXPECT_EQ(WdfDeviceQueryProperty(dev, DevicePropertyHardwareID, need, big.data(), &need), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(big.data()), id);
    ULONG v = 0;
    // The card model has no UI number, so the property is reported as missing rather than as 0.
    EXPECT_EQ(WdfDeviceQueryProperty(dev, DevicePropertyUINumber, sizeof v, &v, &need), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(WdfDeviceQueryProperty(dev, DevicePropertyBusNumber, sizeof v, &v, &need), STATUS_SUCCESS);
    EXPECT_EQ(v, 3u);

    // The device key survives its handle and is found where the system keeps it.
    WDFKEY key;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(dev, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, &key),
              STATUS_SUCCESS);
    UNICODE_STRING name, text;
    RtlInitUnicodeString(&name, u"serial_number");
    RtlInitUnicodeString(&text, u"SN42");
    EXPECT_EQ(WdfRegistryAssignUnicodeString(key, &name, &text), STATUS_SUCCESS);
    // Closing and opening again shows that the value lives in the registry and not in the handle.
    WdfRegistryClose(key);
    ASSERT_EQ(WdfDeviceOpenRegistryKey(dev, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
              STATUS_SUCCESS);
    char16_t buf[16];
    // Length starts at 0 and MaximumLength is the buffer size in bytes, 32 for 16 characters.
    UNICODE_STRING got{0, sizeof buf, buf};
    USHORT len = 0;
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &name, &len, &got), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(got.Buffer, got.Length / 2), u"SN42");
    ULONG n = 0;
    // The value was stored as a string, so reading it as a number fails on its type.
    EXPECT_EQ(WdfRegistryQueryULong(key, &name, &n), STATUS_OBJECT_TYPE_MISMATCH);
    WdfRegistryClose(key);
    // The path is made of the card's hardware ID and its instance ID, so it changes whenever
    // card() does.
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1D1D&DEV_1010&SUBSYS_10101D1D&"
                          u"REV_01\\4&1234&0&0008\\Device Parameters";
    UNICODE_STRING p;
    RtlInitUnicodeString(&p, path.c_str());
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &p, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h;
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_SUCCESS);
    ZwClose(h);

    BUS_INTERFACE_STANDARD bus;
    ASSERT_EQ(WdfFdoQueryForInterface(dev, &GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)&bus, sizeof bus, 1, nullptr),
              STATUS_SUCCESS);
    uint8_t cfg[64] = {};
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, cfg, 0, 64), 64u);
    EXPECT_EQ(cfg[0] | cfg[1] << 8, 0x1D1D);
    // The space ends at 256 bytes, so a read of 16 from offset 250 is cut to 6, and one that
    // starts at 256 gives 0.
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, cfg, 250, 16), 6u);
    EXPECT_EQ(bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, cfg, 256, 4), 0u);
    // The query took a reference for the caller, who has to drop it through the interface itself.
    EXPECT_EQ(nrvkmdf::bus_interface_references(dev), 1);
    bus.InterfaceDereference(bus.Context);
    EXPECT_EQ(nrvkmdf::bus_interface_references(dev), 0);
    shutdown();
    nrvplat::pci_detach(3, 0, 0);
}

}  // namespace
