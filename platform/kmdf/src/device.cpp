// The framework driver and devices: driver creation, device init and creation with the recorded
// configuration, properties from the PCI model, registry keys, the standard bus interface, resources,
// symbolic links, device interfaces and the recorded capabilities.
#include <algorithm>
#include <cstdio>

#include "framework.h"
#include "nrvplat/kernel.h"
#include "nrvplat/objects.h"

namespace nrvkmdf::detail {
namespace {

// The one framework driver. WdfDriverCreate sets it after full initialisation, driver_forget
// clears it, and it is the default parent of function devices, strings and keys opened from the
// registry root.
Driver* g_driver = nullptr;
std::mutex g_config_port_mu;  // the framework's own config-space users take turns on the one latch

const std::u16string kMachine = u"\\Registry\\Machine\\System\\CurrentControlSet\\";
// The storage controllers' setup class: the driver key lives under it.
const std::u16string kClassKey = u"Control\\Class\\{4d36e97b-e325-11ce-bfc1-08002be10318}\\";

// Opens a key, creating it and each missing parent when asked.
NTSTATUS open_path(const std::u16string& path, ACCESS_MASK access, HANDLE* out) {
    NTSTATUS st = STATUS_OBJECT_NAME_NOT_FOUND;
    // The search starts behind the fixed root, whose levels always exist and cannot be created.
    // The path is expected to begin with that prefix.
    size_t pos = std::u16string(u"\\Registry\\Machine\\").size();
    while (true) {
        size_t next = path.find(u'\\', pos);
        // Each turn takes a longer prefix of the path. For a path ending in
        // System\CurrentControlSet\Enum the turns create or open System, then
        // System\CurrentControlSet, then the full path, where find returns npos and substr yields
        // the whole string.
        std::u16string part = path.substr(0, next);
        UNICODE_STRING name = counted(part);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE h = nullptr;
        // ZwCreateKey opens a key that exists and creates one that does not. The caller's access
        // applies to the last key; the parents are opened with full access because a subkey may
        // have to be created below them.
        st = ZwCreateKey(&h, next == std::u16string::npos ? access : KEY_ALL_ACCESS, &oa, 0, nullptr,
                         REG_OPTION_NON_VOLATILE, nullptr);
        // Only the last key decides the result. A parent that could not be opened is passed over,
        // and if that matters the final creation fails and its status is returned.
        if (next == std::u16string::npos) {
            if (NT_SUCCESS(st)) *out = h;
            return st;
        }
        // Parent handles are not needed further, as each turn names its key by the full path.
        if (NT_SUCCESS(st)) ZwClose(h);
        pos = next + 1;
    }
}

// Opens the path, creating what is missing, and wraps the handle in a Key object. The owner is the
// default parent, and the Key closes the handle when it is destroyed. The output stays null on
// failure.
NTSTATUS make_key(Object* owner, const std::u16string& path, ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES a,
                  WDFKEY* key) {
    if (!key) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    HANDLE h = nullptr;
    NTSTATUS st = open_path(path, access, &h);
    if (!NT_SUCCESS(st)) return st;
    auto* k = new Key;
    k->handle = h;
    if (!object_init(k, a, owner)) {
        ZwClose(h);
        delete k;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *key = (WDFKEY)k;
    return STATUS_SUCCESS;
}

// The text is 38 characters, made of 32 hexadecimal digits, four hyphens and two braces, so it
// fits the buffer with its terminator. Digits come out in lower case.
std::u16string guid_text(const GUID& g) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return to_u16(buf);
}

// Selects a register through the address port and reads it through the data port. The two accesses
// belong together, so the caller holds g_config_port_mu, and reg has to be a multiple of 4.
uint32_t config_read32(const PciDevice& p, uint32_t reg) {
    ULONG* addr = (ULONG*)(uintptr_t)PCI_CONFIG_ADDRESS_PORT;
    // The address port keeps its last value. It is saved and put back so that code which had
    // selected a register before this call still finds it selected.
    ULONG saved = READ_PORT_ULONG(addr);
    WRITE_PORT_ULONG(addr, PCI_CONFIG_ADDRESS(p.bus, p.device, p.function, reg));
    ULONG v = READ_PORT_ULONG((ULONG*)(uintptr_t)PCI_CONFIG_DATA_PORT);
    WRITE_PORT_ULONG(addr, saved);
    return v;
}

// Writes one byte without reading its neighbours first. A read and a write of the full dword could
// clear status bits beside it that are reset by writing ones. The caller holds g_config_port_mu.
void config_write8(const PciDevice& p, uint32_t off, uint8_t v) {
    ULONG* addr = (ULONG*)(uintptr_t)PCI_CONFIG_ADDRESS_PORT;
    ULONG saved = READ_PORT_ULONG(addr);
    WRITE_PORT_ULONG(addr, PCI_CONFIG_ADDRESS(p.bus, p.device, p.function, off));
    // The low two bits of the offset choose the byte within the data port: offset 0x3D is written
    // at the data port plus 1.
    WRITE_PORT_UCHAR((UCHAR*)(uintptr_t)(PCI_CONFIG_DATA_PORT + (off & 3)), v);
    WRITE_PORT_ULONG(addr, saved);
}

// The configuration mechanism reaches the 256-byte conventional space; nothing lies beyond it.
constexpr ULONG kConfigSpace = 256;

// Returns the number of bytes read, and 0 for another space, a dead device or an offset outside
// the space. A caller must compare the result with the length it asked for.
ULONG bus_get_data(PVOID context, ULONG which, PVOID buffer, ULONG offset, ULONG length) {
    auto* d = static_cast<Device*>(context);
    if (which != PCI_WHICHSPACE_CONFIG || !object_live(d) || offset >= kConfigSpace) return 0;
    // The offset was checked above, so the subtraction cannot wrap. Offset 250 with length 16
    // gives 6 bytes.
    ULONG n = std::min(length, kConfigSpace - offset);
    std::lock_guard lk(g_config_port_mu);
    auto* out = static_cast<uint8_t*>(buffer);
    for (ULONG i = 0; i < n; ++i) {
        ULONG off = offset + i;
        // Each byte is cut from its aligned dword. For offset 0x0E the dword at 0x0C is read and
        // shifted right by 16 bits.
        out[i] = (uint8_t)(config_read32(d->pci, off & ~3u) >> ((off & 3) * 8));
    }
    return n;
}

// Same limits and result as bus_get_data. Bytes are written one at a time in rising order, so a
// register wider than a byte is updated in steps.
ULONG bus_set_data(PVOID context, ULONG which, PVOID buffer, ULONG offset, ULONG length) {
    auto* d = static_cast<Device*>(context);
    if (which != PCI_WHICHSPACE_CONFIG || !object_live(d) || offset >= kConfigSpace) return 0;
    ULONG n = std::min(length, kConfigSpace - offset);
    std::lock_guard lk(g_config_port_mu);
    auto* in = static_cast<const uint8_t*>(buffer);
    for (ULONG i = 0; i < n; ++i) config_write8(d->pci, offset + i, in[i]);
    return n;
}

// Interlocked, because holders of the interface may take and drop references from different
// threads.
void bus_reference(PVOID context) { InterlockedIncrement(&static_cast<Device*>(context)->bus_interface_refs); }
void bus_dereference(PVOID context) { InterlockedDecrement(&static_cast<Device*>(context)->bus_interface_refs); }

// Copies all or nothing. The full size is reported even when the buffer is too small, so a caller
// can ask with length 0, allocate and call again: for a 4-byte value and a length of 2 the result
// says 4 and the buffer is left alone.
NTSTATUS answer(const void* data, ULONG size, ULONG length, PVOID buffer, ULONG* result) {
    if (result) *result = size;
    if (length < size || !buffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, size);
    return STATUS_SUCCESS;
}

// Two links a and b give a;b, and no links give an empty string.
std::string join_links(const std::vector<std::u16string>& links) {
    std::string s;
    for (auto& l : links) {
        if (!s.empty()) s += ';';
        s += to_utf8(l);
    }
    return s;
}

}  // namespace

Driver* driver() { return g_driver; }

// Drops the pointer without deleting the driver. After this WdfDriverCreate accepts a new one.
void driver_forget() { g_driver = nullptr; }

// A bus-enumerated child is named by the identity its driver assigned in the init, a function
// device by its PCI identifiers. Both keys lie under Enum, by device and then by instance.
std::u16string device_key_path(Device* d) {
    if (d->init.pdo)
        return kMachine + u"Enum\\" + d->init.identity.device_id + u"\\" + d->init.identity.instance_id +
               u"\\Device Parameters";
    return kMachine + u"Enum\\" + to_u16(d->pci.hardware_id) + u"\\" + to_u16(d->pci.instance_id) +
           u"\\Device Parameters";
}

std::u16string driver_key_path(Device* d) {
    char n[8];
    // Device index 7 gives 0007. The modulo holds the number to four digits, which the small
    // buffer relies on.
    std::snprintf(n, sizeof n, "%04u", d->index % 10000);
    return kMachine + kClassKey + to_u16(n);
}

// Builds the requirements the driver may edit before resources are assigned. The device owns the
// requirements list, and that list owns its single alternative, so deleting the device's objects
// takes both along.
void resources_build(Device* d) {
    const PciDevice& p = d->pci;
    auto* req = new ResList;
    req->type = ResList::Type::ioreq;
    object_init(req, nullptr, d);
    auto* alt = new ResList;
    alt->type = ResList::Type::io;
    object_init(alt, nullptr, req);
    req->lists.push_back(alt);
    IO_RESOURCE_DESCRIPTOR mem{};
    mem.Type = CmResourceTypeMemory;
    mem.ShareDisposition = CmResourceShareDeviceExclusive;
    mem.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    mem.u.Memory.Length = (ULONG)p.bar_length;
    mem.u.Memory.Alignment = 1;
    // Minimum and maximum enclose exactly the range the BAR already occupies, so no other
    // placement fits. A start of 0xF0000000 with length 0x1000 gives a maximum of 0xF0000FFF.
    mem.u.Memory.MinimumAddress.QuadPart = (LONGLONG)p.bar_physical;
    mem.u.Memory.MaximumAddress.QuadPart = (LONGLONG)(p.bar_physical + p.bar_length - 1);
    // A function without a memory BAR gets no memory descriptor at all, and the bounds computed
    // above go unused.
    if (p.bar_length) alt->io.push_back(mem);
    // One requirement stands for every message of the function, as message-signalled blocks are granted.
    IO_RESOURCE_DESCRIPTOR irq{};
    irq.Type = CmResourceTypeInterrupt;
    irq.ShareDisposition = p.msi ? CmResourceShareDeviceExclusive : CmResourceShareShared;
    irq.Flags = p.msi ? (CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE)
                      : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    irq.u.Interrupt.MinimumVector = p.vector;
    // Four messages from vector 0x50 give the range 0x50 to 0x53. A line interrupt, or a message
    // count of 0, leaves a range of one vector.
    irq.u.Interrupt.MaximumVector = p.vector + (p.msi && p.messages ? p.messages - 1 : 0);
    irq.u.Interrupt.AffinityPolicy = IrqPolicyMachineDefault;
    alt->io.push_back(irq);
    d->requirements = req;
}

// The translated (and raw) list from the requirements as the driver left them: the edited interrupt
// policy names the processors the interrupt controller may target.
static void resources_assign(Device* d) {
    auto* tr = new ResList;
    object_init(tr, nullptr, d);
    auto* raw = new ResList;
    object_init(raw, nullptr, d);
    // Only the first alternative is used. Without requirements, or with none left in the list,
    // both results are empty but still valid lists.
    if (d->requirements && !d->requirements->lists.empty()) {
        for (const IO_RESOURCE_DESCRIPTOR& r : d->requirements->lists[0]->io) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR c{};
            c.Type = r.Type;
            c.ShareDisposition = r.ShareDisposition;
            // Memory is granted at its minimum address, which is where the BAR already sits.
            // Descriptors that are neither memory nor interrupt are left out.
            if (r.Type == CmResourceTypeMemory) {
                c.Flags = r.Flags;
                c.u.Memory.Start = r.u.Memory.MinimumAddress;
                c.u.Memory.Length = r.u.Memory.Length;
                tr->cm.push_back(c);
            } else if (r.Type == CmResourceTypeInterrupt) {
                USHORT group = 0;
                // Unless the driver asked for particular processors, the interrupt may go to every
                // active processor of group 0.
                KAFFINITY mask = KeQueryGroupAffinity(0);
                // The driver's choice counts when all three hold: the policy flag is set, the
                // policy names specified processors, and the mask is not zero.
                if ((r.Flags & CM_RESOURCE_INTERRUPT_POLICY_INCLUDED) &&
                    r.u.Interrupt.AffinityPolicy == IrqPolicySpecifiedProcessors && r.u.Interrupt.TargetedProcessors) {
                    group = r.u.Interrupt.Group;
                    // Processors that are not active are removed from the request. A request for
                    // 0xF0 in a group whose active mask is 0x0F leaves nothing, so the whole
                    // group, 0x0F, is used instead of an empty mask.
                    mask = r.u.Interrupt.TargetedProcessors & KeQueryGroupAffinity(group);
                    if (!mask) mask = KeQueryGroupAffinity(group);
                }
                // The flag says that a requirement carries a policy. The assigned descriptor has
                // none, only the resulting affinity.
                c.Flags = r.Flags & ~CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
                // One requirement turns into one descriptor for each vector, in rising order.
                // interrupts_connect relies on this: the range 0x50 to 0x53 gives four
                // descriptors, and interrupt object 2 gets vector 0x52.
                for (ULONG v = r.u.Interrupt.MinimumVector; v <= r.u.Interrupt.MaximumVector; ++v) {
                    c.u.Interrupt.Level = 0;
                    c.u.Interrupt.Group = group;
                    c.u.Interrupt.Vector = v;
                    c.u.Interrupt.Affinity = mask;
                    tr->cm.push_back(c);
                }
            }
        }
    }
    // Raw and translated resources have the same content here, but they are separate lists with
    // their own handles.
    raw->cm = tr->cm;
    d->translated = tr;
    d->raw = raw;
}

void resources_translate(Device* d) { resources_assign(d); }

}  // namespace nrvkmdf::detail

using namespace nrvkmdf::detail;

namespace {
Device* dev(WDFDEVICE h, const char* routine) { return as<Device>(h, Kind::device, routine); }
Key* key(WDFKEY h, const char* routine) { return as<Key>(h, Kind::key, routine); }
// Takes an untyped handle because assigned resources, requirements and their alternatives are all
// ResList objects behind three handle types.
ResList* list(void* h, const char* routine) { return as<ResList>(h, Kind::reslist, routine); }
}  // namespace

extern "C" {

// ---- Driver --------------------------------------------------------------------------------------------

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    // The size tells whether the configuration was initialised for this structure; a different one
    // is refused before anything is copied.
    if (!DriverObject || !DriverConfig || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        misuse("WdfDriverCreate", "missing driver object or configuration");
        return STATUS_INVALID_PARAMETER;
    }
    // Other code finds the driver through g_driver, so there can be only one at a time.
    if (g_driver) {
        misuse("WdfDriverCreate", "a framework driver exists already");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) {
        misuse("WdfDriverCreate", "non-PnP drivers are not offered");
        return STATUS_NOT_SUPPORTED;
    }
    auto* d = new nrvkmdf::detail::Driver;
    d->wdm = DriverObject;
    d->registry_path = from_unicode(RegistryPath);
    // Copied, so the caller's configuration may live on its stack.
    d->config = *DriverConfig;
    if (!object_init(d, DriverAttributes, nullptr)) {
        delete d;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The driver is published after object_init has succeeded, so a failed creation leaves the
    // driver object and g_driver as they were.
    DriverObject->FrameworkContext = d;
    install_dispatch(DriverObject);
    g_driver = d;
    if (Driver) *Driver = (WDFDRIVER)d;
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(void) { return (WDFDRIVER)g_driver; }

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
    auto* d = as<nrvkmdf::detail::Driver>(Driver, Kind::driver, "WdfDriverWdmGetDriverObject");
    return d ? d->wdm : nullptr;
}

// The pointer leads into the driver object's own string. It is valid as long as the driver is and
// must not be freed or changed.
PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver) {
    auto* d = as<nrvkmdf::detail::Driver>(Driver, Kind::driver, "WdfDriverGetRegistryPath");
    return d ? const_cast<WCHAR*>(d->registry_path.c_str()) : nullptr;
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
    auto* d = as<nrvkmdf::detail::Driver>(Driver, Kind::driver, "WdfDriverOpenParametersRegistryKey");
    if (!d) return STATUS_INVALID_PARAMETER;
    // The Parameters key is created if it does not exist, so a first start without settings gives
    // an empty key and no error.
    return make_key(d, d->registry_path + u"\\Parameters", DesiredAccess, KeyAttributes, Key);
}

// ---- Device init ---------------------------------------------------------------------------------------

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) { DeviceInit->device_type = DeviceType; }
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) { DeviceInit->exclusive = IsExclusive; }
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) { DeviceInit->io_type = IoType; }

void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics, BOOLEAN OrInValues) {
    // With OrInValues the new bits join the ones set earlier; without it they replace them.
    // Holding 0x1 and passing 0x100 gives 0x101 or 0x100.
    DeviceInit->characteristics = OrInValues ? DeviceInit->characteristics | DeviceCharacteristics : DeviceCharacteristics;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
    DeviceInit->name = from_unicode(DeviceName);
    return STATUS_SUCCESS;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS c) {
    // The table is copied into the init. A null pointer leaves an earlier setting in place.
    if (c) DeviceInit->pnp = *c;
}

void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner) {
    DeviceInit->power_policy_owner = IsPowerPolicyOwner;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
    // Configuration and attributes are recorded separately, each with its own flag, so either can
    // be given without the other.
    if (FileObjectConfig) {
        DeviceInit->has_file_config = true;
        DeviceInit->file_config = *FileObjectConfig;
    }
    if (FileObjectAttributes) {
        DeviceInit->has_file_attributes = true;
        DeviceInit->file_attributes = *FileObjectAttributes;
    }
}

void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes) {
    if (!RequestAttributes) return;
    DeviceInit->has_request_attributes = true;
    DeviceInit->request_attributes = *RequestAttributes;
}

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, UCHAR* MinorFunctions,
                                                     ULONG NumMinorFunctions) {
    // Other major functions are refused at registration, so the driver learns of it at once and
    // not by a callback that is never called.
    if (!EvtDeviceWdmIrpPreprocess || MajorFunction != IRP_MJ_PNP) {
        misuse("WdfDeviceInitAssignWdmIrpPreprocessCallback", "only Plug and Play requests can be preprocessed");
        return STATUS_INVALID_PARAMETER;
    }
    DeviceInit->preprocess = EvtDeviceWdmIrpPreprocess;
    DeviceInit->preprocess_major = MajorFunction;
    // A null array gives an empty list whatever the count says. A second call replaces the list,
    // as it does the callback.
    DeviceInit->preprocess_minors.assign(MinorFunctions, MinorFunctions + (MinorFunctions ? NumMinorFunctions : 0));
    return STATUS_SUCCESS;
}

void WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit) {
    // Inits handed to callbacks belong to the manager; only allocated ones are freed here.
    if (DeviceInit && DeviceInit->allocated) delete DeviceInit;
}

// These callbacks belong to function devices, so an init from WdfPdoInitAllocate is refused.
NTSTATUS WdfFdoInitSetEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_FDO_EVENT_CALLBACKS FdoEventCallbacks) {
    if (DeviceInit->pdo) {
        misuse("WdfFdoInitSetEventCallbacks", "not a function device's init");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (FdoEventCallbacks) DeviceInit->fdo = *FdoEventCallbacks;
    return STATUS_SUCCESS;
}

void WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes) {
    (void)DefaultChildListAttributes;
    // Only the configuration is kept here; WdfDeviceCreate makes the list itself, once there is a
    // device to own it.
    if (!Config) return;
    DeviceInit->has_child_list = true;
    DeviceInit->child_list = *Config;
}

// ---- PDO init ------------------------------------------------------------------------------------------

PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice) {
    Device* p = dev(ParentDevice, "WdfPdoInitAllocate");
    if (!p) return nullptr;
    // The caller owns this init until WdfDeviceCreate succeeds with it or WdfDeviceInitFree
    // releases it. The allocated flag is what tells both of them that it may be deleted.
    auto* init = new WDFDEVICE_INIT;
    init->pdo = true;
    init->parent = p;
    init->allocated = true;
    return init;
}

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID) {
    DeviceInit->identity.device_id = from_unicode(DeviceID);
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID) {
    DeviceInit->identity.instance_id = from_unicode(InstanceID);
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID) {
    // Identifiers accumulate in call order, and WdfDeviceQueryProperty returns them in that same
    // order.
    DeviceInit->identity.hardware_ids.push_back(from_unicode(HardwareID));
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID) {
    DeviceInit->identity.compatible_ids.push_back(from_unicode(CompatibleID));
    return STATUS_SUCCESS;
}
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId) {
    // There is one set of texts, so a later call replaces the earlier one.
    DeviceInit->identity.description = from_unicode(DeviceDescription);
    DeviceInit->identity.location = from_unicode(DeviceLocation);
    DeviceInit->identity.locale = LocaleId;
    return STATUS_SUCCESS;
}
void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId) { DeviceInit->identity.default_locale = LocaleId; }
NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT DeviceInit, const GUID* DeviceClassGuid) {
    if (!DeviceClassGuid) return STATUS_INVALID_PARAMETER;
    // The flag is set together with the class, so raw_class has a meaning only when raw is true.
    DeviceInit->identity.raw = true;
    DeviceInit->identity.raw_class = *DeviceClassGuid;
    return STATUS_SUCCESS;
}

// ---- Devices -------------------------------------------------------------------------------------------

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
    // The framework driver must exist, because its WDM driver object is needed to create the
    // device.
    if (!DeviceInit || !*DeviceInit || !g_driver) {
        misuse("WdfDeviceCreate", "no device init");
        return STATUS_INVALID_PARAMETER;
    }
    WDFDEVICE_INIT* in = *DeviceInit;
    auto* d = new nrvkmdf::detail::Device;
    // The init is copied whole, since it may be deleted below while the device goes on using its
    // settings.
    d->init = *in;
    if (in->pci) d->pci = *in->pci;
    d->parent_device = in->pdo ? in->parent : nullptr;
    UNICODE_STRING name = counted(d->init.name);
    // An empty name is passed as null, which asks for an unnamed device rather than one with a
    // name of zero length.
    NTSTATUS st = IoCreateDevice(g_driver->wdm, 0, d->init.name.empty() ? nullptr : &name, d->init.device_type,
                                 d->init.characteristics, d->init.exclusive, &d->wdm);
    if (!NT_SUCCESS(st)) {
        delete d;
        return st;
    }
    // A child hangs below its parent device and a function device below the driver, unless the
    // attributes name another parent. On failure the WDM device goes before the structure that
    // points to it, and the init stays with the caller.
    if (!object_init(d, DeviceAttributes, in->pdo ? static_cast<Object*>(in->parent) : g_driver)) {
        IoDeleteDevice(d->wdm);
        delete d;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Any I/O type other than direct or buffered sets neither flag.
    d->wdm->Flags |= d->init.io_type == WdfDeviceIoDirect     ? DO_DIRECT_IO
                     : d->init.io_type == WdfDeviceIoBuffered ? DO_BUFFERED_IO
                                                              : 0;
    // A device created outside DriverEntry has to clear this flag itself; until then the I/O
    // manager lets nobody open it.
    d->wdm->Flags &= ~DO_DEVICE_INITIALIZING;
    // The way back from a WDM device to its framework device, used by
    // WdfWdmDeviceGetWdfDeviceHandle.
    d->wdm->FrameworkContext = d;
    if (d->init.has_child_list) {
        auto* cl = new ChildList;
        cl->device = d;
        cl->config = d->init.child_list;
        object_init(cl, nullptr, d);
        d->child_list = cl;
    }
    // The record repeats the settings from the init, and the later WdfDeviceSet calls add to it.
    // It is filled here, after every step that can fail with a status.
    nrvkmdf::DeviceRecord& r = d->record;
    r.device_type = d->init.device_type;
    r.characteristics = d->init.characteristics;
    r.exclusive = d->init.exclusive;
    r.io_type = d->init.io_type;
    r.power_policy_owner = d->init.power_policy_owner;
    r.identity = d->init.identity;
    // Read back from the WDM device instead of copied from the init.
    r.name = nrvplat::device_name(d->wdm);
    // Only a function device whose PCI data gives a node has one to set.
    if (!in->pdo && d->pci.numa_node) nrvplat::set_device_numa_node(d->wdm, *d->pci.numa_node);
    // Set before the init may be deleted: an init that was not allocated here stays with its
    // owner, which can find the new device in it.
    in->created = d;
    *DeviceInit = nullptr;
    // The caller's pointer is already null at this point, so the used init cannot be freed or
    // passed in a second time through it.
    if (in->allocated) delete in;
    if (Device) *Device = (WDFDEVICE)d;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
    auto* d = dev(Device, "WdfDeviceWdmGetDeviceObject");
    return d ? d->wdm : nullptr;
}

WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT DeviceObject) {
    if (!DeviceObject || !DeviceObject->FrameworkContext) return nullptr;
    auto* d = static_cast<nrvkmdf::detail::Device*>(DeviceObject->FrameworkContext);
    // The context pointer may outlast the object, so it is checked before it is handed out as a
    // device.
    return object_live(d) ? (WDFDEVICE)d : nullptr;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) {
    return dev(Device, "WdfDeviceGetDriver") ? (WDFDRIVER)g_driver : nullptr;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName) {
    auto* d = dev(Device, "WdfDeviceCreateSymbolicLink");
    if (!d || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
    std::u16string link = from_unicode(SymbolicLinkName);
    std::u16string target = nrvplat::device_name(d->wdm);
    // Both strings are views of link and target, which therefore have to stay alive and unchanged
    // across the call.
    UNICODE_STRING l = counted(link), t = counted(target);
    NTSTATUS st = IoCreateSymbolicLink(&l, &t);
    if (!NT_SUCCESS(st)) return st;
    // Recorded only once the link exists. The record's text is then rebuilt from the complete
    // list.
    d->links.push_back(link);
    d->record.symbolic_links = join_links(d->links);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    auto* d = dev(Device, "WdfDeviceCreateDeviceInterface");
    if (!d || !InterfaceClassGUID) return STATUS_INVALID_PARAMETER;
    char where[24];
    std::snprintf(where, sizeof where, "%u.%u.%u", d->pci.bus, d->pci.device, d->pci.function);
    std::u16string ref = from_unicode(ReferenceString);
    // The link is made of the PCI location, the class and, if given, the reference string. Bus 3,
    // device 0, function 0 gives \DosDevices\NRV#3.0.0# followed by the class in braces. The
    // reference string keeps two interfaces of one class on one device apart.
    std::u16string link = u"\\DosDevices\\NRV#" + to_u16(where) + u"#" + guid_text(*InterfaceClassGUID);
    if (!ref.empty()) link += u"#" + ref;
    std::u16string target = nrvplat::device_name(d->wdm);
    UNICODE_STRING l = counted(link), t = counted(target);
    NTSTATUS st = IoCreateSymbolicLink(&l, &t);
    if (!NT_SUCCESS(st)) return st;
    d->links.push_back(link);
    d->record.interfaces.push_back({*InterfaceClassGUID, ref, link});
    return STATUS_SUCCESS;
}

void WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities) {
    auto* d = dev(Device, "WdfDeviceSetPowerCapabilities");
    if (!d || !PowerCapabilities) return;
    d->record.has_power_capabilities = true;
    d->record.power = *PowerCapabilities;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
    auto* d = dev(Device, "WdfDeviceSetPnpCapabilities");
    if (!d || !PnpCapabilities) return;
    // For a child device, WdfDeviceQueryProperty takes the address and the UI number from here, so
    // they are not available before this call.
    d->record.has_pnp_capabilities = true;
    d->record.pnp = *PnpCapabilities;
}

void WdfDeviceSetSpecialFileSupport(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE FileType, BOOLEAN FileTypeIsSupported) {
    auto* d = dev(Device, "WdfDeviceSetSpecialFileSupport");
    if (!d) return;
    // The type is used as an index into the record's table, so both ends of the range are checked.
    if (FileType <= WdfSpecialFileUndefined || FileType >= WdfSpecialFileMax) {
        misuse("WdfDeviceSetSpecialFileSupport", "unknown special file type");
        return;
    }
    d->record.special_files[FileType] = FileTypeIsSupported;
}

void WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation) {
    auto* d = dev(Device, "WdfDeviceSetBusInformationForChildren");
    if (!d || !BusInformation) return;
    d->record.has_bus_information = true;
    d->record.bus_information = *BusInformation;
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
    auto* d = dev(Device, "WdfDeviceOpenRegistryKey");
    if (!d) return STATUS_INVALID_PARAMETER;
    // Either key is created if it is missing, through make_key, with the device as its default
    // owner.
    if (DeviceInstanceKeyType == PLUGPLAY_REGKEY_DEVICE)
        return make_key(d, device_key_path(d), DesiredAccess, KeyAttributes, Key);
    if (DeviceInstanceKeyType == PLUGPLAY_REGKEY_DRIVER)
        return make_key(d, driver_key_path(d), DesiredAccess, KeyAttributes, Key);
    misuse("WdfDeviceOpenRegistryKey", "only the device and driver keys are offered");
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                PVOID PropertyBuffer, ULONG* ResultLength) {
    auto* d = dev(Device, "WdfDeviceQueryProperty");
    if (!d) return STATUS_INVALID_PARAMETER;
    // Cleared first, so the failures that do not reach answer report a length of 0.
    if (ResultLength) *ResultLength = 0;
    const nrvkmdf::PciDevice& p = d->pci;
    switch (DeviceProperty) {
    case DevicePropertyHardwareID: {
        // The result is a multi-string: every identifier has its terminator and one more ends the
        // list. A single identifier AB takes four characters, or 8 bytes. A child without
        // identifiers gives the final terminator alone.
        std::u16string multi;
        if (d->init.pdo) {
            for (auto& id : d->init.identity.hardware_ids) multi += id + u'\0';
        } else {
            multi = to_u16(p.hardware_id) + u'\0';
        }
        multi += u'\0';
        return answer(multi.data(), (ULONG)(multi.size() * 2), BufferLength, PropertyBuffer, ResultLength);
    }
    case DevicePropertyBusNumber: {
        ULONG v = d->init.pdo ? 0 : p.bus;
        return answer(&v, sizeof v, BufferLength, PropertyBuffer, ResultLength);
    }
    case DevicePropertyAddress: {
        // The device number is in the upper 16 bits and the function in the lower: device 3,
        // function 1 gives 0x00030001.
        ULONG v = (ULONG)p.device << 16 | p.function;
        if (d->init.pdo) {
            // A child has no PCI location of its own, so its address comes from the capabilities
            // its driver set. All bits set means that no address was given.
            if (!d->record.has_pnp_capabilities || d->record.pnp.Address == (ULONG)-1) return STATUS_OBJECT_NAME_NOT_FOUND;
            v = d->record.pnp.Address;
        }
        return answer(&v, sizeof v, BufferLength, PropertyBuffer, ResultLength);
    }
    case DevicePropertyUINumber: {
        ULONG v;
        if (d->init.pdo) {
            if (!d->record.has_pnp_capabilities || d->record.pnp.UINumber == (ULONG)-1) return STATUS_OBJECT_NAME_NOT_FOUND;
            v = d->record.pnp.UINumber;
        } else {
            // The slot number is optional in the PCI data, and its absence is reported as a
            // property that does not exist.
            if (!p.ui_number) return STATUS_OBJECT_NAME_NOT_FOUND;
            v = *p.ui_number;
        }
        return answer(&v, sizeof v, BufferLength, PropertyBuffer, ResultLength);
    }
    default:
        misuse("WdfDeviceQueryProperty", "property not offered");
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData) {
    (void)InterfaceSpecificData;
    auto* d = dev(Fdo, "WdfFdoQueryForInterface");
    if (!d || !InterfaceType || !Interface) return STATUS_INVALID_PARAMETER;
    // One interface is offered, in version 1 and for function devices. A larger size is accepted,
    // and just the known structure is then filled.
    if (d->init.pdo || !nrv_guid_equal(*InterfaceType, GUID_BUS_INTERFACE_STANDARD) || Version != 1 ||
        Size < sizeof(BUS_INTERFACE_STANDARD))
        return STATUS_NOT_SUPPORTED;
    auto* bus = reinterpret_cast<BUS_INTERFACE_STANDARD*>(Interface);
    // Members not set below stay null, so a caller can tell which functions are absent.
    std::memset(bus, 0, sizeof *bus);
    bus->Size = sizeof *bus;
    bus->Version = 1;
    // The functions get the device back as their context. The two data functions check that it is
    // still live on each call.
    bus->Context = d;
    bus->InterfaceReference = bus_reference;
    bus->InterfaceDereference = bus_dereference;
    bus->GetBusData = bus_get_data;
    bus->SetBusData = bus_set_data;
    bus_reference(d);  // the interface comes back referenced
    return STATUS_SUCCESS;
}

WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo) {
    auto* d = dev(Fdo, "WdfFdoGetDefaultChildList");
    // Null for a device whose init had no child list configuration.
    return d ? (WDFCHILDLIST)d->child_list : nullptr;
}

// ---- Resources -----------------------------------------------------------------------------------------

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
    auto* l = list(List, "WdfCmResourceListGetCount");
    return l ? (ULONG)l->cm.size() : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
    auto* l = list(List, "WdfCmResourceListGetDescriptor");
    // The pointer leads into the list's own storage and is valid while the list exists; an index
    // past the end gives null.
    return l && Index < l->cm.size() ? &l->cm[Index] : nullptr;
}

ULONG WdfIoResourceRequirementsListGetCount(WDFIORESREQLIST RequirementsList) {
    auto* l = list(RequirementsList, "WdfIoResourceRequirementsListGetCount");
    return l ? (ULONG)l->lists.size() : 0;
}

WDFIORESLIST WdfIoResourceRequirementsListGetIoResList(WDFIORESREQLIST RequirementsList, ULONG Index) {
    auto* l = list(RequirementsList, "WdfIoResourceRequirementsListGetIoResList");
    return l && Index < l->lists.size() ? (WDFIORESLIST)l->lists[Index] : nullptr;
}

ULONG WdfIoResourceListGetCount(WDFIORESLIST ResourceList) {
    auto* l = list(ResourceList, "WdfIoResourceListGetCount");
    return l ? (ULONG)l->io.size() : 0;
}

PIO_RESOURCE_DESCRIPTOR WdfIoResourceListGetDescriptor(WDFIORESLIST ResourceList, ULONG Index) {
    auto* l = list(ResourceList, "WdfIoResourceListGetDescriptor");
    // The descriptor is handed out for editing in place. Changes to the first alternative, such as
    // an interrupt policy, are what resources_assign reads later.
    return l && Index < l->io.size() ? &l->io[Index] : nullptr;
}

// ---- Registry ------------------------------------------------------------------------------------------

namespace {

// Open (create = false) or create a key below a framework key or the registry root.
NTSTATUS registry_key(bool create, const char* routine, WDFKEY ParentKey, PCUNICODE_STRING KeyName,
                      ACCESS_MASK DesiredAccess, ULONG CreateOptions, ULONG* CreateDisposition,
                      PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
    if (!Key || !KeyName) return STATUS_INVALID_PARAMETER;
    *Key = nullptr;
    // With a parent the name is relative to that key; without one it has to be a full path.
    nrvkmdf::detail::Key* parent = ParentKey ? key(ParentKey, routine) : nullptr;
    // A handle that was given but is not a key must fail here. Carrying on would take the name as
    // a full path.
    if (ParentKey && !parent) return STATUS_INVALID_HANDLE;
    // The object attributes need a name that is not const. The copy shares the caller's
    // characters.
    UNICODE_STRING name = *KeyName;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent ? parent->handle : nullptr,
                               nullptr);
    HANDLE h = nullptr;
    // Only the last key of the name is opened or created. Unlike open_path, this does not build
    // missing parents.
    NTSTATUS st = create ? ZwCreateKey(&h, DesiredAccess, &oa, 0, nullptr, CreateOptions, CreateDisposition)
                         : ZwOpenKey(&h, DesiredAccess, &oa);
    if (!NT_SUCCESS(st)) return st;
    auto* k = new nrvkmdf::detail::Key;
    k->handle = h;
    // The new key belongs to its parent key, or to the driver when it was opened from the root,
    // unless the attributes say otherwise.
    object_init(k, KeyAttributes, parent ? static_cast<Object*>(parent) : g_driver);
    *Key = (WDFKEY)k;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
    return registry_key(false, "WdfRegistryOpenKey", ParentKey, KeyName, DesiredAccess, 0, nullptr, KeyAttributes,
                        Key);
}

NTSTATUS WdfRegistryCreateKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                              ULONG CreateOptions, ULONG* CreateDisposition, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                              WDFKEY* Key) {
    return registry_key(true, "WdfRegistryCreateKey", ParentKey, KeyName, DesiredAccess, CreateOptions,
                        CreateDisposition, KeyAttributes, Key);
}

void WdfRegistryClose(WDFKEY Key) {
    // Deletes the object; the registry handle is closed by the Key destructor.
    if (auto* k = key(Key, "WdfRegistryClose")) object_delete(k);
}

HANDLE WdfRegistryWdmGetHandle(WDFKEY Key) {
    auto* k = key(Key, "WdfRegistryWdmGetHandle");
    // The Key keeps ownership, so the caller must not close this handle, and must not use it after
    // the key is closed.
    return k ? k->handle : nullptr;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG* Value) {
    auto* k = key(Key, "WdfRegistryQueryULong");
    if (!k || !ValueName || !Value) return STATUS_INVALID_PARAMETER;
    // Room for the header and a little data, enough for a 4-byte value, aligned for the structure
    // that is read from it.
    alignas(8) uint8_t buf[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG got = 0;
    UNICODE_STRING name = *ValueName;
    NTSTATUS st = ZwQueryValueKey(k->handle, &name, KeyValuePartialInformation, buf, sizeof buf, &got);
    // A value that does not fit here is longer than a ULONG can be, so it is reported as the wrong
    // type and not as a buffer problem of the caller.
    if (st == STATUS_BUFFER_OVERFLOW || st == STATUS_BUFFER_TOO_SMALL) return STATUS_OBJECT_TYPE_MISMATCH;
    if (!NT_SUCCESS(st)) return st;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf);
    // Both are checked, since the registry stores a type and a length independently and does not
    // make them agree.
    if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(Value, info->Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, USHORT* ValueByteLength,
                                       PUNICODE_STRING Value) {
    auto* k = key(Key, "WdfRegistryQueryUnicodeString");
    if (!k || !ValueName) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name = *ValueName;
    ULONG need = 0;
    // The first query has no buffer and asks for the size. The two size errors are the expected
    // outcome; anything else, such as a missing value, goes back to the caller.
    NTSTATUS st = ZwQueryValueKey(k->handle, &name, KeyValuePartialInformation, nullptr, 0, &need);
    if (st != STATUS_BUFFER_TOO_SMALL && st != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(st)) return st;
    // The buffer is never smaller than the fixed structure, so the fields read below exist even
    // for a value without data.
    std::vector<uint8_t> buf(std::max<ULONG>(need, sizeof(KEY_VALUE_PARTIAL_INFORMATION)) + 8);
    // If the value has grown by more than the spare bytes since the first query, this fails and
    // its status is returned; there is no second try.
    st = ZwQueryValueKey(k->handle, &name, KeyValuePartialInformation, buf.data(), (ULONG)buf.size(), &need);
    if (!NT_SUCCESS(st)) return st;
    auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf.data());
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
    // An odd trailing byte cannot be part of a character and is dropped: a length of 7 counts as
    // 6.
    ULONG bytes = info->DataLength & ~1u;
    const WCHAR* text = reinterpret_cast<const WCHAR*>(info->Data);
    ULONG chars = bytes / 2;
    while (chars && text[chars - 1] == 0) --chars;  // the stored terminator is not part of the string
    // Counted string lengths are 16 bits wide, so a longer value is refused before the casts below
    // could cut its length short.
    if (bytes > 0xFFFF) return STATUS_BUFFER_OVERFLOW;
    // Written before the capacity check, so a caller can pass a null Value, or one that is too
    // small, to learn the length. For a stored AB with its terminator, bytes is 6, chars is 2 and
    // the length is 4.
    if (ValueByteLength) *ValueByteLength = (USHORT)(chars * 2);
    if (!Value) return STATUS_SUCCESS;
    if (Value->MaximumLength < chars * 2) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(Value->Buffer, text, chars * 2);
    Value->Length = (USHORT)(chars * 2);
    // The terminator is a convenience, added if there is room. It is not counted in Length, and a
    // buffer of exactly the string's size is accepted without it.
    if (Value->MaximumLength >= chars * 2 + 2) Value->Buffer[chars] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value) {
    auto* k = key(Key, "WdfRegistryAssignULong");
    if (!k || !ValueName) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name = *ValueName;
    return ZwSetValueKey(k->handle, &name, 0, REG_DWORD, &Value, sizeof Value);
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PCUNICODE_STRING Value) {
    auto* k = key(Key, "WdfRegistryAssignUnicodeString");
    if (!k || !ValueName || !Value) return STATUS_INVALID_PARAMETER;
    // The copy is certain to end in a terminator, which a counted string does not promise.
    std::u16string text = from_unicode(Value);
    UNICODE_STRING name = *ValueName;
    // The stored size includes the terminator, as readers of REG_SZ values expect: AB is written
    // as 6 bytes.
    return ZwSetValueKey(k->handle, &name, 0, REG_SZ, const_cast<char16_t*>(text.c_str()),
                         (ULONG)(text.size() * 2 + 2));
}

NTSTATUS WdfRegistryAssignString(WDFKEY Key, PCUNICODE_STRING ValueName, WDFSTRING String) {
    auto* s = as<nrvkmdf::detail::String>(String, Kind::string, "WdfRegistryAssignString");
    if (!s) return STATUS_INVALID_PARAMETER;
    // A view of the string object's text, used only for the length of this call.
    UNICODE_STRING v = counted(s->text);
    return WdfRegistryAssignUnicodeString(Key, ValueName, &v);
}

NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING* String) {
    if (!String) return STATUS_INVALID_PARAMETER;
    auto* s = new nrvkmdf::detail::String;
    // The text is copied, so the object does not depend on the caller's buffer.
    s->text = from_unicode(UnicodeString);
    if (!object_init(s, StringAttributes, g_driver)) {
        delete s;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *String = (WDFSTRING)s;
    return STATUS_SUCCESS;
}

// The result shares the object's characters, so it is valid only while the string object lives and
// must not be freed by the caller.
void WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString) {
    auto* s = as<nrvkmdf::detail::String>(String, Kind::string, "WdfStringGetUnicodeString");
    if (!s || !UnicodeString) return;
    *UnicodeString = counted(s->text);
}

}  // extern "C"

namespace nrvkmdf::detail {
// Every way of deleting the object ends here, including deletion along with its parent, so a
// driver that never closes a key does not leak the handle. A null handle means that none was
// attached.
Key::~Key() {
    if (handle) ZwClose(handle);
}
}  // namespace nrvkmdf::detail
