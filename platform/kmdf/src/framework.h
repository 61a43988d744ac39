// The framework stand-in's own records behind the handles, and what its parts call of each other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wdf/wdf.h>

#include "nrvkmdf/manager.h"

namespace nrvkmdf::detail {

enum class Kind { driver, device, queue, request, file, interrupt, workitem, childlist, key, string, reslist };

// Every handle points at one of these. Contexts are zeroed blocks, one per type, freed with the object.
struct Object {
    static constexpr uint32_t kMagic = 0x4E52564Bu;
    uint32_t magic = kMagic;
    Kind kind;
    Object* parent = nullptr;
    std::vector<Object*> children;
    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
        void* memory;
    };
    std::vector<Context> contexts;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object();
};

// Registers a new object under its parent (attributes' parent, else the given default) with the
// attributes' context and callbacks. False when the context cannot be had.
bool object_init(Object* o, const WDF_OBJECT_ATTRIBUTES* attributes, Object* default_parent);
// The object behind a handle when it is live and of that kind; otherwise a checked fault naming the
// routine, and null.
Object* object_of(WDFOBJECT handle, const char* routine);
void misuse(const char* routine, const char* detail);
template <class T>
T* as(void* handle, Kind kind, const char* routine) {
    Object* o = object_of(handle, routine);
    if (!o || o->kind != kind) {
        if (o) misuse(routine, "handle of another kind");
        return nullptr;
    }
    return static_cast<T*>(o);
}
// Deletes the object with its children (children first), running cleanup then destroy callbacks.
void object_delete(Object* o);
bool object_live(const Object* o);
// Takes the object out of the handle table and runs its callbacks and frees its contexts, but keeps its
// record allocated (completed requests).
void object_retire(Object* o);
std::mutex& tree_lock();

std::u16string to_u16(const std::string& s);
std::string to_utf8(const std::u16string& s);
std::u16string from_unicode(PCUNICODE_STRING s);
// A counted string over a buffer the caller keeps.
UNICODE_STRING counted(const std::u16string& s);

struct Device;
struct Queue;
struct ChildList;

struct Driver : Object {
    Driver() : Object(Kind::driver) {}
    DRIVER_OBJECT* wdm = nullptr;
    std::u16string registry_path;
    WDF_DRIVER_CONFIG config{};
};

struct ResList : Object {
    ResList() : Object(Kind::reslist) {}
    enum class Type { cm, ioreq, io } type = Type::cm;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> cm;
    std::vector<IO_RESOURCE_DESCRIPTOR> io;
    std::vector<ResList*> lists;  // ioreq: its alternative lists
};

}  // namespace nrvkmdf::detail

struct WDFDEVICE_INIT {
    bool pdo = false;
    nrvkmdf::detail::Device* parent = nullptr;
    const nrvkmdf::PciDevice* pci = nullptr;
    DEVICE_TYPE device_type = FILE_DEVICE_UNKNOWN;
    bool exclusive = false;
    WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoBuffered;
    ULONG characteristics = 0;
    std::u16string name;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_FDO_EVENT_CALLBACKS fdo{};
    bool has_file_config = false;
    WDF_FILEOBJECT_CONFIG file_config{};
    bool has_file_attributes = false;
    WDF_OBJECT_ATTRIBUTES file_attributes{};
    bool has_request_attributes = false;
    WDF_OBJECT_ATTRIBUTES request_attributes{};
    bool power_policy_owner = false;
    PFN_WDFDEVICE_WDM_IRP_PREPROCESS preprocess = nullptr;
    UCHAR preprocess_major = 0;
    std::vector<UCHAR> preprocess_minors;
    bool has_child_list = false;
    WDF_CHILD_LIST_CONFIG child_list{};
    nrvkmdf::PdoIdentity identity;
    std::vector<uint8_t> description;  // the child's identification description
    nrvkmdf::detail::Device* created = nullptr;  // set by WdfDeviceCreate
    bool allocated = false;  // from WdfPdoInitAllocate: freed by WdfDeviceCreate or WdfDeviceInitFree
};

namespace nrvkmdf::detail {

struct Device : Object {
    Device() : Object(Kind::device) {}
    WDFDEVICE_INIT init;
    DEVICE_OBJECT* wdm = nullptr;
    Device* parent_device = nullptr;  // PDOs: the bus device
    PciDevice pci;                    // FDOs: the function the manager offered
    ChildList* child_list = nullptr;
    std::vector<Queue*> queues;
    std::map<UCHAR, Queue*> routing;
    std::vector<struct Interrupt*> interrupts;
    std::vector<Device*> children;  // PDOs created from the child list, in creation order
    DeviceRecord record;
    std::vector<std::u16string> links;  // deleted with the device
    bool in_d0 = false;
    bool started = false;
    bool hardware_prepared = false;
    unsigned index = 0;  // FDOs: order of device add, names the driver key
    ResList* raw = nullptr;
    ResList* translated = nullptr;
    ResList* requirements = nullptr;
    // Relations computed when the last bus-relations request reached the framework.
    std::vector<std::vector<uint8_t>> relations;
    // A bus-relations request is on its way and has not reached the framework yet: a scan ending now
    // is part of its answer (under the child list's lock).
    bool relations_open = false;
    LONG bus_interface_refs = 0;
};

struct File : Object {
    File() : Object(Kind::file) {}
    Device* device = nullptr;
    FILE_OBJECT* wdm = nullptr;
};

struct Request : Object {
    Request() : Object(Kind::request) {}
    IRP* irp = nullptr;
    Device* device = nullptr;
    Queue* queue = nullptr;
    bool completed = false;
    ULONG_PTR information = 0;
    bool is_create = false;
    File* create_file = nullptr;  // the file object a create request opens
};

struct Queue : Object {
    Queue() : Object(Kind::queue) {}
    Device* device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    bool power_managed = true;
    std::mutex mu;
    bool started = true;      // the explicit gate
    bool powered = false;     // the power gate (always open for queues that are not power-managed)
    std::vector<Request*> held;
    size_t owned = 0;  // delivered to the driver and not yet completed
    // Stop callbacks waiting for the driver's requests to complete, and StopSynchronously callers.
    std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> stop_waiters;
    std::condition_variable owned_cv;
    bool open() const { return started && (powered || !power_managed); }
};

struct Interrupt : Object {
    Interrupt() : Object(Kind::interrupt) {}
    ~Interrupt() override;
    Device* device = nullptr;
    WDF_INTERRUPT_CONFIG config{};
    unsigned index = 0;  // creation order on the device
    int connection = 0;  // p4's controller; 0 = not connected
    bool has_resource = false;
    CM_PARTIAL_RESOURCE_DESCRIPTOR resource{};
    KIRQL irql = 0;
    ULONG message = 0;
    KDPC dpc{};
};

struct WorkItem : Object {
    WorkItem() : Object(Kind::workitem) {}
    WDF_WORKITEM_CONFIG config{};
    std::mutex mu;
    bool queued = false;
    bool running = false;
    uint64_t runner = 0;  // kernel thread id of the worker while running
    bool delete_pending = false;
    bool detached = false;
    std::condition_variable idle;
    std::shared_ptr<std::atomic<WorkItem*>> token = std::make_shared<std::atomic<WorkItem*>>(this);
};

struct ChildList : Object {
    ChildList() : Object(Kind::childlist) {}
    Device* device = nullptr;
    WDF_CHILD_LIST_CONFIG config{};
    struct Entry {
        std::vector<uint8_t> description;
        bool present = true;
        bool reported = false;  // seen in the scan that is open
        Device* child = nullptr;
    };
    std::mutex mu;
    std::vector<Entry> entries;
    int scan_depth = 0;
    bool changed = false;
};

struct Key : Object {
    Key() : Object(Kind::key) {}
    ~Key() override;
    HANDLE handle = nullptr;
};

struct String : Object {
    String() : Object(Kind::string) {}
    std::u16string text;
    std::u16string buffer;
};

// Parts of the framework that other parts call.
// A work item being deleted: a queued run is dropped, a run on another thread is waited for.
void workitem_detach(WorkItem* w);
Driver* driver();
void driver_forget();
// The translated and raw lists from the requirements as the driver's filter left them.
void resources_translate(Device* d);
void install_dispatch(DRIVER_OBJECT* wdm);
void queue_set_power(Queue* q, bool powered);
// Waits until every request the driver was given from the queue has completed.
void queue_wait_owned(Queue* q);
void queue_flush_held(Queue* q);
NTSTATUS dispatch_preprocessed(Device* d, IRP* irp);
void queue_request_done(Queue* q);
void retired_clear();
void device_delete(Device* d);
NTSTATUS relations_reached_framework(Device* d, IRP* irp);
void childlist_invalidate(ChildList* list);
void interrupts_connect(Device* d);
void interrupts_disconnect(Device* d);
void resources_build(Device* d);
std::u16string device_key_path(Device* d);
std::u16string driver_key_path(Device* d);

// The manager: the PnP thread runs tasks in order; post() queues one, run() queues one and waits.
void pnp_post(std::function<void()> task);
bool on_pnp_thread();
// Sends a bus-relations query to the device on the PnP thread and applies the answer (creates new
// children, removes missing ones).
void pnp_query_bus_relations(Device* d);

}  // namespace nrvkmdf::detail
