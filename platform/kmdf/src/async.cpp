// Work items on the system worker threads, and interrupt objects on the kernel's interrupt controller
// with their DPCs on the interrupt's target processor.
#include "framework.h"
#include "nrvplat/hardware.h"
#include "nrvplat/kernel.h"
#include "nrvplat/objects.h"

namespace nrvkmdf::detail {
namespace {

// Lock order is this lock first, then an item's own mu; work_run nests them that way, and
// workitem_detach drops this one before it takes mu.
std::mutex g_work_mu;  // orders a run's start against the item's deletion

// Queued closures hold the shared token instead of the item. A run that starts after
// workitem_detach has cleared the token finds null and returns without touching memory that may be
// gone.
void work_run(const std::shared_ptr<std::atomic<WorkItem*>>& token) {
    WorkItem* w;
    {
        // The token is read and running is set under one hold of the global lock. A detach
        // therefore either clears the token first, and this run does nothing, or comes later and
        // sees running set.
        std::lock_guard lk(g_work_mu);
        w = token->load();
        if (!w) return;
        std::lock_guard wl(w->mu);
        // Cleared before the callback, so an enqueue made while the callback runs is accepted and
        // queues another run instead of being folded into this one.
        w->queued = false;
        w->running = true;
        w->runner = (uint64_t)(uintptr_t)PsGetCurrentThreadId();
    }
    // No lock is held here, which lets the callback enqueue, or start the deletion of, its own
    // item without blocking on mu.
    w->config.EvtWorkItemFunc((WDFWORKITEM)w);
    bool remove;
    {
        std::lock_guard wl(w->mu);
        w->running = false;
        w->runner = 0;
        // Copied while mu is held, because the deletion below has to wait until running is clear
        // and the lock is released.
        remove = w->delete_pending;
        w->idle.notify_all();
    }
    if (remove) object_delete(w);
}

BOOLEAN isr_entry(void* context, uint32_t message) {
    auto* i = static_cast<Interrupt*>(context);
    return i->config.EvtInterruptIsr((WDFINTERRUPT)i, message);
}

// The platform takes a bool handler; any result other than FALSE counts as true.
bool isr_trampoline(void* context, uint32_t message) { return isr_entry(context, message) != FALSE; }

// The context is the Interrupt that WdfInterruptCreate gave to KeInitializeDpc. The DPC callback
// is optional, unlike the ISR, so it is tested before the call.
void dpc_routine(KDPC*, PVOID context, PVOID, PVOID) {
    auto* i = static_cast<Interrupt*>(context);
    if (i->config.EvtInterruptDpc) i->config.EvtInterruptDpc((WDFINTERRUPT)i, (WDFOBJECT)i->device);
}

}  // namespace

// Clearing the token stops runs that have not started; the wait then deals with one that has. The
// order matters: waiting first would let a queued run start after the wait ended.
void workitem_detach(WorkItem* w) {
    {
        std::lock_guard lk(g_work_mu);
        w->token->store(nullptr);
    }
    std::unique_lock wl(w->mu);
    uint64_t self = (uint64_t)(uintptr_t)PsGetCurrentThreadId();
    // A callback that deletes its own item gets here on the runner thread. Waiting for itself
    // would never end, so that thread passes straight through.
    nrvplat::wait_on_driver(wl, w->idle, [&] { return !w->running || w->runner == self; });
}

// Pairs the objects with the translated interrupt descriptors by position. With a list of memory,
// interrupt A and interrupt B, the object of index 0 gets A and index 1 gets B; an object of index
// 2 has no resource and is skipped.
void interrupts_connect(Device* d) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> irqs;
    if (d->translated)
        for (auto& c : d->translated->cm)
            if (c.Type == CmResourceTypeInterrupt) irqs.push_back(c);
    for (Interrupt* i : d->interrupts) {
        // A line goes to the first object only; the others stay unconnected and never fire.
        if (i->index >= irqs.size() || i->connection) continue;
        i->has_resource = true;
        i->resource = irqs[i->index];
        bool msi = i->resource.Flags & CM_RESOURCE_INTERRUPT_MESSAGE;
        // Messages are numbered like the objects, so index 2 listens to message 2. A line-based
        // interrupt has no message and uses 0.
        i->message = msi ? i->index : 0;
        // Each later object gets a higher level: index 0 runs at 5, index 2 at 7.
        i->irql = (KIRQL)(5 + i->index);
        i->connection = nrvplat::irq_connect(i->resource.u.Interrupt.Vector, i->resource.u.Interrupt.Group,
                                             i->resource.u.Interrupt.Affinity, isr_trampoline, i, i->irql, i->message);
        // A failed connection leaves the resource recorded, so WdfInterruptGetInfo still describes
        // it, but the enable callback is not called.
        if (!i->connection) continue;
        // The DPC is steered to the processor the interrupt arrives on. If no processor can be
        // named, the DPC keeps its default target.
        uint32_t cpu = nrvplat::irq_target_processor(i->connection);
        PROCESSOR_NUMBER pn{};
        if (cpu != INVALID_PROCESSOR_INDEX && NT_SUCCESS(KeGetProcessorNumberFromIndex(cpu, &pn)))
            KeSetTargetProcessorDpcEx(&i->dpc, &pn);
        if (i->config.EvtInterruptEnable) i->config.EvtInterruptEnable((WDFINTERRUPT)i, (WDFDEVICE)d);
    }
}

void interrupts_disconnect(Device* d) {
    bool any = false;
    for (Interrupt* i : d->interrupts) {
        if (!i->connection) continue;
        // The driver's disable callback runs while the ISR is still connected; only then is the
        // connection taken down.
        if (i->config.EvtInterruptDisable) i->config.EvtInterruptDisable((WDFINTERRUPT)i, (WDFDEVICE)d);
        nrvplat::irq_disconnect(i->connection);
        // Zero marks the object as unconnected, so a later interrupts_connect can connect it again
        // and the destructor does not disconnect twice.
        i->connection = 0;
        any = true;
    }
    // A DPC the last ISR queued runs before D0 exit and the release of the hardware it works on.
    if (any) KeFlushQueuedDpcs();
}

// The interrupt goes first, since an ISR still connected could queue the DPC again after its
// removal.
Interrupt::~Interrupt() {
    if (connection) nrvplat::irq_disconnect(connection);
    KeRemoveQueueDpc(&dpc);
}

}  // namespace nrvkmdf::detail

using namespace nrvkmdf::detail;

extern "C" {

// ---- Work items ----------------------------------------------------------------------------------------

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItem) {
    if (WorkItem) *WorkItem = nullptr;
    // object_init gets no default parent here, so the parent must come from the attributes.
    if (!Config || !Config->EvtWorkItemFunc || !Attributes || !Attributes->ParentObject) {
        misuse("WdfWorkItemCreate", "a work item needs a function and a parent object");
        return STATUS_INVALID_PARAMETER;
    }
    if (!object_of(Attributes->ParentObject, "WdfWorkItemCreate")) return STATUS_INVALID_PARAMETER;
    auto* w = new nrvkmdf::detail::WorkItem;
    w->config = *Config;
    // On failure the item still belongs to this function, which frees it.
    if (!object_init(w, Attributes, nullptr)) {
        delete w;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (WorkItem) *WorkItem = (WDFWORKITEM)w;
    return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM WorkItem) {
    auto* w = as<nrvkmdf::detail::WorkItem>(WorkItem, Kind::workitem, "WdfWorkItemEnqueue");
    if (!w) return;
    {
        std::lock_guard wl(w->mu);
        if (w->queued || w->delete_pending) return;  // a queued item runs once for all its enqueues
        w->queued = true;
    }
    // The closure captures the token alone, so it stays valid even if the item is deleted before a
    // worker thread gets to it.
    auto token = w->token;
    nrvplat::queue_system_work([token] { work_run(token); });
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem) {
    auto* w = as<nrvkmdf::detail::WorkItem>(WorkItem, Kind::workitem, "WdfWorkItemGetParentObject");
    if (!w) return nullptr;
    std::lock_guard lk(tree_lock());
    return w->parent;
}

// Returns once nothing is queued or running. The wait wakes every 5 ms as well as on notification,
// so that a halt is noticed even when no run ends.
void WdfWorkItemFlush(WDFWORKITEM WorkItem) {
    auto* w = as<nrvkmdf::detail::WorkItem>(WorkItem, Kind::workitem, "WdfWorkItemFlush");
    if (!w) return;
    uint64_t self = (uint64_t)(uintptr_t)PsGetCurrentThreadId();
    std::unique_lock wl(w->mu);
    // The callback would be waiting for its own end.
    if (w->runner == self) {
        misuse("WdfWorkItemFlush", "flush from the item's own callback");
        return;
    }
    // Wake-ups come from the end of a run; a queued item that has not started yet is waited for too.
    while ((w->queued || w->running) && !nrvplat::halted()) w->idle.wait_for(wl, std::chrono::milliseconds(5));
    nrvplat::park_if_halted();
}

// ---- Interrupts ----------------------------------------------------------------------------------------

NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT* Interrupt) {
    if (Interrupt) *Interrupt = nullptr;
    auto* d = as<nrvkmdf::detail::Device>(Device, Kind::device, "WdfInterruptCreate");
    if (!d || !Configuration || !Configuration->EvtInterruptIsr) return STATUS_INVALID_PARAMETER;
    // interrupts_connect pairs objects with resources by index, so the set of objects has to be
    // complete before the start.
    if (d->started) {
        misuse("WdfInterruptCreate", "interrupts are created before the device starts");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* i = new nrvkmdf::detail::Interrupt;
    i->device = d;
    i->config = *Configuration;
    // Done before object_init because a failure there deletes the object, and the destructor
    // removes this DPC.
    KeInitializeDpc(&i->dpc, dpc_routine, i);
    if (!object_init(i, Attributes, d)) {
        delete i;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        // Index and insertion share one hold of the lock, so two creations cannot take the same
        // index. With two interrupts present, the new one gets index 2 and later the third
        // interrupt descriptor.
        std::lock_guard lk(tree_lock());
        i->index = (unsigned)d->interrupts.size();
        d->interrupts.push_back(i);
    }
    if (Interrupt) *Interrupt = (WDFINTERRUPT)i;
    return STATUS_SUCCESS;
}

// The handle must be a valid interrupt. The result is FALSE when the DPC is already queued, so one
// DPC may have to serve several interrupts.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
    auto* i = static_cast<nrvkmdf::detail::Interrupt*>((void*)Interrupt);
    return KeInsertQueueDpc(&i->dpc, nullptr, nullptr);
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
    auto* i = static_cast<nrvkmdf::detail::Interrupt*>((void*)Interrupt);
    return i && i->magic == Object::kMagic ? (WDFDEVICE)i->device : nullptr;
}

void WdfInterruptGetInfo(WDFINTERRUPT Interrupt, PWDF_INTERRUPT_INFO Info) {
    auto* i = as<nrvkmdf::detail::Interrupt>(Interrupt, Kind::interrupt, "WdfInterruptGetInfo");
    if (!i || !Info || Info->Size != sizeof(WDF_INTERRUPT_INFO)) return;
    // Before interrupts_connect has assigned a resource, the caller gets just these initial
    // values.
    WDF_INTERRUPT_INFO_INIT(Info);
    if (!i->has_resource) return;
    bool msi = i->resource.Flags & CM_RESOURCE_INTERRUPT_MESSAGE;
    Info->TargetProcessorSet = i->resource.u.Interrupt.Affinity;
    Info->Group = i->resource.u.Interrupt.Group;
    Info->MessageNumber = i->message;
    Info->Vector = i->resource.u.Interrupt.Vector;
    Info->Irql = i->irql;
    Info->Mode = msi ? Latched : LevelSensitive;
    Info->Polarity = WdfInterruptActiveHigh;
    Info->MessageSignaled = msi;
    Info->ShareDisposition = i->resource.ShareDisposition;
}

}  // extern "C"
