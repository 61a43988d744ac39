// The Plug and Play and power manager: one PnP thread that loads the driver, adds and starts devices,
// answers bus relations by creating and removing children, powers devices down, removes them and
// unloads the driver, each sequence in the order the system keeps.
#include <algorithm>
#include <deque>
#include <thread>

#include "framework.h"
#include "nrvplat/kernel.h"
#include "nrvplat/objects.h"

namespace nrvkmdf::detail {
namespace {

// Runs driver loading, device start, power changes and removal as tasks on one lazily started
// thread, so these sequences do not overlap. The public calls wrap their work in a task, which
// pnp_run posts and waits for, and pnp_loop takes tasks in posting order. Starting a device leads
// through hardware preparation and D0 entry to a bus-relations request, whose answer is turned
// into removed and created children. Callers load the driver before adding devices, and remove the
// devices before unloading it. The tree lock guards the device lists that other threads read, and
// is dropped before driver callbacks run.
struct PnpThread {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    // Covers the time between a task leaving the deque and its return; without it settle would see
    // an empty deque and return while that task still ran.
    bool busy = false;
    bool stop = false;
    std::thread thread;
    // Filled in before pnp() hands the record out, so pnp_run can compare against it without a
    // lock.
    std::thread::id id;
};

PnpThread* g_pnp = nullptr;
// Guards the g_pnp pointer and the thread's creation; the task queue has its own lock in the
// record.
std::mutex g_pnp_start_mu;
std::vector<Device*> g_fdos;  // in order of device add
// Indexes are not given back when a start fails or a device is removed; counting begins again at 0
// only in reset.
unsigned g_next_index = 0;
DRIVER_OBJECT* g_wdm_driver = nullptr;
std::mutex g_hooks_mu;
ChildHooks g_hooks;

// Hands out a copy so that a hook runs without g_hooks_mu held and may itself call
// set_child_hooks.
ChildHooks hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

void pnp_loop(PnpThread* p) {
    nrvplat::attach_thread("pnp");
    std::unique_lock lk(p->mu);
    while (true) {
        p->cv.wait(lk, [&] { return p->stop || !p->tasks.empty(); });
        // Reached with an empty deque only when stop is set, so tasks already posted are still
        // taken before the thread ends.
        if (p->tasks.empty()) break;
        auto task = std::move(p->tasks.front());
        p->tasks.pop_front();
        // A machine whose power went runs no more of Plug and Play.
        if (nrvplat::halted()) {
            // Dropping a task also shortens the deque, which is what settle waits on.
            p->cv.notify_all();
            continue;
        }
        p->busy = true;
        // The task runs unlocked because it may post further tasks, and pnp_post takes this same
        // mutex.
        lk.unlock();
        task();
        lk.lock();
        p->busy = false;
        p->cv.notify_all();
    }
    lk.unlock();
    nrvplat::detach_thread();
}

PnpThread* pnp() {
    std::lock_guard lk(g_pnp_start_mu);
    if (!g_pnp) {
        g_pnp = new PnpThread;
        g_pnp->thread = std::thread(pnp_loop, g_pnp);
        g_pnp->id = g_pnp->thread.get_id();
    }
    return g_pnp;
}

// Runs the task on the PnP thread and waits for it (at once when called there).
void pnp_run(const std::function<void()>& task) {
    PnpThread* p = pnp();
    // Waiting here for the PnP thread to reach a new task would block it on itself. The inline
    // call also runs ahead of whatever is still queued.
    if (std::this_thread::get_id() == p->id) {
        task();
        return;
    }
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    pnp_post([&] {
        task();
        // done_mu and done_cv live on the waiter's stack. Notifying under the lock keeps the
        // waiter from returning, and destroying them, while the notify is still in progress.
        std::lock_guard lk(done_mu);
        done = true;
        done_cv.notify_all();
    });
    std::unique_lock lk(done_mu);
    nrvplat::wait_on_driver(lk, done_cv, [&] { return done; });
}

// Copies the queue list under the tree lock and then works on the copy, so the lock is not held
// while a queue waits for the driver to complete its requests.
void queues_power(Device* d, bool on) {
    std::vector<Queue*> qs;
    {
        std::lock_guard lk(tree_lock());
        qs = d->queues;
    }
    for (Queue* q : qs) queue_set_power(q, on);
    // Leaving D0, every gate is closed first, then what the driver was given completes before its D0
    // exit runs.
    if (!on)
        for (Queue* q : qs) queue_wait_owned(q);
}

// D0 entry of a device whose hardware is prepared: D0 entry, interrupts, D0 entry post, queues.
NTSTATUS power_up(Device* d, WDF_POWER_DEVICE_STATE from) {
    const auto& cb = d->init.pnp;
    NTSTATUS st = cb.EvtDeviceD0Entry ? cb.EvtDeviceD0Entry((WDFDEVICE)d, from) : STATUS_SUCCESS;
    // in_d0 is still false here, so a later power_off will not call D0 exit for an entry that
    // failed.
    if (!NT_SUCCESS(st)) return st;
    d->in_d0 = true;
    interrupts_connect(d);
    st = cb.EvtDeviceD0EntryPostInterruptsEnabled ? cb.EvtDeviceD0EntryPostInterruptsEnabled((WDFDEVICE)d, from)
                                                   : STATUS_SUCCESS;
    // Undoes the steps in reverse. The queues have not been opened yet, so there is nothing to
    // drain.
    if (!NT_SUCCESS(st)) {
        interrupts_disconnect(d);
        if (cb.EvtDeviceD0Exit) cb.EvtDeviceD0Exit((WDFDEVICE)d, WdfPowerDeviceD3Final);
        d->in_d0 = false;
        return st;
    }
    queues_power(d, true);
    return STATUS_SUCCESS;
}

// Takes children down before their parent. It can be repeated: after power_down, remove_device
// calls it again, finds in_d0 false and goes straight on to releasing the hardware.
void power_off(Device* d, WDF_POWER_DEVICE_STATE to) {
    for (Device* c : d->children) power_off(c, to);
    // A device on its way down is asked for no more relations (a report made during D0 exit waits for
    // the next start).
    d->started = false;
    if (!d->in_d0) return;
    const auto& cb = d->init.pnp;
    // Queues drain while interrupts are still connected, since the driver may need them to
    // complete what it holds; the pre-disable callback also runs before the disconnect, and D0
    // exit after it.
    queues_power(d, false);
    if (cb.EvtDeviceD0ExitPreInterruptsDisabled) cb.EvtDeviceD0ExitPreInterruptsDisabled((WDFDEVICE)d, to);
    interrupts_disconnect(d);
    if (cb.EvtDeviceD0Exit) cb.EvtDeviceD0Exit((WDFDEVICE)d, to);
    d->in_d0 = false;
}

void release(Device* d) {
    if (!d->hardware_prepared) return;
    // Cleared before the callback, so a second call cannot release the same hardware twice.
    d->hardware_prepared = false;
    if (d->init.pnp.EvtDeviceReleaseHardware) d->init.pnp.EvtDeviceReleaseHardware((WDFDEVICE)d, (WDFCMRESLIST)d->translated);
}

// Stops, releases and deletes a device with its children (children first).
void remove_device(Device* d) {
    // A copy, because each removal erases the child from d->children through device_delete.
    // Walking it backwards removes the newest child first.
    std::vector<Device*> kids = d->children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) remove_device(*it);
    // The hook runs only for a child that is still started, and before power_off, so it sees the
    // child in D0.
    if (d->parent_device && d->started) {
        if (auto h = hooks(); h.removing) h.removing((WDFDEVICE)d);
    }
    power_off(d, WdfPowerDeviceD3Final);
    release(d);
    d->started = false;
    device_delete(d);
}

// Creates one child from its description and brings it to D0. The description bytes are the key
// that ties the child to its list entry, so both lookups below compare them whole.
void start_child(Device* parent, ChildList* cl, const std::vector<uint8_t>& description) {
    WDFDEVICE_INIT init;
    init.pdo = true;
    init.parent = parent;
    init.description = description;
    // The callback gets a writable pointer; giving it a copy keeps the original bytes intact for
    // the comparisons that follow.
    std::vector<uint8_t> copy = description;
    NTSTATUS st = cl->config.EvtChildListCreateDevice(
        (WDFCHILDLIST)cl, reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(copy.data()), &init);
    Device* child = init.created;
    // Success without a created device counts as failure too. With the entry erased, a later
    // relations answer tries this child again only if the description has been added to the list
    // anew.
    if (!NT_SUCCESS(st) || !child) {
        if (child) device_delete(child);
        std::lock_guard lk(cl->mu);
        auto& es = cl->entries;
        es.erase(std::remove_if(es.begin(), es.end(), [&](auto& e) { return e.description == description; }),
                 es.end());
        return;
    }
    {
        // Linking the child to its entry stops the next relations answer from creating it a second
        // time.
        std::lock_guard lk(cl->mu);
        for (auto& e : cl->entries)
            if (e.description == description) e.child = child;
    }
    {
        std::lock_guard lk(tree_lock());
        parent->children.push_back(child);
    }
    const auto& cb = child->init.pnp;
    st = cb.EvtDevicePrepareHardware ? cb.EvtDevicePrepareHardware((WDFDEVICE)child, nullptr, nullptr) : STATUS_SUCCESS;
    // A child that fails here stays in the tree and linked to its entry, but not started.
    // sleep_resume passes over it because hardware_prepared is false.
    if (!NT_SUCCESS(st)) return;
    child->hardware_prepared = true;
    if (!NT_SUCCESS(power_up(child, WdfPowerDeviceD3Final))) {
        release(child);
        return;
    }
    child->started = true;
    if (auto h = hooks(); h.started) h.started((WDFDEVICE)child);
}

// The answer of the last bus-relations request against the children that exist.
void apply_relations(Device* d) {
    // Compares three things per entry: whether the answer named it, whether it is still present,
    // and whether it has a child. For example, a present, reported entry without a child is
    // created, an absent entry with a child is removed, and a present entry with a child is left
    // alone.
    ChildList* cl = d->child_list;
    if (!cl) return;
    std::vector<std::vector<uint8_t>> create;
    std::vector<Device*> gone;
    {
        std::lock_guard lk(cl->mu);
        for (auto& e : cl->entries) {
            bool reported = std::find(d->relations.begin(), d->relations.end(), e.description) != d->relations.end();
            if (reported && !e.child) create.push_back(e.description);
            if (!e.present && e.child) gone.push_back(e.child);
        }
        auto& es = cl->entries;
        // Children to remove were collected above, so their entries can go now, together with
        // absent entries that never got a child.
        es.erase(std::remove_if(es.begin(), es.end(), [](auto& e) { return !e.present; }), es.end());
    }
    // Done after cl->mu is released, because device_delete and start_child lock it themselves and
    // would deadlock. Removals come before creations.
    for (Device* c : gone) remove_device(c);
    for (auto& desc : create) start_child(d, cl, desc);
}

NTSTATUS start_fdo(const PciDevice& pci) {
    Driver* drv = driver();
    if (!drv || !drv->config.EvtDriverDeviceAdd) return STATUS_NO_SUCH_DEVICE;
    WDFDEVICE_INIT init;
    init.pci = &pci;
    init.device_type = FILE_DEVICE_UNKNOWN;
    NTSTATUS st = drv->config.EvtDriverDeviceAdd((WDFDRIVER)drv, &init);
    Device* d = init.created;
    if (!NT_SUCCESS(st) || !d) {
        if (d) device_delete(d);
        // Turns a success that produced no device into an error, so add_device does not report a
        // device that does not exist.
        return NT_SUCCESS(st) ? STATUS_UNSUCCESSFUL : st;
    }
    d->index = g_next_index++;
    {
        std::lock_guard lk(tree_lock());
        g_fdos.push_back(d);
    }
    // Takes the device off the list before deleting it, so devices() cannot hand out a handle to a
    // start that has failed.
    auto fail = [&](NTSTATUS s) {
        {
            std::lock_guard lk(tree_lock());
            g_fdos.erase(std::remove(g_fdos.begin(), g_fdos.end(), d), g_fdos.end());
        }
        device_delete(d);
        return s;
    };
    resources_build(d);
    // The driver may adjust the requirements at this point, between their building and the
    // translation that prepare-hardware relies on.
    if (d->init.fdo.EvtDeviceFilterAddResourceRequirements) {
        st = d->init.fdo.EvtDeviceFilterAddResourceRequirements((WDFDEVICE)d, (WDFIORESREQLIST)d->requirements);
        if (!NT_SUCCESS(st)) return fail(st);
    }
    resources_translate(d);
    const auto& cb = d->init.pnp;
    st = cb.EvtDevicePrepareHardware
             ? cb.EvtDevicePrepareHardware((WDFDEVICE)d, (WDFCMRESLIST)d->raw, (WDFCMRESLIST)d->translated)
             : STATUS_SUCCESS;
    if (!NT_SUCCESS(st)) return fail(st);
    d->hardware_prepared = true;
    st = power_up(d, WdfPowerDeviceD3Final);
    // Prepare-hardware succeeded, so its release callback is due before deletion. The failure path
    // above skips it because hardware_prepared was never set.
    if (!NT_SUCCESS(st)) {
        release(d);
        return fail(st);
    }
    d->started = true;
    if (d->child_list) pnp_query_bus_relations(d);
    return STATUS_SUCCESS;
}

}  // namespace

// Returns without waiting for the task, and starts the thread if there is none. It wakes all
// waiters because settle shares this condition variable, and waking just one could miss the loop.
void pnp_post(std::function<void()> task) {
    PnpThread* p = pnp();
    std::lock_guard lk(p->mu);
    p->tasks.push_back(std::move(task));
    p->cv.notify_all();
}

// Only looks, and does not start the thread when there is none.
bool on_pnp_thread() {
    std::lock_guard lk(g_pnp_start_mu);
    return g_pnp && std::this_thread::get_id() == g_pnp->id;
}

// Sends a bus-relations request down the device's own stack, blocks until it completes, then
// applies the answer. Run on the PnP thread, it holds back the queued tasks for as long as the
// driver keeps the request.
void pnp_query_bus_relations(Device* d) {
    IRP* irp = IoAllocateIrp(2, FALSE);
    if (!irp) return;
    KEVENT done;
    // A notification event stays signalled, so a request completed before the wait begins is not
    // missed.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    s->Parameters.QueryDeviceRelations.Type = BusRelations;
    s->DeviceObject = d->wdm;
    // PnP requests start out with this status, so one that no driver handles can be told from one
    // that was answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (ChildList* cl = d->child_list) {
        std::lock_guard lk(cl->mu);
        d->relations_open = true;
    }
    // The user event is the last thing completion touches, so the request can be freed once it is set.
    irp->UserEvent = &done;
    // The return value is not needed: completion is learned from the event, whether the request
    // ends inside this call or later.
    IoCallDriver(d->wdm, irp);
    // A driver may hold the request as long as it likes; the system waits for it.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    // The device may have been deleted while the request was held, so the pointer is checked
    // before use.
    if (object_live(d)) apply_relations(d);
}

// Deletes without any power or release callbacks, which remove_device makes first; failed starts
// come here directly. A device that is no longer live is ignored.
void device_delete(Device* d) {
    if (!object_live(d)) return;
    std::vector<Device*> kids = d->children;
    for (Device* c : kids) device_delete(c);
    if (Device* p = d->parent_device) {
        {
            std::lock_guard lk(tree_lock());
            auto& pc = p->children;
            pc.erase(std::remove(pc.begin(), pc.end(), d), pc.end());
        }
        // Clears the back pointer so the list does not keep a deleted child. An entry that is
        // still present can then get a new child from a later answer.
        if (ChildList* cl = p->child_list; cl && object_live(cl)) {
            std::lock_guard lk(cl->mu);
            for (auto& e : cl->entries)
                if (e.child == d) e.child = nullptr;
        }
    }
    interrupts_disconnect(d);
    for (auto& l : d->links) {
        UNICODE_STRING u = counted(l);
        IoDeleteSymbolicLink(&u);
    }
    d->links.clear();
    std::vector<Queue*> qs;
    {
        std::lock_guard lk(tree_lock());
        qs = d->queues;
    }
    // Held requests and queued DPCs are finished off before the memory they may refer to is freed.
    for (Queue* q : qs) queue_flush_held(q);
    KeFlushQueuedDpcs();
    // Read out first because object_delete frees d. The device object outlives it briefly, so its
    // context pointer is cleared beforehand.
    DEVICE_OBJECT* wdm = d->wdm;
    wdm->FrameworkContext = nullptr;
    object_delete(d);
    IoDeleteDevice(wdm);
}

}  // namespace nrvkmdf::detail

namespace nrvkmdf {

using namespace detail;

NTSTATUS load_driver(DriverEntryFn entry, const std::string& service_name) {
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    pnp_run([&] {
        std::u16string service = to_u16(service_name);
        g_wdm_driver = nrvplat::create_driver_object(service);
        std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
        // The counted string points into path, which therefore has to stay alive until the entry
        // call returns.
        UNICODE_STRING u = counted(path);
        st = entry(g_wdm_driver, &u);
        if (!NT_SUCCESS(st)) {
            // A driver whose entry failed is unloaded without its unload callback.
            if (Driver* d = driver()) object_delete(d);
            driver_forget();
            nrvplat::delete_driver_object(g_wdm_driver);
            g_wdm_driver = nullptr;
        }
    });
    return st;
}

NTSTATUS add_device(const PciDevice& device) {
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    pnp_run([&] { st = start_fdo(device); });
    return st;
}

// Last added goes down first. Devices keep their prepared hardware and their place in the list, so
// remove_devices can still release them.
void power_down() {
    pnp_run([] {
        for (auto it = g_fdos.rbegin(); it != g_fdos.rend(); ++it) power_off(*it, WdfPowerDeviceD3Final);
    });
}

void remove_devices() {
    pnp_run([] {
        std::vector<Device*> fdos = g_fdos;
        for (auto it = fdos.rbegin(); it != fdos.rend(); ++it) remove_device(*it);
        std::lock_guard lk(tree_lock());
        g_fdos.clear();
    });
}

void unload_driver() {
    pnp_run([] {
        Driver* d = driver();
        // The unload callback runs while the driver object is still live; its remaining child
        // objects go with it in object_delete.
        if (d && d->config.EvtDriverUnload) d->config.EvtDriverUnload((WDFDRIVER)d);
        if (d) object_delete(d);
        driver_forget();
        if (g_wdm_driver) nrvplat::delete_driver_object(g_wdm_driver);
        g_wdm_driver = nullptr;
    });
}

// Waits until nothing is queued or running, including tasks posted by the running one. It must not
// be called from a PnP task, where busy stays true and the wait could not end.
void settle() {
    PnpThread* p = pnp();
    std::unique_lock lk(p->mu);
    nrvplat::wait_on_driver(lk, p->cv, [&] { return p->tasks.empty() && !p->busy; });
}

// Takes every device down before bringing the first one back. On the way up a card comes before
// its children, and the children of a card that failed are skipped.
bool sleep_resume() {
    bool all = true;
    pnp_run([&all] {
        for (auto it = g_fdos.rbegin(); it != g_fdos.rend(); ++it) power_off(*it, WdfPowerDeviceD3);
        for (Device* d : g_fdos) {
            if (!d->hardware_prepared) continue;
            if (!NT_SUCCESS(power_up(d, WdfPowerDeviceD3))) {
                all = false;
                continue;
            }
            d->started = true;
            for (Device* c : d->children) {
                if (!c->hardware_prepared) continue;
                if (NT_SUCCESS(power_up(c, WdfPowerDeviceD3))) {
                    c->started = true;
                } else {
                    all = false;
                }
            }
        }
        // Asked only after every card has had its turn, so child changes reported during D0 exit
        // are picked up now.
        for (Device* d : g_fdos)
            if (d->started && d->child_list) pnp_query_bus_relations(d);
    });
    return all;
}

void query_bus_relations(WDFDEVICE device) {
    auto* d = static_cast<Device*>((void*)device);
    pnp_run([d] {
        // Checked inside the task, since the device may be deleted while the task is queued.
        if (object_live(d)) pnp_query_bus_relations(d);
    });
}

void set_child_hooks(ChildHooks h) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(h);
}

// Stops the thread and forgets the recorded state. It makes no device or driver callbacks, so
// removal and unload belong before it.
void reset() {
    PnpThread* p = nullptr;
    {
        std::lock_guard lk(g_pnp_start_mu);
        p = g_pnp;
        g_pnp = nullptr;
    }
    if (p) {
        {
            std::lock_guard lk(p->mu);
            p->stop = true;
            p->cv.notify_all();
        }
        // After a power cut a PnP thread that blocked for good in the driver is left with its record.
        const std::thread::id id = p->thread.get_id();
        nrvplat::join_or_abandon(p->thread);
        if (!nrvplat::parked(id)) delete p;
    }
    g_fdos.clear();
    g_next_index = 0;
    driver_forget();
    g_wdm_driver = nullptr;
    retired_clear();
}

std::vector<WDFDEVICE> devices() {
    std::vector<WDFDEVICE> out;
    std::lock_guard lk(tree_lock());
    for (Device* d : g_fdos) out.push_back((WDFDEVICE)d);
    return out;
}

std::vector<WDFDEVICE> children(WDFDEVICE device) {
    std::vector<WDFDEVICE> out;
    auto* d = static_cast<Device*>((void*)device);
    // Has to come before the lock: object_live takes the tree lock itself, and the mutex is not
    // recursive.
    if (!object_live(d)) return out;
    std::lock_guard lk(tree_lock());
    for (Device* c : d->children) out.push_back((WDFDEVICE)c);
    return out;
}

DeviceRecord record(WDFDEVICE device) {
    auto* d = static_cast<Device*>((void*)device);
    return object_live(d) ? d->record : DeviceRecord{};
}

bool on_pnp_thread() { return detail::on_pnp_thread(); }

DRIVER_OBJECT* driver_object() { return g_wdm_driver; }

LONG bus_interface_references(WDFDEVICE device) {
    auto* d = static_cast<Device*>((void*)device);
    return object_live(d) ? d->bus_interface_refs : 0;
}

}  // namespace nrvkmdf
