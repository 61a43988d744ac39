// The framework's I/O side: the driver object's dispatch routines, file objects with their contexts,
// queues with their two gates, and requests (parameters, buffers, completion exactly once).
#include <algorithm>
#include <deque>

#include "framework.h"
#include "nrvplat/kernel.h"
#include "pointer_set.h"

namespace nrvkmdf::detail {
namespace {

// Completed requests stay allocated for a while, so that a second completion is recognised as such
// rather than as a stray pointer.
constexpr size_t kRetiredKept = 4096;
// Guards the deque and the set together. Both hold the same pointers, so a change to one without
// the other would make was_retired give wrong answers or leave records undeleted.
std::mutex g_retired_mu;
std::deque<Request*> g_retired;
PointerSet g_retired_set;

// Takes over a request record that object_retire has already emptied. Once 4096 are kept, the
// 4097th pushes out the oldest, so memory stays bounded and a very late second completion is seen
// as a stray handle instead.
void retire(Request* r) {
    Request* drop = nullptr;
    {
        std::lock_guard lk(g_retired_mu);
        g_retired.push_back(r);
        g_retired_set.insert(r);
        if (g_retired.size() > kRetiredKept) {
            drop = g_retired.front();
            g_retired.pop_front();
            g_retired_set.erase(drop);
        }
    }
    // Deleting waits until the lock is dropped, and the record has left the set by then, so no
    // lookup can match a freed address. Deleting null when nothing was pushed out does nothing.
    delete drop;
}

// Compares the pointer value only and does not read through it, so it can be asked about a handle
// whose memory is gone.
bool was_retired(const void* h) {
    std::lock_guard lk(g_retired_mu);
    return g_retired_set.contains(h);
}

// A handle is live or retired, never both: a request leaves the live table before it is retired, and its
// record is freed only after it leaves the retired ones. So one look at the live table decides.
Request* request_of(WDFREQUEST h, const char* routine) {
    auto* o = static_cast<Object*>((void*)h);
    // Liveness is looked up before anything is read through the pointer; the kind field below may
    // be read only once this has passed.
    if (!o || !object_live(o)) {
        misuse(routine, o && was_retired(h) ? "request already completed" : "not a live framework handle");
        return nullptr;
    }
    if (o->kind != Kind::request) {
        misuse(routine, "handle of another kind");
        return nullptr;
    }
    return static_cast<Request*>(o);
}

IO_STACK_LOCATION* stack(Request* r) { return IoGetCurrentIrpStackLocation(r->irp); }

// The queue field stays null here and is set only by deliver. A request that is held, or that
// opens a file, therefore does not count as owned by any queue.
Request* new_request(Device* d, IRP* irp) {
    auto* r = new Request;
    r->irp = irp;
    r->device = d;
    object_init(r, d->init.has_request_attributes ? &d->init.request_attributes : nullptr, nullptr);
    return r;
}

NTSTATUS complete_irp(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the request to the driver. The callback may complete it before returning, so neither the
// request nor its stack location is touched after a callback.
void deliver(Queue* q, Request* r) {
    r->queue = q;
    {
        std::lock_guard lk(q->mu);
        // Counted before the callback runs, because a completion inside the callback already takes
        // one off. Counting afterwards would leave the queue at one for good, and a stop would
        // wait forever.
        q->owned++;
    }
    IO_STACK_LOCATION* s = stack(r);
    const WDF_IO_QUEUE_CONFIG& c = q->config;
    switch (s->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
        if (c.EvtIoDeviceControl) {
            c.EvtIoDeviceControl((WDFQUEUE)q, (WDFREQUEST)r, s->Parameters.DeviceIoControl.OutputBufferLength,
                                 s->Parameters.DeviceIoControl.InputBufferLength,
                                 s->Parameters.DeviceIoControl.IoControlCode);
            return;
        }
        break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        if (c.EvtIoInternalDeviceControl) {
            c.EvtIoInternalDeviceControl((WDFQUEUE)q, (WDFREQUEST)r, s->Parameters.DeviceIoControl.OutputBufferLength,
                                         s->Parameters.DeviceIoControl.InputBufferLength,
                                         s->Parameters.DeviceIoControl.IoControlCode);
            return;
        }
        break;
    case IRP_MJ_READ:
        if (c.EvtIoRead) {
            c.EvtIoRead((WDFQUEUE)q, (WDFREQUEST)r, s->Parameters.Read.Length);
            return;
        }
        break;
    case IRP_MJ_WRITE:
        if (c.EvtIoWrite) {
            c.EvtIoWrite((WDFQUEUE)q, (WDFREQUEST)r, s->Parameters.Write.Length);
            return;
        }
        break;
    default:
        break;
    }
    // Reached when the queue has no callback for this request type, so a specific callback wins
    // over the default one.
    if (c.EvtIoDefault) {
        c.EvtIoDefault((WDFQUEUE)q, (WDFREQUEST)r);
        return;
    }
    // Nobody took the request, so it is failed through the normal completion path, which also
    // takes back the count added above.
    WdfRequestComplete((WDFREQUEST)r, STATUS_INVALID_DEVICE_REQUEST);
}

// Delivers held requests, in arrival order, on the thread that opened the gate.
void drain(Queue* q) {
    while (true) {
        Request* r = nullptr;
        {
            std::lock_guard lk(q->mu);
            // The gate is checked again for every request, since the callback just run may have
            // stopped the queue. What is left stays held for the next opening.
            if (!q->open() || q->held.empty()) return;
            r = q->held.front();
            q->held.erase(q->held.begin());
        }
        // Runs without the queue's lock: the callback may complete the request or stop the queue,
        // and both take that same non-recursive lock.
        deliver(q, r);
    }
}

void present(Queue* q, Request* r) {
    {
        std::lock_guard lk(q->mu);
        // A request also waits when the gate is open but older ones are still held; otherwise it
        // would overtake them while drain is working through the list.
        if (!q->open() || !q->held.empty()) {
            q->held.push_back(r);
            return;
        }
    }
    deliver(q, r);
}

// Finds the framework's device behind a WDM device object, or null once that device has been
// deleted, so the dispatch routines can answer late requests without using a dead record.
Device* device_of(DEVICE_OBJECT* wdm) {
    auto* d = wdm ? static_cast<Device*>(wdm->FrameworkContext) : nullptr;
    return d && object_live(d) ? d : nullptr;
}

// Makes the file object first, then lets the driver decide on the open if it registered a create
// callback. Without one the open succeeds at once.
NTSTATUS dispatch_create(DEVICE_OBJECT* wdm, IRP* irp) {
    Device* d = device_of(wdm);
    if (!d) return complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
    FILE_OBJECT* fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
    auto* f = new File;
    f->device = d;
    f->wdm = fo;
    if (!object_init(f, d->init.has_file_attributes ? &d->init.file_attributes : nullptr, d)) {
        delete f;
        return complete_irp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // This link is how later requests on the same file object find the framework's record through
    // file_of. It is cleared on close and when the create fails.
    if (fo) fo->FsContext = f;
    if (!d->init.has_file_config || !d->init.file_config.EvtDeviceFileCreate) return complete_irp(irp, STATUS_SUCCESS, 0);
    Request* r = new_request(d, irp);
    r->is_create = true;
    r->create_file = f;
    // Marked before the callback, which may complete the IRP on the spot. From here the routine
    // must return STATUS_PENDING whatever the callback did, and must not touch the IRP again.
    IoMarkIrpPending(irp);
    d->init.file_config.EvtDeviceFileCreate((WDFDEVICE)d, (WDFREQUEST)r, (WDFFILEOBJECT)f);
    return STATUS_PENDING;
}

File* file_of(FILE_OBJECT* fo) {
    auto* f = fo ? static_cast<File*>(fo->FsContext) : nullptr;
    // The liveness test comes before the kind test because reading the kind goes through the
    // pointer.
    return f && object_live(f) && f->kind == Kind::file ? f : nullptr;
}

// Cleanup only tells the driver that the last handle is gone. The file object and its context stay
// until close, as requests may still refer to them.
NTSTATUS dispatch_cleanup(DEVICE_OBJECT* wdm, IRP* irp) {
    Device* d = device_of(wdm);
    File* f = file_of(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (d && f && d->init.has_file_config && d->init.file_config.EvtFileCleanup)
        d->init.file_config.EvtFileCleanup((WDFFILEOBJECT)f);
    return complete_irp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS dispatch_close(DEVICE_OBJECT* wdm, IRP* irp) {
    Device* d = device_of(wdm);
    FILE_OBJECT* fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
    File* f = file_of(fo);
    if (f) {
        if (d && d->init.has_file_config && d->init.file_config.EvtFileClose)
            d->init.file_config.EvtFileClose((WDFFILEOBJECT)f);
        // Deleted after the close callback, so the driver can still use the file's context there.
        // Clearing the link afterwards makes file_of return null for this file object.
        object_delete(f);
        fo->FsContext = nullptr;
    }
    return complete_irp(irp, STATUS_SUCCESS, 0);
}

// Routes a read, write or control request to a queue by its major function. The request is then
// delivered on this thread or held, depending on the queue's gates.
NTSTATUS dispatch_io(DEVICE_OBJECT* wdm, IRP* irp) {
    Device* d = device_of(wdm);
    if (!d) return complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    Queue* q = nullptr;
    {
        // Held only for the lookup. The driver's callback, reached through present, may create a
        // queue or set up routing, which takes this lock again.
        std::lock_guard lk(tree_lock());
        auto it = d->routing.find(major);
        // With only a default queue the map holds just the 0xFF entry, so a read finds nothing
        // under IRP_MJ_READ and lands there. With a read queue configured, reads go to it and
        // writes still fall back.
        if (it == d->routing.end()) it = d->routing.find(0xFF);  // the default queue
        if (it != d->routing.end()) q = it->second;
    }
    if (!q) return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    Request* r = new_request(d, irp);
    IoMarkIrpPending(irp);
    present(q, r);
    return STATUS_PENDING;
}

// The framework's own handling of a PnP request, reached directly or after the driver's preprocess
// callback passed it on. Requests other than bus relations are completed with the status they
// already carry.
NTSTATUS framework_pnp(Device* d, IRP* irp) {
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    if (s->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS && s->Parameters.QueryDeviceRelations.Type == BusRelations)
        return relations_reached_framework(d, irp);
    // Copied before completion, since the IRP may be freed as soon as IoCompleteRequest has been
    // called.
    NTSTATUS st = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

NTSTATUS dispatch_pnp(DEVICE_OBJECT* wdm, IRP* irp) {
    Device* d = device_of(wdm);
    if (!d) return complete_irp(irp, STATUS_NO_SUCH_DEVICE, 0);
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    const auto& minors = d->init.preprocess_minors;
    // An empty list of minor codes means the callback wants all of them. Once called, it owns the
    // IRP, and its return value is the dispatch result.
    if (d->init.preprocess && s->MajorFunction == d->init.preprocess_major &&
        (minors.empty() || std::find(minors.begin(), minors.end(), s->MinorFunction) != minors.end()))
        return d->init.preprocess((WDFDEVICE)d, irp);
    return framework_pnp(d, irp);
}

NTSTATUS dispatch_unsupported(DEVICE_OBJECT*, IRP* irp) { return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0); }

// Shared by both retrieve calls: finds the buffer and length for one direction from the request's
// stack location. The outputs are cleared first, so on failure they hold null and zero; either may
// be omitted.
NTSTATUS retrieve(Request* r, bool input, size_t min, PVOID* buffer, size_t* length) {
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    IRP* irp = r->irp;
    IO_STACK_LOCATION* s = stack(r);
    void* buf = nullptr;
    size_t len = 0;
    switch (s->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        // The low two bits of a control code give the transfer method: 0 buffered, 1 and 2 direct,
        // 3 neither. A code ending in hex 6 gives 2, so its input comes from the system buffer and
        // its output from the MDL.
        ULONG method = s->Parameters.DeviceIoControl.IoControlCode & 3;
        len = input ? s->Parameters.DeviceIoControl.InputBufferLength : s->Parameters.DeviceIoControl.OutputBufferLength;
        if (method == 3) {
            // Raw caller addresses are only handed out for requests made inside the kernel.
            if (irp->RequestorMode != KernelMode) return STATUS_INVALID_DEVICE_REQUEST;
            buf = input ? s->Parameters.DeviceIoControl.Type3InputBuffer : irp->UserBuffer;
        } else if (method == 0 || input) {
            buf = irp->AssociatedIrp.SystemBuffer;
        } else {
            buf = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPoolPriority) : nullptr;
        }
        break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        // A write carries only input and a read only output, so asking for the other direction
        // fails instead of returning the same buffer under the wrong meaning.
        if ((input && s->MajorFunction != IRP_MJ_WRITE) || (!input && s->MajorFunction != IRP_MJ_READ))
            return STATUS_INVALID_DEVICE_REQUEST;
        len = input ? s->Parameters.Write.Length : s->Parameters.Read.Length;
        // An MDL is present when the device uses direct I/O; otherwise the data is in the system
        // buffer. The driver need not know which.
        buf = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, HighPoolPriority)
                              : irp->AssociatedIrp.SystemBuffer;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer fails even when the minimum is 0, and so does an MDL that could not be
    // mapped. With a minimum of 16, a length of 8 fails, while 64 succeeds and reports the full
    // 64.
    if (!buf || len == 0 || len < min) return STATUS_BUFFER_TOO_SMALL;
    if (buffer) *buffer = buf;
    if (length) *length = len;
    return STATUS_SUCCESS;
}

}  // namespace

void install_dispatch(DRIVER_OBJECT* wdm) {
    // Fills the whole table first so that no entry is left without a routine; the assignments
    // below must come after it or they would be overwritten.
    for (auto& f : wdm->MajorFunction) f = dispatch_unsupported;
    wdm->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
    wdm->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
    wdm->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
    wdm->MajorFunction[IRP_MJ_READ] = dispatch_io;
    wdm->MajorFunction[IRP_MJ_WRITE] = dispatch_io;
    wdm->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_io;
    wdm->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch_io;
    wdm->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
}

// Moves the power gate only. Going down, drain finds a power-managed queue closed and returns at
// once; going up, held requests are delivered here, before the call returns, unless the driver has
// stopped the queue.
void queue_set_power(Queue* q, bool powered) {
    {
        std::lock_guard lk(q->mu);
        q->powered = powered;
    }
    drain(q);
}

// Does not close a gate itself, so the caller must do that first or new deliveries can keep the
// count up. Held requests are not waited for.
void queue_wait_owned(Queue* q) {
    std::unique_lock lk(q->mu);
    nrvplat::wait_on_driver(lk, q->owned_cv, [q] { return q->owned == 0; });
}

// Requests still held when their device goes answer as a vanished device does.
void queue_flush_held(Queue* q) {
    std::vector<Request*> held;
    {
        std::lock_guard lk(q->mu);
        // Taken out in one step, so drain can no longer deliver any of them and they can be
        // completed without the lock. They were never delivered, so the owned count stays as it
        // is.
        held.swap(q->held);
    }
    for (Request* r : held) WdfRequestComplete((WDFREQUEST)r, STATUS_NO_SUCH_DEVICE);
}

NTSTATUS dispatch_preprocessed(Device* d, IRP* irp) { return framework_pnp(d, irp); }

// The last request the driver owned is completed: a stop waiting for it is done.
void queue_request_done(Queue* q) {
    std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> waiters;
    {
        std::lock_guard lk(q->mu);
        // The test keeps the unsigned count from wrapping below zero.
        if (q->owned) q->owned--;
        if (q->owned) return;
        // Swapping empties the list under the lock, so each stop callback runs once. With three
        // requests owned, the first two completions return above and the third gets here.
        waiters.swap(q->stop_waiters);
        q->owned_cv.notify_all();
    }
    // Called without the lock, because a stop callback may well restart the queue, which takes it.
    for (auto& [fn, ctx] : waiters) fn((WDFQUEUE)q, ctx);
}

// Frees the records still kept. After this a second completion of one of those requests is
// reported as a stray handle.
void retired_clear() {
    std::lock_guard lk(g_retired_mu);
    for (Request* r : g_retired) delete r;
    g_retired.clear();
    g_retired_set.clear();
}

}  // namespace nrvkmdf::detail

using namespace nrvkmdf::detail;

// Reports how many requests wait behind the gates, not those the driver owns. A dead handle gives
// 0 without a fault.
size_t nrvkmdf::held_requests(WDFQUEUE queue) {
    auto* q = static_cast<nrvkmdf::detail::Queue*>((void*)queue);
    if (!object_live(q)) return 0;
    std::lock_guard lk(q->mu);
    return q->held.size();
}

extern "C" {

// ---- Queues --------------------------------------------------------------------------------------------

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue) {
    auto* d = as<nrvkmdf::detail::Device>(Device, Kind::device, "WdfIoQueueCreate");
    if (!d || !Config || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) return STATUS_INVALID_PARAMETER;
    if (Config->DispatchType != WdfIoQueueDispatchParallel) {
        misuse("WdfIoQueueCreate", "only parallel dispatch is offered");
        return STATUS_NOT_SUPPORTED;
    }
    auto* q = new nrvkmdf::detail::Queue;
    q->device = d;
    q->config = *Config;
    // Any setting other than WdfFalse, the default included, makes the queue follow the device's
    // power state.
    q->power_managed = Config->PowerManaged != WdfFalse;
    // A power-managed queue created before the device reaches D0 starts closed and holds its
    // requests until queue_set_power opens it; one created in D0 delivers at once.
    q->powered = d->in_d0;
    if (!object_init(q, QueueAttributes, d)) {
        delete q;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        std::lock_guard lk(tree_lock());
        // Published only once fully set up, because dispatch_io on another thread can pick the
        // queue from the routing map as soon as this lock is released.
        d->queues.push_back(q);
        if (Config->DefaultQueue) d->routing[0xFF] = q;
    }
    if (Queue) *Queue = (WDFQUEUE)q;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType) {
    auto* d = as<nrvkmdf::detail::Device>(Device, Kind::device, "WdfDeviceConfigureRequestDispatching");
    auto* q = as<nrvkmdf::detail::Queue>(Queue, Kind::queue, "WdfDeviceConfigureRequestDispatching");
    // A queue can serve only the device it was created on.
    if (!d || !q || q->device != d) return STATUS_INVALID_PARAMETER;
    switch (RequestType) {
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite:
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        break;
    default:
        misuse("WdfDeviceConfigureRequestDispatching", "request type not offered");
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lk(tree_lock());
    // Each type can be routed once; a second attempt fails and leaves the first route in place.
    // The key equals the IRP major function, which is what dispatch_io looks up.
    if (d->routing.count((UCHAR)RequestType)) return STATUS_INVALID_DEVICE_STATE;
    d->routing[(UCHAR)RequestType] = q;
    return STATUS_SUCCESS;
}

void WdfIoQueueStart(WDFQUEUE Queue) {
    auto* q = as<nrvkmdf::detail::Queue>(Queue, Kind::queue, "WdfIoQueueStart");
    if (!q) return;
    {
        std::lock_guard lk(q->mu);
        q->started = true;
    }
    // Outside the block above, since drain takes the queue's lock itself. The driver's callbacks
    // can therefore run before this call returns.
    drain(q);
}

void WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context) {
    auto* q = as<nrvkmdf::detail::Queue>(Queue, Kind::queue, "WdfIoQueueStop");
    if (!q) return;
    // The queue counts as stopped once the requests the driver owns are completed.
    {
        std::lock_guard lk(q->mu);
        q->started = false;
        // The count is tested and the callback stored under one lock, so the last completion
        // cannot slip in between and leave the callback waiting. Without a callback the gate is
        // simply closed.
        if (q->owned && StopComplete) {
            q->stop_waiters.emplace_back(StopComplete, Context);
            return;
        }
    }
    // Nothing is owned, so the callback runs here on the caller's thread, before the call returns.
    if (StopComplete) StopComplete(Queue, Context);
}

// Must not be called by code that itself still has to complete a request from this queue, as it
// would wait for itself. New arrivals are held meanwhile.
void WdfIoQueueStopSynchronously(WDFQUEUE Queue) {
    auto* q = as<nrvkmdf::detail::Queue>(Queue, Kind::queue, "WdfIoQueueStopSynchronously");
    if (!q) return;
    std::unique_lock lk(q->mu);
    q->started = false;
    nrvplat::wait_on_driver(lk, q->owned_cv, [q] { return q->owned == 0; });
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    auto* q = as<nrvkmdf::detail::Queue>(Queue, Kind::queue, "WdfIoQueueGetDevice");
    return q ? (WDFDEVICE)q->device : nullptr;
}

// ---- Requests ------------------------------------------------------------------------------------------

void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestGetParameters");
    if (!r || !Parameters) return;
    IO_STACK_LOCATION* s = stack(r);
    // Comes first because it resets the whole structure. Requests of other types, such as creates,
    // get only the type and minor code filled in.
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    Parameters->Type = (WDF_REQUEST_TYPE)s->MajorFunction;
    Parameters->MinorFunction = s->MinorFunction;
    switch (s->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
        Parameters->Parameters.DeviceIoControl.OutputBufferLength = s->Parameters.DeviceIoControl.OutputBufferLength;
        Parameters->Parameters.DeviceIoControl.InputBufferLength = s->Parameters.DeviceIoControl.InputBufferLength;
        Parameters->Parameters.DeviceIoControl.IoControlCode = s->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.DeviceIoControl.Type3InputBuffer = s->Parameters.DeviceIoControl.Type3InputBuffer;
        break;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        // Internal control requests are passed as four generic arguments. The control code is read
        // through the device-control view because it occupies the same place as the third
        // argument.
        Parameters->Parameters.Others.Arg1 = s->Parameters.Others.Argument1;
        Parameters->Parameters.Others.Arg2 = s->Parameters.Others.Argument2;
        Parameters->Parameters.Others.IoControlCode = s->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.Others.Arg4 = s->Parameters.Others.Argument4;
        break;
    case IRP_MJ_READ:
        Parameters->Parameters.Read.Length = s->Parameters.Read.Length;
        Parameters->Parameters.Read.Key = s->Parameters.Read.Key;
        Parameters->Parameters.Read.DeviceOffset = s->Parameters.Read.ByteOffset.QuadPart;
        break;
    case IRP_MJ_WRITE:
        Parameters->Parameters.Write.Length = s->Parameters.Write.Length;
        Parameters->Parameters.Write.Key = s->Parameters.Write.Key;
        Parameters->Parameters.Write.DeviceOffset = s->Parameters.Write.ByteOffset.QuadPart;
        break;
    default:
        break;
    }
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestRetrieveInputBuffer");
    if (!r) return STATUS_INVALID_PARAMETER;
    return retrieve(r, true, MinimumRequiredLength, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestRetrieveOutputBuffer");
    if (!r) return STATUS_INVALID_PARAMETER;
    return retrieve(r, false, MinimumRequiredSize, Buffer, Length);
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestWdmGetIrp");
    return r ? r->irp : nullptr;
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestGetFileObject");
    if (!r) return nullptr;
    // A create uses the record that dispatch_create stored, which works even when the IRP has no
    // WDM file object to look it up through.
    if (r->is_create) return (WDFFILEOBJECT)r->create_file;
    return (WDFFILEOBJECT)file_of(stack(r)->FileObject);
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestGetRequestorMode");
    return r ? r->irp->RequestorMode : KernelMode;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestGetIoQueue");
    // Null for a create request, which goes straight to the file-create callback and never passes
    // through a queue.
    return r ? (WDFQUEUE)r->queue : nullptr;
}

void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    // Only remembered here; WdfRequestComplete passes it on. WdfRequestCompleteWithInformation
    // uses its own argument instead.
    if (nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestSetInformation")) r->information = Information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request) {
    nrvkmdf::detail::Request* r = request_of(Request, "WdfRequestGetInformation");
    return r ? r->information : 0;
}

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    auto* r = static_cast<nrvkmdf::detail::Request*>((void*)Request);
    const bool live = r && object_live(r);
    // A second completion shows up in two ways: the record is still live but already marked, or it
    // has moved to the retired ones. The mark is read only when the record is live.
    if (live ? r->completed : was_retired(r)) {
        nrvplat::report_fault("MULTIPLE_IRP_COMPLETE_REQUESTS", 0x44, nrvplat::FaultClass::fatal,
                              "WdfRequestComplete", (uint64_t)(uintptr_t)r, 0, 0, 0,
                              "request completed a second time (status 0x%08X)", (unsigned)Status);
        return;
    }
    if (!live) {
        misuse("WdfRequestComplete", "not a live framework handle");
        return;
    }
    if (r->kind != Kind::request) {
        misuse("WdfRequestComplete", "handle of another kind");
        return;
    }
    r->completed = true;
    // The IRP and the queue are copied out now, because after retire below the record belongs to
    // the retired list and may be freed by later completions.
    IRP* irp = r->irp;
    nrvkmdf::detail::Queue* q = r->queue && object_live(r->queue) ? r->queue : nullptr;
    // A failed open gets no cleanup or close, so the file object made by dispatch_create is
    // deleted here. Its WDM file object is read first, as the record is gone afterwards.
    if (r->is_create && !NT_SUCCESS(Status)) {
        FILE_OBJECT* fo = r->create_file ? r->create_file->wdm : nullptr;
        if (r->create_file) object_delete(r->create_file);
        if (fo) fo->FsContext = nullptr;
    }
    // The request's context goes with it; its record is kept to recognise a second completion.
    object_retire(r);
    retire(r);
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = Information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Comes after the IRP is completed, so whoever waits for the queue to empty finds the driver's
    // last request really finished. Requests without a queue skip it.
    if (q) queue_request_done(q);
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    auto* r = static_cast<nrvkmdf::detail::Request*>((void*)Request);
    // Read while the request is still live. If the driver set 16 earlier, the IRP reports 16; if
    // it set nothing, 0. A dead handle also gives 0 and is reported by the call below.
    ULONG_PTR info = object_live(r) ? r->information : 0;
    WdfRequestCompleteWithInformation(Request, Status, info);
}

// ---- File objects --------------------------------------------------------------------------------------

PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject) {
    auto* f = as<File>(FileObject, Kind::file, "WdfFileObjectGetFileName");
    // Points into the WDM file object and is not a copy, so the caller must not free it or keep it
    // beyond the file object.
    return f && f->wdm ? &f->wdm->FileName : nullptr;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject) {
    auto* f = as<File>(FileObject, Kind::file, "WdfFileObjectGetDevice");
    return f ? (WDFDEVICE)f->device : nullptr;
}

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject) {
    auto* f = as<File>(FileObject, Kind::file, "WdfFileObjectWdmGetFileObject");
    return f ? f->wdm : nullptr;
}

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp) {
    auto* d = as<nrvkmdf::detail::Device>(Device, Kind::device, "WdfDeviceWdmDispatchPreprocessedIrp");
    if (!d || !Irp) return STATUS_INVALID_PARAMETER;
    // The preprocess callback skipped its stack location to pass the request on; the framework takes it back.
    Irp->CurrentLocation--;
    // The index and the pointer name the same stack location and must move together. If the skip
    // went from 2 to 3, both return to 2, and framework_pnp then reads the driver's own location.
    Irp->Tail.Overlay.CurrentStackLocation--;
    // Goes straight to the framework's handling, not back through dispatch_pnp, which would call
    // the preprocess callback again without end.
    return dispatch_preprocessed(d, Irp);
}

}  // extern "C"
