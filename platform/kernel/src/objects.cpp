// The object manager and I/O manager: driver, device and file objects with their references, the object
// namespace (devices and symbolic links, case-insensitive, \DosDevices = \?? = \GLOBAL??), name
// resolution, request packets and their completion, and the kernel-mode create, close and device control.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "internal.h"
#include "nrvplat/memory.h"
#include "nrvplat/objects.h"

namespace nrvplat::detail {

namespace {

constexpr int max_link_steps = 32;
const std::u16string dos_prefix = u"\\DosDevices";

enum class Kind { driver, device, file };

struct ObjectRec {
    Kind kind;
    LONG refs = 1;  // devices keep theirs in DEVICE_OBJECT::ReferenceCount
    bool deleted = false;
    std::u16string name;  // display name (drivers, devices) or file name (files)
    std::u16string key;   // lower-case name for the namespace
};

struct Link {
    std::u16string name, key, target;
};

std::mutex g_mu;
std::unordered_map<void*, std::unique_ptr<ObjectRec>> g_objects;
std::vector<DEVICE_OBJECT*> g_devices;  // named in the namespace, creation order
std::vector<Link> g_links;
std::unordered_map<IRP*, bool> g_irps;
uint32_t g_device_counter = 0;
uint32_t g_live_devices = 0;
DosDeviceHook g_hook;

std::u16string lower(const std::u16string& s) {
    std::u16string out = s;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = (char16_t)(c + 32);
    return out;
}

bool starts_with_ci(const std::u16string& s, const std::u16string& prefix_lower) {
    if (s.size() < prefix_lower.size()) return false;
    return lower(s.substr(0, prefix_lower.size())) == prefix_lower;
}

// "\??\x", "\GLOBAL??\x" and any spelling of "\DosDevices\x" become "\DosDevices\x"; others stay.
std::u16string canonical(const std::u16string& name) {
    for (const char16_t* alias : {u"\\??", u"\\global??", u"\\dosdevices"}) {
        std::u16string a = alias;
        if (starts_with_ci(name, a) && (name.size() == a.size() || name[a.size()] == u'\\'))
            return dos_prefix + name.substr(a.size());
    }
    return name;
}

bool valid_name(const std::u16string& name) {
    if (name.size() < 2 || name[0] != u'\\' || name.back() == u'\\') return false;
    for (size_t i = 1; i < name.size(); ++i)
        if (name[i] == 0 || (name[i] == u'\\' && name[i - 1] == u'\\')) return false;
    return true;
}

bool from_unicode(const UNICODE_STRING* s, std::u16string* out) {
    if (!s || (s->Length && !s->Buffer) || (s->Length & 1)) return false;
    out->assign(s->Buffer ? s->Buffer : u"", s->Length / 2);
    return true;
}

// A counted view of a string the record owns (the record's string is never edited afterwards).
UNICODE_STRING view(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<WCHAR*>(s.c_str());
    u.Length = (USHORT)(s.size() * 2);
    u.MaximumLength = (USHORT)(s.size() * 2 + 2);
    return u;
}

// key matches prefix_key as a whole path component sequence.
bool component_prefix(const std::u16string& key, const std::u16string& prefix_key) {
    return key.size() >= prefix_key.size() && key.compare(0, prefix_key.size(), prefix_key) == 0 &&
           (key.size() == prefix_key.size() || key[prefix_key.size()] == u'\\');
}

ObjectRec* rec_of(void* object) {
    auto it = g_objects.find(object);
    return it == g_objects.end() ? nullptr : it->second.get();
}

bool name_taken(const std::u16string& key) {
    for (DEVICE_OBJECT* d : g_devices)
        if (rec_of(d)->key == key) return true;
    for (const Link& l : g_links)
        if (l.key == key) return true;
    return false;
}

std::u16string dos_name_of(const std::u16string& key) {
    static const std::u16string p = u"\\dosdevices\\";
    return key.compare(0, p.size(), p) == 0 ? key.substr(p.size()) : std::u16string();
}

void free_object(void* object, Kind kind) {
    switch (kind) {
        case Kind::driver: {
            auto* d = static_cast<DRIVER_OBJECT*>(object);
            delete d->DriverExtension;
            delete d;
            break;
        }
        case Kind::device: {
            auto* d = static_cast<DEVICE_OBJECT*>(object);
            free(d->DeviceExtension);
            delete d;
            --g_live_devices;
            break;
        }
        case Kind::file:
            delete static_cast<FILE_OBJECT*>(object);
            break;
    }
}

// Drops one reference (caller holds g_mu); the object goes with the last one once it is deleted.
LONG release_locked(void* object, const char* routine) {
    ObjectRec* r = rec_of(object);
    if (!r) return -1;
    LONG left;
    if (r->kind == Kind::device) {
        left = InterlockedDecrement(&static_cast<DEVICE_OBJECT*>(object)->ReferenceCount);
    } else {
        left = --r->refs;
    }
    if (left == 0 && !r->deleted) {
        // The creation's reference is gone but nobody deleted the object: keep it, say so.
        report_fault("object over-dereferenced", 0, FaultClass::checked, routine, (uint64_t)object, 0, 0, 0,
                     "the last reference of a live object was dropped");
        if (r->kind == Kind::device) static_cast<DEVICE_OBJECT*>(object)->ReferenceCount = 1;
        else r->refs = 1;
        return 1;
    }
    if (left == 0) {
        Kind k = r->kind;
        g_objects.erase(object);
        free_object(object, k);
    }
    return left;
}

NTSTATUS resolve_locked(const std::u16string& name, DEVICE_OBJECT** device, std::u16string* rest) {
    std::u16string cur = canonical(name);
    for (int step = 0;; ++step) {
        std::u16string key = lower(cur);
        const Link* best = nullptr;
        for (const Link& l : g_links)
            if (component_prefix(key, l.key) && (!best || l.key.size() > best->key.size())) best = &l;
        if (best) {
            if (step == max_link_steps) return STATUS_OBJECT_NAME_NOT_FOUND;
            cur = canonical(best->target) + cur.substr(best->key.size());
            continue;
        }
        DEVICE_OBJECT* found = nullptr;
        size_t found_len = 0;
        for (DEVICE_OBJECT* d : g_devices) {
            const std::u16string& k = rec_of(d)->key;
            if (component_prefix(key, k) && k.size() > found_len) {
                found = d;
                found_len = k.size();
            }
        }
        if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
        *device = found;
        *rest = cur.substr(found_len);
        return STATUS_SUCCESS;
    }
}

void call_hook(const std::u16string& dos_name, bool created) {
    if (dos_name.empty()) return;
    DosDeviceHook hook;
    {
        std::lock_guard<std::mutex> l(g_mu);
        hook = g_hook;
    }
    if (hook) hook(dos_name, created);
}

// Sends a request made here to the device and waits for it; answers the final status.
NTSTATUS send_and_wait(DEVICE_OBJECT* device, IRP* irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

IRP* file_irp(FILE_OBJECT* file, UCHAR major) {
    IRP* irp = IoAllocateIrp(file->DeviceObject->StackSize, FALSE);
    if (!irp) return nullptr;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->FileObject = file;
    return irp;
}

}  // namespace

void objects_start(const KernelConfig& config) {
    (void)config;
    std::lock_guard<std::mutex> l(g_mu);
    g_device_counter = 0;
}

void objects_stop() {
    std::lock_guard<std::mutex> l(g_mu);
    for (auto& [object, r] : g_objects) free_object(object, r->kind);
    g_objects.clear();
    g_devices.clear();
    g_links.clear();
    for (auto& [irp, live] : g_irps) free(irp);
    g_irps.clear();
    g_live_devices = 0;
    g_hook = nullptr;
}

}  // namespace nrvplat::detail

namespace nrvplat {

using namespace detail;

DRIVER_OBJECT* create_driver_object(const std::u16string& service_name) {
    auto* d = new DRIVER_OBJECT{};
    d->Type = IO_TYPE_DRIVER;
    d->Size = sizeof(DRIVER_OBJECT);
    auto rec = std::make_unique<ObjectRec>();
    rec->kind = Kind::driver;
    rec->name = u"\\Driver\\" + service_name;
    rec->key = service_name;  // the extension's service key name
    d->DriverName = view(rec->name);
    d->DriverExtension = new DRIVER_EXTENSION{};
    d->DriverExtension->DriverObject = d;
    d->DriverExtension->ServiceKeyName = view(rec->key);
    std::lock_guard<std::mutex> l(g_mu);
    g_objects[d] = std::move(rec);
    return d;
}

void delete_driver_object(DRIVER_OBJECT* driver) {
    uint32_t left = 0;
    {
        std::lock_guard<std::mutex> l(g_mu);
        ObjectRec* r = rec_of(driver);
        if (!r || r->kind != Kind::driver) return;
        for (DEVICE_OBJECT* d = driver->DeviceObject; d; d = d->NextDevice) ++left;
        if (left == 0) {
            r->deleted = true;
            release_locked(driver, "delete_driver_object");
            return;
        }
    }
    // Its devices still point at it: the image stays mapped, so the object stays too.
    report_fault("DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS", 0xCE, FaultClass::checked,
                 "delete_driver_object", 0, 0, 0, left, "%u device object(s) left at unload", left);
}

Resolved resolve(const std::u16string& name) {
    Resolved out;
    std::lock_guard<std::mutex> l(g_mu);
    if (!valid_name(name)) {
        out.status = STATUS_OBJECT_NAME_INVALID;
        return out;
    }
    DEVICE_OBJECT* d = nullptr;
    out.status = resolve_locked(name, &d, &out.file_name);
    if (NT_SUCCESS(out.status)) {
        InterlockedIncrement(&d->ReferenceCount);
        out.device = d;
    }
    return out;
}

std::vector<SymbolicLink> symbolic_links() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<SymbolicLink> out;
    for (const Link& k : g_links) out.push_back(SymbolicLink{k.name, k.target});
    return out;
}

std::vector<std::u16string> device_names() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<std::u16string> out;
    for (DEVICE_OBJECT* d : g_devices) out.push_back(rec_of(d)->name);
    return out;
}

std::u16string device_name(const DEVICE_OBJECT* device) {
    std::lock_guard<std::mutex> l(g_mu);
    ObjectRec* r = rec_of(const_cast<DEVICE_OBJECT*>(device));
    return r && r->kind == Kind::device ? r->name : std::u16string();
}

void set_dos_device_hook(DosDeviceHook hook) {
    std::lock_guard<std::mutex> l(g_mu);
    g_hook = std::move(hook);
}

uint32_t live_device_objects() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_live_devices;
}

namespace {

// The process a kernel thread stands for, for the span of one call.
class StandFor {
public:
    explicit StandFor(UserProcess* process) : saved_(thread_process()) { set_thread_process(process); }
    ~StandFor() { set_thread_process(saved_); }

private:
    UserProcess* saved_;
};

// The device of an open file; a handle closed already, or one whose device went away, answers so.
NTSTATUS open_device_of(FILE_OBJECT* file, DEVICE_OBJECT** device) {
    std::lock_guard<std::mutex> l(g_mu);
    ObjectRec* f = rec_of(file);
    if (!f || f->kind != Kind::file || f->deleted) return STATUS_INVALID_HANDLE;
    if (rec_of(file->DeviceObject)->deleted) return STATUS_NO_SUCH_DEVICE;
    *device = file->DeviceObject;
    return STATUS_SUCCESS;
}

bool portable_form(ULONG code) {
    const ULONG type = code >> 16, function = (code >> 2) & 0xFFF;
    return (type == 0x68 || type == 0x77) && (code & 3) == 3 && function >= 0x800 && function <= 0x8FF;
}

}  // namespace

uint32_t granted_access(uint32_t desired_access) {
    uint32_t granted = desired_access & (access_read | access_write);
    if (desired_access & generic_read) granted |= access_read;
    if (desired_access & generic_write) granted |= access_write;
    return granted;
}

NTSTATUS io_user_create(const std::u16string& name, uint32_t desired_access, UserProcess* process, FILE_OBJECT** file,
                        uint32_t* granted) {
    if (granted) *granted = granted_access(desired_access);
    StandFor stand(process);
    return io_create(name, file);
}

NTSTATUS io_user_device_control(FILE_OBJECT* file, uint32_t granted, ULONG code, uint64_t in_address, ULONG in_length,
                                uint64_t out_address, ULONG out_length, UserProcess* process, ULONG_PTR* information) {
    static const char* R = "io_user_device_control";
    if (information) *information = 0;
    if (!current_thread(R) || !file || !process) return STATUS_INVALID_PARAMETER;
    require_irql_at_most(PASSIVE_LEVEL, R);
    DEVICE_OBJECT* device = nullptr;
    if (NTSTATUS st = open_device_of(file, &device); !NT_SUCCESS(st)) return st;
    if (device->DeviceType != FILE_DEVICE_DISK && !portable_form(code)) return STATUS_ACCESS_DENIED;
    const uint32_t required = (code >> 14) & 3;
    if ((required & granted) != required) return STATUS_ACCESS_DENIED;
    const ULONG method = code & 3;
    if (method == 1 || method == 2) return STATUS_NOT_IMPLEMENTED;  // direct methods: not offered to programs
    StandFor stand(process);
    IRP* irp = file_irp(file, IRP_MJ_DEVICE_CONTROL);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->Parameters.DeviceIoControl.IoControlCode = code;
    s->Parameters.DeviceIoControl.InputBufferLength = in_length;
    s->Parameters.DeviceIoControl.OutputBufferLength = out_length;
    void* system = nullptr;
    if (method == 0) {
        const size_t n = in_length > out_length ? in_length : out_length;
        if (n) system = calloc(1, n);
        if (n && !system) {
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (in_length && !process->read(in_address, system, in_length)) {
            free(system);
            IoFreeIrp(irp);
            return STATUS_ACCESS_VIOLATION;
        }
        irp->AssociatedIrp.SystemBuffer = system;
    } else {
        s->Parameters.DeviceIoControl.Type3InputBuffer = reinterpret_cast<void*>(in_address);
        irp->UserBuffer = reinterpret_cast<void*>(out_address);
    }
    NTSTATUS status = send_and_wait(device, irp);
    ULONG_PTR info = irp->IoStatus.Information;
    if (method == 0 && NT_SUCCESS(status) && system) {
        if (info > out_length) info = out_length;
        if (info && !process->write(out_address, system, info)) status = STATUS_ACCESS_VIOLATION;
    }
    if (information) *information = info;
    free(system);
    IoFreeIrp(irp);
    return status;
}

NTSTATUS io_user_read_write(FILE_OBJECT* file, uint32_t granted, bool write, uint64_t offset, void* buffer,
                            ULONG length, UserProcess* process, ULONG_PTR* information) {
    static const char* R = "io_user_read_write";
    if (information) *information = 0;
    if (!current_thread(R) || !file || !process || (length && !buffer)) return STATUS_INVALID_PARAMETER;
    require_irql_at_most(PASSIVE_LEVEL, R);
    DEVICE_OBJECT* device = nullptr;
    if (NTSTATUS st = open_device_of(file, &device); !NT_SUCCESS(st)) return st;
    if (device->DeviceType != FILE_DEVICE_DISK) return STATUS_INVALID_DEVICE_REQUEST;
    if (!(granted & (write ? access_write : access_read))) return STATUS_ACCESS_DENIED;
    if (offset > (uint64_t)INT64_MAX) return STATUS_INVALID_PARAMETER;
    StandFor stand(process);
    IRP* irp = file_irp(file, write ? IRP_MJ_WRITE : IRP_MJ_READ);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    if (write) {
        s->Parameters.Write.Length = length;
        s->Parameters.Write.ByteOffset.QuadPart = (LONGLONG)offset;
    } else {
        s->Parameters.Read.Length = length;
        s->Parameters.Read.ByteOffset.QuadPart = (LONGLONG)offset;
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    const NTSTATUS status = send_and_wait(device, irp);
    ULONG_PTR info = irp->IoStatus.Information;
    if (info > length) info = length;
    if (information) *information = NT_SUCCESS(status) ? info : 0;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS io_create(const std::u16string& name, FILE_OBJECT** file) {
    static const char* R = "io_create";
    if (!current_thread(R) || !file) return STATUS_INVALID_PARAMETER;
    require_irql_at_most(PASSIVE_LEVEL, R);
    *file = nullptr;
    Resolved r = resolve(name);
    if (!NT_SUCCESS(r.status)) return r.status;
    auto* f = new FILE_OBJECT{};
    f->Type = IO_TYPE_FILE;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = r.device;  // holds the reference resolve took
    {
        auto rec = std::make_unique<ObjectRec>();
        rec->kind = Kind::file;
        rec->name = r.file_name;
        f->FileName = view(rec->name);
        std::lock_guard<std::mutex> l(g_mu);
        g_objects[f] = std::move(rec);
    }
    IRP* irp = file_irp(f, IRP_MJ_CREATE);
    NTSTATUS status = irp ? send_and_wait(r.device, irp) : STATUS_INSUFFICIENT_RESOURCES;
    if (irp) IoFreeIrp(irp);
    if (!NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> l(g_mu);
        rec_of(f)->deleted = true;
        release_locked(f, R);
        release_locked(r.device, R);
        return status;
    }
    *file = f;
    return status;
}

void io_close(FILE_OBJECT* file) {
    static const char* R = "io_close";
    if (!current_thread(R) || !file) return;
    {
        std::lock_guard<std::mutex> l(g_mu);
        ObjectRec* r = rec_of(file);
        if (!r || r->kind != Kind::file || r->deleted) {
            report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)file, 0, 0, 0,
                         "close of a file object that is not open");
            return;
        }
    }
    DEVICE_OBJECT* device = file->DeviceObject;
    for (UCHAR major : {(UCHAR)IRP_MJ_CLEANUP, (UCHAR)IRP_MJ_CLOSE}) {
        if (IRP* irp = file_irp(file, major)) {
            send_and_wait(device, irp);
            IoFreeIrp(irp);
        }
    }
    std::lock_guard<std::mutex> l(g_mu);
    rec_of(file)->deleted = true;
    release_locked(file, R);
    release_locked(device, R);
}

NTSTATUS io_device_control(FILE_OBJECT* file, ULONG code, const void* in, ULONG in_length, void* out,
                           ULONG out_length, ULONG_PTR* information) {
    static const char* R = "io_device_control";
    if (!current_thread(R) || !file) return STATUS_INVALID_PARAMETER;
    if (information) *information = 0;
    {
        std::lock_guard<std::mutex> l(g_mu);
        ObjectRec* f = rec_of(file);
        if (!f || f->kind != Kind::file || f->deleted) return STATUS_INVALID_HANDLE;
        if (rec_of(file->DeviceObject)->deleted) return STATUS_NO_SUCH_DEVICE;  // the device went away
    }
    ULONG method = code & 3;
    if (method == 1 || method == 2) return STATUS_NOT_IMPLEMENTED;  // direct methods: not offered yet
    IRP* irp = file_irp(file, IRP_MJ_DEVICE_CONTROL);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->Parameters.DeviceIoControl.IoControlCode = code;
    s->Parameters.DeviceIoControl.InputBufferLength = in_length;
    s->Parameters.DeviceIoControl.OutputBufferLength = out_length;
    void* system = nullptr;
    if (method == 0) {
        size_t n = in_length > out_length ? in_length : out_length;
        if (n) {
            system = calloc(1, n);
            if (!system) {
                IoFreeIrp(irp);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            if (in && in_length) memcpy(system, in, in_length);
        }
        irp->AssociatedIrp.SystemBuffer = system;
    } else {
        s->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
        irp->UserBuffer = out;
    }
    NTSTATUS status = send_and_wait(file->DeviceObject, irp);
    ULONG_PTR info = irp->IoStatus.Information;
    if (method == 0 && NT_SUCCESS(status) && out && system) {
        // The I/O manager copies back no more than the caller's buffer holds.
        if (info > out_length) info = out_length;
        memcpy(out, system, info);
    }
    if (information) *information = info;
    free(system);
    IoFreeIrp(irp);
    return status;
}

}  // namespace nrvplat

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

NTSTATUS IoCreateDevice(DRIVER_OBJECT* DriverObject, ULONG DeviceExtensionSize, UNICODE_STRING* DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        DEVICE_OBJECT** DeviceObject) {
    static const char* R = "IoCreateDevice";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    require_irql_at_most(PASSIVE_LEVEL, R);
    if (!DeviceObject) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    std::u16string name;
    if (DeviceName && !from_unicode(DeviceName, &name)) return STATUS_OBJECT_NAME_INVALID;
    if (DeviceName && !valid_name(name)) return STATUS_OBJECT_NAME_INVALID;
    if (pool_should_fail("IoDv")) return STATUS_INSUFFICIENT_RESOURCES;
    std::unique_lock<std::mutex> l(g_mu);
    ObjectRec* drv = rec_of(DriverObject);
    if (!drv || drv->kind != Kind::driver || drv->deleted) {
        l.unlock();
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)DriverObject, 0, 0, 0,
                     "device creation for something that is not a live driver object");
        return STATUS_INVALID_PARAMETER;
    }
    if (DeviceName) {
        name = canonical(name);
    } else {
        char text[16];
        snprintf(text, sizeof text, "%08x", ++g_device_counter);
        name = u"\\Device\\";
        for (const char* c = text; *c; ++c) name += (char16_t)*c;
    }
    std::u16string key = lower(name);
    if (name_taken(key)) return STATUS_OBJECT_NAME_COLLISION;
    auto* d = new DEVICE_OBJECT{};
    d->Type = IO_TYPE_DEVICE;
    d->Size = (USHORT)sizeof(DEVICE_OBJECT);
    d->ReferenceCount = 1;
    d->DriverObject = DriverObject;
    d->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    d->Characteristics = DeviceCharacteristics;
    d->DeviceType = DeviceType;
    d->StackSize = 1;
    d->DeviceExtension = DeviceExtensionSize ? calloc(1, DeviceExtensionSize) : nullptr;
    auto rec = std::make_unique<ObjectRec>();
    rec->kind = Kind::device;
    rec->name = name;
    rec->key = key;
    d->DeviceName = view(rec->name);
    g_objects[d] = std::move(rec);
    g_devices.push_back(d);
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
    ++g_live_devices;
    *DeviceObject = d;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* DeviceObject) {
    static const char* R = "IoDeleteDevice";
    if (!current_thread(R)) return;
    require_irql_at_most(PASSIVE_LEVEL, R);
    std::unique_lock<std::mutex> l(g_mu);
    ObjectRec* r = rec_of(DeviceObject);
    if (!r || r->kind != Kind::device || r->deleted) {
        l.unlock();
        report_fault("unsupported call", 0, FaultClass::fatal, R, (uint64_t)DeviceObject, 0, 0, 0,
                     "deletion of something that is not a live device object");
        return;
    }
    r->deleted = true;
    for (auto it = g_devices.begin(); it != g_devices.end(); ++it) {
        if (*it == DeviceObject) {
            g_devices.erase(it);
            break;
        }
    }
    if (DRIVER_OBJECT* drv = DeviceObject->DriverObject) {
        for (DEVICE_OBJECT** p = &drv->DeviceObject; *p; p = &(*p)->NextDevice) {
            if (*p == DeviceObject) {
                *p = DeviceObject->NextDevice;
                break;
            }
        }
    }
    DeviceObject->NextDevice = nullptr;
    release_locked(DeviceObject, R);
}

NTSTATUS IoEnumerateDeviceObjectList(DRIVER_OBJECT* DriverObject, DEVICE_OBJECT** DeviceObjectList,
                                     ULONG DeviceObjectListSize, ULONG* ActualNumberDeviceObjects) {
    static const char* R = "IoEnumerateDeviceObjectList";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    if (!ActualNumberDeviceObjects) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> l(g_mu);
    ObjectRec* drv = rec_of(DriverObject);
    if (!drv || drv->kind != Kind::driver) return STATUS_INVALID_PARAMETER;
    ULONG room = DeviceObjectList ? DeviceObjectListSize / (ULONG)sizeof(DEVICE_OBJECT*) : 0;
    ULONG count = 0;
    for (DEVICE_OBJECT* d = DriverObject->DeviceObject; d; d = d->NextDevice) {
        if (count < room) {
            InterlockedIncrement(&d->ReferenceCount);
            DeviceObjectList[count] = d;
        }
        ++count;
    }
    *ActualNumberDeviceObjects = count;
    return count > room ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* SymbolicLinkName, UNICODE_STRING* DeviceName) {
    static const char* R = "IoCreateSymbolicLink";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    require_irql_at_most(PASSIVE_LEVEL, R);
    std::u16string name, target;
    if (!from_unicode(SymbolicLinkName, &name) || !from_unicode(DeviceName, &target)) return STATUS_OBJECT_NAME_INVALID;
    if (!valid_name(name) || !valid_name(target)) return STATUS_OBJECT_NAME_INVALID;
    name = canonical(name);
    std::u16string key = lower(name);
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (name_taken(key)) return STATUS_OBJECT_NAME_COLLISION;
        g_links.push_back(Link{name, key, canonical(target)});
    }
    call_hook(dos_name_of(key), true);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* SymbolicLinkName) {
    static const char* R = "IoDeleteSymbolicLink";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    require_irql_at_most(PASSIVE_LEVEL, R);
    std::u16string name;
    if (!from_unicode(SymbolicLinkName, &name) || !valid_name(name)) return STATUS_OBJECT_NAME_INVALID;
    std::u16string key = lower(canonical(name));
    {
        std::lock_guard<std::mutex> l(g_mu);
        auto it = g_links.begin();
        while (it != g_links.end() && it->key != key) ++it;
        if (it == g_links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        g_links.erase(it);
    }
    call_hook(dos_name_of(key), false);
    return STATUS_SUCCESS;
}

LONG_PTR ObReferenceObject(PVOID Object) {
    static const char* R = "ObReferenceObject";
    if (!current_thread(R)) return 0;
    std::unique_lock<std::mutex> l(g_mu);
    ObjectRec* r = rec_of(Object);
    if (!r) {
        l.unlock();
        report_fault("unsupported call", 0, FaultClass::fatal, R, (uint64_t)Object, 0, 0, 0,
                     "reference to something that is not a live object");
        return 0;
    }
    if (r->kind == Kind::device) return InterlockedIncrement(&static_cast<DEVICE_OBJECT*>(Object)->ReferenceCount);
    return ++r->refs;
}

LONG_PTR ObDereferenceObject(PVOID Object) {
    static const char* R = "ObDereferenceObject";
    if (!current_thread(R)) return 0;
    std::unique_lock<std::mutex> l(g_mu);
    if (!rec_of(Object)) {
        l.unlock();
        report_fault("unsupported call", 0, FaultClass::fatal, R, (uint64_t)Object, 0, 0, 0,
                     "dereference of something that is not a live object");
        return 0;
    }
    return release_locked(Object, R);
}

IRP* IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    static const char* R = "IoAllocateIrp";
    (void)ChargeQuota;
    if (!current_thread(R)) return nullptr;
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (StackSize < 1) return nullptr;
    if (pool_should_fail("Irp ")) return nullptr;
    size_t bytes = sizeof(IRP) + (size_t)StackSize * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<IRP*>(calloc(1, bytes));
    if (!irp) return nullptr;
    irp->Type = IO_TYPE_IRP;
    irp->Size = (USHORT)bytes;
    irp->StackCount = StackSize;
    irp->CurrentLocation = (CCHAR)(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<IO_STACK_LOCATION*>(irp + 1) + StackSize;
    std::lock_guard<std::mutex> l(g_mu);
    g_irps[irp] = true;
    return irp;
}

void IoFreeIrp(IRP* Irp) {
    static const char* R = "IoFreeIrp";
    if (!current_thread(R) || !Irp) return;
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (!g_irps.erase(Irp)) {
            report_fault("unsupported call", 0, FaultClass::fatal, R, (uint64_t)Irp, 0, 0, 0,
                         "free of something that is not a live request packet");
            return;
        }
    }
    free(Irp);
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* DeviceObject, IRP* Irp) {
    static const char* R = "IoCallDriver";
    if (!current_thread(R)) return STATUS_UNSUCCESSFUL;
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (!DeviceObject || !Irp) return STATUS_INVALID_PARAMETER;
    if (Irp->CurrentLocation <= 1) {
        report_fault("NO_MORE_IRP_STACK_LOCATIONS", 0x35, FaultClass::fatal, R, (uint64_t)Irp, 0, 0, 0,
                     "the request has no stack location left for the next driver");
        return STATUS_UNSUCCESSFUL;
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(Irp);
    s->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = nullptr;
    if (DeviceObject->DriverObject && s->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION)
        dispatch = DeviceObject->DriverObject->MajorFunction[s->MajorFunction];
    if (!dispatch) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A machine whose power went serves no request: its sender waits for good.
    park_if_halted();
    return dispatch(DeviceObject, Irp);
}

void IoCompleteRequest(IRP* Irp, CCHAR PriorityBoost) {
    static const char* R = "IoCompleteRequest";
    (void)PriorityBoost;
    if (!current_thread(R) || !Irp) return;
    require_irql_at_most(DISPATCH_LEVEL, R);
    if (InterlockedExchange(&Irp->Completed, 1) != 0) {
        report_fault("MULTIPLE_IRP_COMPLETE_REQUESTS", 0x44, FaultClass::fatal, R, (uint64_t)Irp, 0, 0, 0,
                     "a request was completed twice");
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        report_fault("unsupported call", 0, FaultClass::checked, R, (uint64_t)Irp, 0, 0, 0,
                     "a request was completed with STATUS_PENDING");
    }
    while (Irp->CurrentLocation <= Irp->StackCount) {
        IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (s->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = s->CompletionRoutine;
        PVOID context = s->Context;
        UCHAR control = s->Control;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        bool above = Irp->CurrentLocation <= Irp->StackCount;
        DEVICE_OBJECT* device = above ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
        bool ok = NT_SUCCESS(Irp->IoStatus.Status);
        bool invoke = routine && ((ok && (control & SL_INVOKE_ON_SUCCESS)) || (!ok && (control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // A routine that keeps the request may complete it again, or free it, before it returns: the
            // mark is cleared first so nothing here touches the request after such a routine.
            InterlockedExchange(&Irp->Completed, 0);
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            InterlockedExchange(&Irp->Completed, 1);
        } else if (Irp->PendingReturned && above) {
            IoMarkIrpPending(Irp);
        }
    }
    if (Irp->UserIosb) *Irp->UserIosb = Irp->IoStatus;
    if (Irp->UserEvent) KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
}

}  // extern "C"
