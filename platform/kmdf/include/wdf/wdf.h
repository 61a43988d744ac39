// The driver framework's surface as the driver calls it: handles, configuration records with their
// _INIT helpers, callback types, typed object contexts and the framework operations. Our own declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <nt/io.h>
#include <nt/ntddk.h>

typedef DRIVER_OBJECT* PDRIVER_OBJECT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;
typedef IRP* PIRP;
typedef FILE_OBJECT* PFILE_OBJECT;
typedef UNICODE_STRING* PUNICODE_STRING;
// The const covers the UNICODE_STRING record only: a callee cannot change the length or the buffer
// pointer through it, yet the characters behind that pointer are not const by this type.
typedef const UNICODE_STRING* PCUNICODE_STRING;
typedef WCHAR* PWSTR;
typedef const GUID* LPCGUID;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;

// ---------------------------------------------------------------------------------------------------
// Handles. Each is its own pointer type; every one converts to WDFOBJECT.
typedef void* WDFOBJECT;
// An opaque pointer that travels beside a callback: what WdfIoQueueStop is given as Context has
// the type that EVT_WDF_IO_QUEUE_STATE takes, so the callback must cast it back to the type that
// was passed in.
typedef void* WDFCONTEXT;
// WDFQUEUE, for example, becomes a pointer to struct WDFQUEUE__, a tag with no definition here.
// Passing a WDFQUEUE where a WDFDEVICE is wanted therefore fails to compile. The conversion to
// WDFOBJECT (void*) is implicit, but the way back needs a cast that the compiler cannot check.
#define NRV_WDF_HANDLE(name) typedef struct name##__* name
NRV_WDF_HANDLE(WDFDRIVER);
NRV_WDF_HANDLE(WDFDEVICE);
NRV_WDF_HANDLE(WDFQUEUE);
NRV_WDF_HANDLE(WDFREQUEST);
NRV_WDF_HANDLE(WDFFILEOBJECT);
NRV_WDF_HANDLE(WDFINTERRUPT);
NRV_WDF_HANDLE(WDFWORKITEM);
NRV_WDF_HANDLE(WDFCHILDLIST);
NRV_WDF_HANDLE(WDFKEY);
NRV_WDF_HANDLE(WDFSTRING);
NRV_WDF_HANDLE(WDFSPINLOCK);
NRV_WDF_HANDLE(WDFCMRESLIST);
NRV_WDF_HANDLE(WDFIORESREQLIST);
NRV_WDF_HANDLE(WDFIORESLIST);
#undef NRV_WDF_HANDLE
// The struct is left incomplete, so a driver can hold the pointer but cannot read or set fields;
// it fills the record through the WdfDeviceInit, WdfFdoInit and WdfPdoInit operations below,
// before WdfDeviceCreate.
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
// Being nullptr, this converts to each of the distinct handle types above, which an integer
// variable or a void* would not do in C++.
#define WDF_NO_HANDLE nullptr
#define WDF_NO_CONTEXT nullptr

#ifndef STATUS_OBJECT_TYPE_MISMATCH
// The guard lets a macro from the nt headers stand. #ifndef sees macros only, so a constant or
// enumerator of the same name would not stop this definition.
#define STATUS_OBJECT_TYPE_MISMATCH NTS(0xC0000024)
#endif

#ifndef STATUS_INVALID_DEVICE_STATE
#define STATUS_INVALID_DEVICE_STATE NTS(0xC0000184)
#endif

// This is not a boolean: WdfUseDefault is 2 and so tests true in a plain if. A zeroed record reads
// as WdfFalse, an explicit no, which is why the _INIT helpers write WdfUseDefault after clearing.
enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

// ---------------------------------------------------------------------------------------------------
// Object attributes and typed contexts.
enum WDF_EXECUTION_LEVEL {
    // Zero is the invalid value, so a record that was only cleared does not mean "inherit";
    // WDF_OBJECT_ATTRIBUTES_INIT has to store WdfExecutionLevelInheritFromParent (1) itself.
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
};
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
};

typedef void EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef void EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

// A context type is identified by the address of its one info record (UniqueType points to itself).
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    const char* ContextName;
    size_t ContextSize;
    // Types are told apart by this address, not by ContextName. The declaring macro makes the
    // record an inline variable so that the sources of one image share one address; a plain const
    // would have internal linkage, and a context attached in one source would carry a different
    // identity in another.
    const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
    void* EvtDriverGetUniqueContextType;  // not offered; must stay null
};
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

// Describes how a new object is to be made: its callbacks, its parent and the context type to
// attach. The same record type is taken by the create operations for drivers, devices, queues,
// keys, strings, work items and interrupts, and each of them also has a pointer type that
// WDF_NO_OBJECT_ATTRIBUTES fits.
struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    // Null after the plain initializer, meaning that no typed context is asked for; the
    // SET_CONTEXT_TYPE macro below stores the info record's address here.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
typedef WDF_OBJECT_ATTRIBUTES* PWDF_OBJECT_ATTRIBUTES;

// Run this before setting a field, since the memset wipes parent, callbacks and context type. The
// two enumerations are set afterwards because their zero values are the Invalid ones.
inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
    std::memset(a, 0, sizeof(*a));
    a->Size = sizeof(*a);
    a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// The handle carries no static type, so TypeInfo alone says which context is wanted. The result is
// untyped, and the accessors cast it to the type whose record they passed; a hand-written call
// must keep that pairing itself.
extern "C" PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Pastes the type name into an identifier: CARD_EXT gives nrv_wdf_type_info_CARD_EXT. The argument
// must therefore be a single identifier; a qualified name such as ns::CARD_EXT or the form struct
// CARD_EXT cannot be pasted into one name.
#define WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) nrv_wdf_type_info_##_contexttype
// Reads the self-pointer instead of taking the record's address, which gives the same value, so
// contexts attached through the attributes and lookups through the accessors compare equal.
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype).UniqueType)

// Declares the context type's info record (one per driver image) and its accessor function.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                                 \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) = {                 \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype),                         \
        &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype), nullptr};                                               \
    inline _contexttype* _castingfunction(WDFOBJECT Handle) {                                             \
        return (_contexttype*)WdfObjectGetTypedContextWorker(Handle,                                       \
                                                             WDF_GET_CONTEXT_TYPE_INFO(_contexttype));     \
    }
// For CARD_EXT this defines the accessor WdfObjectGet_CARD_EXT. Use it at namespace scope once the
// type is complete, because the record takes its sizeof; a second use for the same type in one
// translation unit is a redefinition.
#define WDF_DECLARE_CONTEXT_TYPE(_contexttype) \
    WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)

// Reaches the same worker as the generated accessor without needing its name, but the type must
// still have been declared with one of the macros above, or the info record's identifier does not
// exist. The C-style cast accepts a handle of whichever kind.
#define WdfObjectGetTypedContext(handle, _contexttype) \
    ((_contexttype*)WdfObjectGetTypedContextWorker((WDFOBJECT)(handle), WDF_GET_CONTEXT_TYPE_INFO(_contexttype)))

// Touches this one field only, so it works on attributes that were already initialized and
// customized. Running WDF_OBJECT_ATTRIBUTES_INIT after it would clear the type again.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype) \
    ((_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype))
// Initializes first and sets the type second, since the other order would lose the type. The
// do/while makes the pair one statement under an unbraced if. The attributes argument is evaluated
// twice, so pass an expression without side effects.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
    do {                                                                   \
        WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                           \
        WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype); \
    } while (0)

// ---------------------------------------------------------------------------------------------------
// Power states.
enum WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
};
// D0 to D3 have the same numbers (1 to 4) as in WDF_POWER_DEVICE_STATE, but the two part after
// that: 5 is PowerDeviceMaximum here and WdfPowerDeviceD3Final there. Convert by case and not by
// cast.
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum,
};
enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    // Comes out as 7 and sizes the DeviceState array in WDF_DEVICE_POWER_CAPABILITIES, so a state
    // inserted before it changes that record's layout.
    PowerSystemMaximum,
};

// ---------------------------------------------------------------------------------------------------
// Resources.
#define CmResourceTypeNull 0
// These values go into the Type byte of both descriptor structs below and tell which arm of the
// union u holds data; read Type before touching u.
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3

// This flag is zero, so masking with it proves nothing; an interrupt is level sensitive when the
// LATCHED bit is clear. A latched message-signalled interrupt, for instance, has Flags 0x0003.
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000u
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001u
// Set in Flags when the interrupt is message signalled, in which case the descriptor is read
// through u.MessageInterrupt. Type is CmResourceTypeInterrupt in both cases, so Type alone does
// not settle the arm.
#define CM_RESOURCE_INTERRUPT_MESSAGE 0x0002u
#define CM_RESOURCE_INTERRUPT_POLICY_INCLUDED 0x0004u
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000u

// The descriptors keep this in a single UCHAR, so the enumerators must stay within 0 to 255 and
// storing one needs a narrowing conversion.
enum CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared,
};

enum IRQ_DEVICE_POLICY {
    IrqPolicyMachineDefault = 0,
    IrqPolicyAllCloseProcessors,
    IrqPolicyOneCloseProcessor,
    IrqPolicyAllProcessorsInMachine,
    IrqPolicySpecifiedProcessors,
    IrqPolicySpreadMessagesAcrossAllProcessors,
};
enum IRQ_PRIORITY { IrqPriorityUndefined = 0, IrqPriorityLow, IrqPriorityNormal, IrqPriorityHigh };

#pragma pack(push, 4)
// Packing to 4 puts the union right after the four header bytes. With natural alignment the 64-bit
// members would push it to offset 8 and the whole to 24 bytes; packed, the largest arm is 2 + 2 +
// 4 + 8 = 16 bytes and the total is 20.
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            // A 32-bit byte count, so one descriptor in this form spans less than 4 GiB, while
            // PciDevice::bar_length on the machine's side is 64 bits wide.
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            USHORT Level;
            USHORT Group;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        // Raw and Translated overlay the same 16 bytes. Vector and Affinity coincide, but bytes 2
        // and 3 are MessageCount in one and Group in the other. Nothing in the descriptor says
        // which applies; the reader must know whether it came from the raw or the translated list.
        struct {
            union {
                struct {
                    USHORT Reserved;
                    USHORT MessageCount;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Raw;
                struct {
                    // The fields match u.Interrupt in type and order, so a translated message
                    // interrupt has its level, group, vector and affinity at the same offsets as a
                    // line-based one.
                    USHORT Level;
                    USHORT Group;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Translated;
            };
        } MessageInterrupt;
    } u;
};
#pragma pack(pop)
typedef CM_PARTIAL_RESOURCE_DESCRIPTOR* PCM_PARTIAL_RESOURCE_DESCRIPTOR;
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Memory.Start) == 4);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Memory.Length) == 12);

// One acceptable range for a resource, as opposed to the assigned value in
// CM_PARTIAL_RESOURCE_DESCRIPTOR. It lies outside the packed region: the header fills exactly 8
// bytes, so natural alignment leaves no gap before the union.
struct IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;
    UCHAR ShareDisposition;
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    union {
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Port, Memory;
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
            USHORT AffinityPolicy;  // IRQ_DEVICE_POLICY
            USHORT Group;
            IRQ_PRIORITY PriorityPolicy;
            KAFFINITY TargetedProcessors;
        } Interrupt;
    } u;
};
typedef IO_RESOURCE_DESCRIPTOR* PIO_RESOURCE_DESCRIPTOR;
// The memory arm gives 8 + 4 + 4 + 8 + 8 = 32. In the interrupt arm two vectors end at 16, policy
// and group at 20, and the priority at 24, where the 8-byte processor mask falls without padding.
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.AffinityPolicy) == 16);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.TargetedProcessors) == 24);

// ---------------------------------------------------------------------------------------------------
// Device properties, bus information, bus interface.
enum DEVICE_REGISTRY_PROPERTY {
    // The numbers are written out because they are the property codes themselves;
    // WdfDeviceQueryProperty takes one to choose what it answers, so reordering the lines is
    // harmless but renumbering is not.
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
};

// Undefined is -1, not 0: a zeroed PNP_BUS_INFORMATION claims an Internal bus, so LegacyBusType
// must be set deliberately.
enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5, PNPBus = 15 };

// What a parent device says about the bus its children sit on. It is handed over with
// WdfDeviceSetBusInformationForChildren, and DeviceRecord has a slot for it beside a flag that
// tells "set" from an all-zero record.
struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
};
typedef PNP_BUS_INFORMATION* PPNP_BUS_INFORMATION;

typedef void INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef void INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// The common head of a queried interface. BUS_INTERFACE_STANDARD repeats these five fields in the
// same order, which is what lets its address be passed as a PINTERFACE to WdfFdoQueryForInterface;
// a change to one struct needs the same change in the other.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};
typedef INTERFACE* PINTERFACE;

#define PCI_WHICHSPACE_CONFIG 0x0u
// Context must be the Context value from the same interface record, as the function has no other
// way to know its device. Offset and Length are in bytes, and by the standard interface's
// convention the result is the number of bytes moved, so compare it with Length to detect failure.
typedef ULONG GET_SET_DEVICE_DATA(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);
typedef GET_SET_DEVICE_DATA* PGET_SET_DEVICE_DATA;

// Address translation and DMA adapters are not offered; their slots stay null.
struct BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    // The holder of the interface calls this with Context once it is done. References still held
    // show up in nrvkmdf::bus_interface_references, which comes to 0 only after the last user has
    // let go.
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PVOID TranslateBusAddress;
    PVOID GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
};
typedef BUS_INTERFACE_STANDARD* PBUS_INTERFACE_STANDARD;

inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0,
                                                     {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// Comparing raw bytes equals comparing fields here, because a GUID is 4 + 2 + 2 + 8 = 16 bytes
// without padding.
inline bool nrv_guid_equal(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// ---------------------------------------------------------------------------------------------------
// Callback types.
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef void EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

// The EVT_ names are function types, so a driver can declare its handler with one, and the PFN_
// names are pointers to them. A failure status from this one keeps the device out of D0 with its
// requests held, as sleep_resume reports by returning false.
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY* PFN_WDF_DEVICE_D0_ENTRY;
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED(WDFDEVICE Device,
                                                                 WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED* PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED;
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT* PFN_WDF_DEVICE_D0_EXIT;
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED(WDFDEVICE Device,
                                                                WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED* PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED;
// Gets both views of the assigned resources. Mapping registers needs addresses from the translated
// list, while the raw list holds the bus's own view; the matching release callback receives the
// translated list only.
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;

// One function type serves both the add and the remove slot in WDF_FDO_EVENT_CALLBACKS, so the
// compiler does not notice when the two handlers are exchanged.
typedef NTSTATUS EVT_WDF_DEVICE_FILTER_RESOURCE_REQUIREMENTS(WDFDEVICE Device, WDFIORESREQLIST IoResourceRequirementsList);
typedef EVT_WDF_DEVICE_FILTER_RESOURCE_REQUIREMENTS* PFN_WDF_DEVICE_FILTER_RESOURCE_REQUIREMENTS;
typedef NTSTATUS EVT_WDF_DEVICE_REMOVE_ADDED_RESOURCES(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                       WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_REMOVE_ADDED_RESOURCES* PFN_WDF_DEVICE_REMOVE_ADDED_RESOURCES;

// Returns nothing: the outcome of the open is reported by completing Request, and a handler that
// forgets to do so leaves the opener waiting.
typedef void EVT_WDF_DEVICE_FILE_CREATE(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject);
typedef EVT_WDF_DEVICE_FILE_CREATE* PFN_WDF_DEVICE_FILE_CREATE;
typedef void EVT_WDF_FILE_CLOSE(WDFFILEOBJECT FileObject);
typedef EVT_WDF_FILE_CLOSE* PFN_WDF_FILE_CLOSE;
typedef void EVT_WDF_FILE_CLEANUP(WDFFILEOBJECT FileObject);
typedef EVT_WDF_FILE_CLEANUP* PFN_WDF_FILE_CLEANUP;

// Receives the bare IRP before it becomes a framework request. A handler that does not deal with
// the IRP itself passes it on with WdfDeviceWdmDispatchPreprocessedIrp and returns that status.
typedef NTSTATUS EVT_WDFDEVICE_WDM_IRP_PREPROCESS(WDFDEVICE Device, PIRP Irp);
typedef EVT_WDFDEVICE_WDM_IRP_PREPROCESS* PFN_WDFDEVICE_WDM_IRP_PREPROCESS;

// Carries no lengths or control code, unlike the typed handlers below; a handler of this kind asks
// WdfRequestGetParameters what arrived.
typedef void EVT_WDF_IO_QUEUE_IO_DEFAULT(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef void EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ* PFN_WDF_IO_QUEUE_IO_READ;
typedef void EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE* PFN_WDF_IO_QUEUE_IO_WRITE;
// The output length comes before the input length. Both are size_t, so a handler that names them
// the other way round still compiles and then checks the wrong buffer.
typedef void EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                                size_t InputBufferLength, ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef void EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request,
                                                         size_t OutputBufferLength, size_t InputBufferLength,
                                                         ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;
typedef void EVT_WDF_IO_QUEUE_STATE(WDFQUEUE Queue, WDFCONTEXT Context);
typedef EVT_WDF_IO_QUEUE_STATE* PFN_WDF_IO_QUEUE_STATE;

typedef void EVT_WDF_WORKITEM(WDFWORKITEM WorkItem);
typedef EVT_WDF_WORKITEM* PFN_WDF_WORKITEM;

// The return value says whether the interrupt belonged to this device, which matters on a shared
// line. MessageID counts from the first message, so with two messages it is 0 or 1. Longer work is
// handed to the DPC through WdfInterruptQueueDpcForIsr.
typedef BOOLEAN EVT_WDF_INTERRUPT_ISR(WDFINTERRUPT Interrupt, ULONG MessageID);
typedef EVT_WDF_INTERRUPT_ISR* PFN_WDF_INTERRUPT_ISR;
typedef void EVT_WDF_INTERRUPT_DPC(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
typedef EVT_WDF_INTERRUPT_DPC* PFN_WDF_INTERRUPT_DPC;
typedef NTSTATUS EVT_WDF_INTERRUPT_ENABLE(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_ENABLE* PFN_WDF_INTERRUPT_ENABLE;
typedef NTSTATUS EVT_WDF_INTERRUPT_DISABLE(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_DISABLE* PFN_WDF_INTERRUPT_DISABLE;

// Meant as the first member of a driver's own description struct, so that a pointer to the header
// is also a pointer to the whole. The size covers the whole struct: a header followed by one ULONG
// gives 8, not 4.
struct WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER {
    ULONG IdentificationDescriptionSize;
};
typedef WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER* PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER;
struct WDF_CHILD_ADDRESS_DESCRIPTION_HEADER {
    ULONG AddressDescriptionSize;
};
typedef WDF_CHILD_ADDRESS_DESCRIPTION_HEADER* PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER;

// Writes the size and nothing else. What follows the header, padding included, keeps its old
// bytes, so clear the struct first and fill in the identifying fields as well.
inline void WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER h,
                                                             ULONG size) {
    h->IdentificationDescriptionSize = size;
}

// Called for a child that is to be created: the description says which one, and ChildInit is to be
// filled with its identity and turned into a device. Cast the description to the driver's own
// struct to reach the fields after the header.
typedef NTSTATUS EVT_WDF_CHILD_LIST_CREATE_DEVICE(WDFCHILDLIST ChildList,
                                                  PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
                                                  PWDFDEVICE_INIT ChildInit);
typedef EVT_WDF_CHILD_LIST_CREATE_DEVICE* PFN_WDF_CHILD_LIST_CREATE_DEVICE;
typedef void EVT_WDF_CHILD_LIST_SCAN_FOR_CHILDREN(WDFCHILDLIST ChildList);
typedef EVT_WDF_CHILD_LIST_SCAN_FOR_CHILDREN* PFN_WDF_CHILD_LIST_SCAN_FOR_CHILDREN;
typedef BOOLEAN EVT_WDF_CHILD_LIST_DEVICE_REENUMERATED(WDFCHILDLIST ChildList, WDFDEVICE OldDevice,
                                                       PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER OldAddressDescription,
                                                       PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER NewAddressDescription);
typedef EVT_WDF_CHILD_LIST_DEVICE_REENUMERATED* PFN_WDF_CHILD_LIST_DEVICE_REENUMERATED;

// ---------------------------------------------------------------------------------------------------
// Driver.
#define WdfDriverInitNonPnpDriver 0x00000001u
#define WdfDriverInitNoDispatchOverride 0x00000002u

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
typedef WDF_DRIVER_CONFIG* PWDF_DRIVER_CONFIG;
// Leaves EvtDriverUnload null along with the flags and pool tag, so a driver that wants its unload
// callback run must set it after this call.
inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
    c->EvtDriverDeviceAdd = add;
}

// ---------------------------------------------------------------------------------------------------
// Device init and device configuration.
enum WDF_DEVICE_IO_TYPE {
    WdfDeviceIoUndefined = 0,
    WdfDeviceIoNeither,
    WdfDeviceIoBuffered,
    WdfDeviceIoDirect,
};

// The slots follow the life of a device: prepare hardware and D0 entry on the way up, D0 exit and
// release hardware on the way down. The initializer leaves them null, so a driver fills in just
// the ones it needs.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
};
typedef WDF_PNPPOWER_EVENT_CALLBACKS* PWDF_PNPPOWER_EVENT_CALLBACKS;
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
}

struct WDF_FDO_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_FILTER_RESOURCE_REQUIREMENTS EvtDeviceFilterAddResourceRequirements;
    PFN_WDF_DEVICE_FILTER_RESOURCE_REQUIREMENTS EvtDeviceFilterRemoveResourceRequirements;
    PFN_WDF_DEVICE_REMOVE_ADDED_RESOURCES EvtDeviceRemoveAddedResources;
};
typedef WDF_FDO_EVENT_CALLBACKS* PWDF_FDO_EVENT_CALLBACKS;
inline void WDF_FDO_EVENT_CALLBACKS_INIT(PWDF_FDO_EVENT_CALLBACKS c) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
}

enum WDF_FILEOBJECT_CLASS {
    WdfFileObjectInvalid = 0,
    WdfFileObjectNotRequired = 1,
    WdfFileObjectWdfCanUseFsContexts = 2,
    WdfFileObjectWdfCannotUseFsContexts = 3,
};

struct WDF_FILEOBJECT_CONFIG {
    ULONG Size;
    PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
    PFN_WDF_FILE_CLOSE EvtFileClose;
    PFN_WDF_FILE_CLEANUP EvtFileCleanup;
    WDF_TRI_STATE AutoForwardCleanupClose;
    WDF_FILEOBJECT_CLASS FileObjectClass;
};
typedef WDF_FILEOBJECT_CONFIG* PWDF_FILEOBJECT_CONFIG;
// Close and cleanup are the same function type, so exchanged arguments compile without a warning.
// Mind the order too: close is the third parameter and cleanup the fourth, though by Windows rules
// cleanup comes first, when the last handle is closed.
inline void WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, PFN_WDF_DEVICE_FILE_CREATE create,
                                       PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
    c->EvtDeviceFileCreate = create;
    c->EvtFileClose = close;
    c->EvtFileCleanup = cleanup;
    c->AutoForwardCleanupClose = WdfUseDefault;
    // Zero would be WdfFileObjectInvalid, so the cleared record needs a real class here; change it
    // after the call if another one is wanted.
    c->FileObjectClass = WdfFileObjectWdfCanUseFsContexts;
}

struct WDF_CHILD_LIST_CONFIG {
    ULONG Size;
    ULONG IdentificationDescriptionSize;
    ULONG AddressDescriptionSize;
    PFN_WDF_CHILD_LIST_CREATE_DEVICE EvtChildListCreateDevice;
    PFN_WDF_CHILD_LIST_SCAN_FOR_CHILDREN EvtChildListScanForChildren;
    PFN_WDF_CHILD_LIST_DEVICE_REENUMERATED EvtChildListDeviceReenumerated;
};
typedef WDF_CHILD_LIST_CONFIG* PWDF_CHILD_LIST_CONFIG;
// The size must be that of the driver's full description struct, equal to what it puts in each
// header. AddressDescriptionSize stays 0, meaning no address descriptions, and the scan and
// re-enumeration callbacks stay null until set by the caller.
inline void WDF_CHILD_LIST_CONFIG_INIT(PWDF_CHILD_LIST_CONFIG c, ULONG IdentificationDescriptionSize,
                                       PFN_WDF_CHILD_LIST_CREATE_DEVICE create) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
    c->IdentificationDescriptionSize = IdentificationDescriptionSize;
    c->EvtChildListCreateDevice = create;
}

struct WDF_DEVICE_POWER_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE DeviceD1;
    WDF_TRI_STATE DeviceD2;
    WDF_TRI_STATE WakeFromD0;
    WDF_TRI_STATE WakeFromD1;
    WDF_TRI_STATE WakeFromD2;
    WDF_TRI_STATE WakeFromD3;
    // Indexed by SYSTEM_POWER_STATE: entry PowerSystemSleeping3 (4) holds the device state to use
    // in that system state. Entry 0 belongs to PowerSystemUnspecified.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    DEVICE_POWER_STATE DeviceWake;
    SYSTEM_POWER_STATE SystemWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
    DEVICE_POWER_STATE IdealDxStateForSx;
};
typedef WDF_DEVICE_POWER_CAPABILITIES* PWDF_DEVICE_POWER_CAPABILITIES;
// Zero is a meaningful value for several of these fields, so each gets a marker for "not stated":
// WdfUseDefault, the Maximum enumerators, or all ones. The caller then overrides only what it
// knows.
inline void WDF_DEVICE_POWER_CAPABILITIES_INIT(PWDF_DEVICE_POWER_CAPABILITIES c) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
    c->DeviceD1 = c->DeviceD2 = WdfUseDefault;
    c->WakeFromD0 = c->WakeFromD1 = c->WakeFromD2 = c->WakeFromD3 = WdfUseDefault;
    for (auto& s : c->DeviceState) s = PowerDeviceMaximum;
    c->DeviceWake = PowerDeviceMaximum;
    c->SystemWake = PowerSystemMaximum;
    // As a ULONG this is 0xFFFFFFFF. Leaving the memset's 0 would state a latency of nothing
    // instead of leaving it open.
    c->D1Latency = c->D2Latency = c->D3Latency = (ULONG)-1;
    c->IdealDxStateForSx = PowerDeviceMaximum;
}

struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;
    ULONG UINumber;
};
typedef WDF_DEVICE_PNP_CAPABILITIES* PWDF_DEVICE_PNP_CAPABILITIES;
// There is no memset here: the fields are assigned one by one, which covers the nine tri-states,
// the address and the UI number. A field added to the struct must be added here as well, or it
// starts with whatever the stack held.
inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES c) {
    c->Size = sizeof(*c);
    c->LockSupported = c->EjectSupported = c->Removable = c->DockDevice = c->UniqueID = WdfUseDefault;
    c->SilentInstall = c->SurpriseRemovalOK = c->HardwareDisabled = c->NoDisplayInUI = WdfUseDefault;
    // 0xFFFFFFFF stands for "not given" because 0 is a legitimate address or slot number.
    c->Address = (ULONG)-1;
    c->UINumber = (ULONG)-1;
}

enum WDF_SPECIAL_FILE_TYPE {
    WdfSpecialFileUndefined = 0,
    WdfSpecialFilePaging = 1,
    WdfSpecialFileHibernation,
    WdfSpecialFileDump,
    // Equals 4 and sizes DeviceRecord::special_files, which is indexed by file type; entry 0 there
    // is the unused Undefined one.
    WdfSpecialFileMax,
};

// Request types for routing: the I/O manager's major function numbers.
enum WDF_REQUEST_TYPE {
    // The values are fixed by the I/O manager and have gaps, for example none at 0x1 or from 0x5
    // to 0xD, so they do not suit a dense array index without room for the holes.
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeCleanup = 0x12,
    WdfRequestTypeOther = 0x1C,
};

// Device and driver select which key WdfDeviceOpenRegistryKey opens; the hardware-profile value is
// a separate bit that is combined with one of them, as in 1 | 4 = 5.
#define PLUGPLAY_REGKEY_DEVICE 1u
#define PLUGPLAY_REGKEY_DRIVER 2u
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4u

// ---------------------------------------------------------------------------------------------------
// Queues and requests.
enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
};

// Chooses how requests reach the driver: the dispatch type sets how many are delivered at once,
// and the handlers say where each kind goes. With manual dispatch the driver fetches requests
// instead of having them presented.
struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
};
typedef WDF_IO_QUEUE_CONFIG* PWDF_IO_QUEUE_CONFIG;
// Zero-length requests stay disallowed, the queue is not the default one and the handlers are null
// until the caller sets them. PowerManaged needs its own line because 0 would mean an explicit no.
inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
    c->DispatchType = dispatch;
    c->PowerManaged = WdfUseDefault;
}
// Reuses the plain initializer and then raises the flag; the flag has to come second because the
// initializer clears the record. Set handlers after this call for the same reason.
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
    WDF_IO_QUEUE_CONFIG_INIT(c, dispatch);
    c->DefaultQueue = TRUE;
}

// A tagged union: Type says which arm of Parameters is valid, so test it first. Reading
// Read.Length from a device control would yield the output buffer length, as both sit at the start
// of the union.
struct WDF_REQUEST_PARAMETERS {
    USHORT Size;
    UCHAR MinorFunction;
    WDF_REQUEST_TYPE Type;
    union {
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Read, Write;
        struct {
            size_t OutputBufferLength;
            size_t InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        // Internal device controls: Arg1 carries the SCSI request block.
        struct {
            // On a 64-bit build the arms line up: Arg1 lies over OutputBufferLength, Arg2 over
            // InputBufferLength, and IoControlCode is at offset 16 in both. A control code read
            // through the wrong arm thus looks right while the lengths would really be pointers.
            PVOID Arg1;
            PVOID Arg2;
            ULONG IoControlCode;
            PVOID Arg4;
        } Others;
    } Parameters;
};
typedef WDF_REQUEST_PARAMETERS* PWDF_REQUEST_PARAMETERS;
// The size field is an input to WdfRequestGetParameters, so run this before that call even though
// the rest is about to be overwritten.
inline void WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS p) {
    std::memset(p, 0, sizeof(*p));
    p->Size = sizeof(*p);
}

// ---------------------------------------------------------------------------------------------------
// Work items.
struct WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    BOOLEAN AutomaticSerialization;
};
typedef WDF_WORKITEM_CONFIG* PWDF_WORKITEM_CONFIG;
// Turns serialization on, whereas WDF_INTERRUPT_CONFIG_INIT leaves its field of the same name at
// FALSE. A work item that must run free of its parent's lock has to clear it after this call.
inline void WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG c, PFN_WDF_WORKITEM fn) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
    c->EvtWorkItemFunc = fn;
    c->AutomaticSerialization = TRUE;
}

// ---------------------------------------------------------------------------------------------------
// Interrupts.
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };
enum WDF_INTERRUPT_POLARITY {
    WdfInterruptPolarityUnknown = 0,
    WdfInterruptActiveHigh,
    WdfInterruptActiveLow,
};

struct WDF_INTERRUPT_CONFIG {
    ULONG Size;
    WDFSPINLOCK SpinLock;
    WDF_TRI_STATE ShareVector;
    BOOLEAN FloatingSave;
    BOOLEAN AutomaticSerialization;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
    PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
    PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
};
typedef WDF_INTERRUPT_CONFIG* PWDF_INTERRUPT_CONFIG;
// SpinLock stays null and the enable and disable callbacks stay unset; a driver that masks its
// device's interrupts there adds them afterwards. ShareVector is put to WdfUseDefault since 0
// would refuse sharing outright.
inline void WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG c, PFN_WDF_INTERRUPT_ISR isr, PFN_WDF_INTERRUPT_DPC dpc) {
    std::memset(c, 0, sizeof(*c));
    c->Size = sizeof(*c);
    c->ShareVector = WdfUseDefault;
    c->EvtInterruptIsr = isr;
    c->EvtInterruptDpc = dpc;
}

// Filled by WdfInterruptGetInfo. The reserved fields keep the later ones at their offsets: 8-byte
// members at 8 and 16, two ULONGs at 24 and 28, then Vector at 32.
struct WDF_INTERRUPT_INFO {
    ULONG Size;
    ULONG64 Reserved1;
    KAFFINITY TargetProcessorSet;
    ULONG Reserved2;
    ULONG MessageNumber;
    ULONG Vector;
    KIRQL Irql;
    KINTERRUPT_MODE Mode;
    WDF_INTERRUPT_POLARITY Polarity;
    BOOLEAN MessageSignaled;
    UCHAR ShareDisposition;
    // ShareDisposition ends at byte 50, and the alignment moves Group to 56, which brings the size
    // to 64. Without it Group would sit at 50 and the struct would shrink to 56, tripping the
    // assertion below.
    alignas(8) USHORT Group;
};
typedef WDF_INTERRUPT_INFO* PWDF_INTERRUPT_INFO;
static_assert(sizeof(WDF_INTERRUPT_INFO) == 64);
static_assert(offsetof(WDF_INTERRUPT_INFO, Vector) == 32);
inline void WDF_INTERRUPT_INFO_INIT(PWDF_INTERRUPT_INFO i) {
    std::memset(i, 0, sizeof(*i));
    i->Size = sizeof(*i);
}

// ---------------------------------------------------------------------------------------------------
// Operations.
extern "C" {

// Objects.
void WdfObjectDelete(WDFOBJECT Object);
// Adds a further context to an object that already exists, with the type taken from
// ContextTypeInfo in the attributes. It suits objects the driver did not create with attributes of
// its own.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context);

// Driver.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver);
WDFDRIVER WdfGetDriver(void);
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver);
PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver);
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key);

// Device init (FDO).
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType);
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType);
// OrInValues decides between adding the bits to those already set and replacing them, so FALSE can
// drop characteristics set by an earlier call.
void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics, BOOLEAN OrInValues);
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName);
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner);
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes);
// The major function is a single code per call, with the minor codes given as an array and its
// count. Registration goes on the init record, so it must happen before WdfDeviceCreate.
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, UCHAR* MinorFunctions,
                                                     ULONG NumMinorFunctions);
// For an init record that did not become a device, such as one from WdfPdoInitAllocate after a
// later step failed. Once WdfDeviceCreate has succeeded the record belongs to the framework and
// must not be freed here.
void WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit);
NTSTATUS WdfFdoInitSetEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_FDO_EVENT_CALLBACKS FdoEventCallbacks);
void WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes);

// Device init (PDO of a child).
PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice);
NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID);
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID);
// Adds to a list, so call it once for each ID; the order matters because Windows ranks earlier
// hardware IDs as more specific. Device and instance ID, by contrast, are single values.
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID);
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID);
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId);
void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId);
NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT DeviceInit, const GUID* DeviceClassGuid);

// Devices.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);
WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT DeviceObject);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device);
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName);
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString);
void WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities);
void WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities);
void WdfDeviceSetSpecialFileSupport(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE FileType, BOOLEAN FileTypeIsSupported);
void WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation);
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key);
// BufferLength and ResultLength count bytes, not characters. ResultLength tells how much is
// needed, so a caller can ask once for the size, allocate, and ask again.
NTSTATUS WdfDeviceQueryProperty(WDFDEVICE Device, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                PVOID PropertyBuffer, ULONG* ResultLength);
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType);
NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp);
// Size and Version state which interface layout the caller expects; Size must be that of the full
// record, such as sizeof(BUS_INTERFACE_STANDARD), not of the INTERFACE head.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData);
WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo);

// Resources.
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);
ULONG WdfIoResourceRequirementsListGetCount(WDFIORESREQLIST RequirementsList);
// Requirements nest one level deeper than assigned resources: the requirements list holds
// alternative resource lists, and each of these holds descriptors. A filter that adjusts
// interrupts has to walk both levels.
WDFIORESLIST WdfIoResourceRequirementsListGetIoResList(WDFIORESREQLIST RequirementsList, ULONG Index);
ULONG WdfIoResourceListGetCount(WDFIORESLIST ResourceList);
// The pointer is not const, so a filter callback can edit the requirement in place, for example
// its affinity policy. Index runs from 0 to the count minus 1.
PIO_RESOURCE_DESCRIPTOR WdfIoResourceListGetDescriptor(WDFIORESLIST ResourceList, ULONG Index);

// Registry.
NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key);
NTSTATUS WdfRegistryCreateKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                              ULONG CreateOptions, ULONG* CreateDisposition, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                              WDFKEY* Key);
void WdfRegistryClose(WDFKEY Key);
HANDLE WdfRegistryWdmGetHandle(WDFKEY Key);
NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG* Value);
// Value may be null to ask the length; a buffer too small answers STATUS_BUFFER_OVERFLOW with the length.
NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, USHORT* ValueByteLength,
                                       PUNICODE_STRING Value);
NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value);
NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PCUNICODE_STRING Value);
NTSTATUS WdfRegistryAssignString(WDFKEY Key, PCUNICODE_STRING ValueName, WDFSTRING String);
NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING* String);
void WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString);

// Queues.
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue);
void WdfIoQueueStart(WDFQUEUE Queue);
// Returns without waiting; StopComplete runs later, with Context, when the requests already
// delivered are finished. The synchronous form below waits for them itself, so calling it from one
// of this queue's own request handlers would wait for the very request being handled.
void WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context);
void WdfIoQueueStopSynchronously(WDFQUEUE Queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);

// Requests.
void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters);
// The minimum length is checked before the pointer is handed out, so give the size of the struct
// about to be read and use the buffer only on success. Length may be larger than the minimum.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length);
PIRP WdfRequestWdmGetIrp(WDFREQUEST Request);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request);
void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request);
// Ends the driver's ownership: read whatever is needed from the request, its buffers or its IRP
// beforehand, as none of them may be touched afterwards. Complete each request exactly once.
void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
// Joins WdfRequestSetInformation and WdfRequestComplete; Information is usually the number of
// bytes transferred, which for buffered output also limits how much reaches the caller.
void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);

// File objects.
PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);
PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject);

// Work items.
NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItem);
void WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
// The callback receives only the work item, so it finds its data through this parent or through a
// typed context on the item.
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem);
// Waits until a queued run has finished, so it must not be called from the work item's own
// callback, nor while holding a lock which that callback needs.
void WdfWorkItemFlush(WDFWORKITEM WorkItem);

// Interrupts.
NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                            PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt);
// FALSE means the DPC was already queued and has not yet run. One DPC may therefore stand for
// several interrupts, and its handler should drain all pending work instead of expecting a single
// event.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt);
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt);
void WdfInterruptGetInfo(WDFINTERRUPT Interrupt, PWDF_INTERRUPT_INFO Info);

// Child lists.
void WdfChildListBeginScan(WDFCHILDLIST ChildList);
// Closes the scan opened by WdfChildListBeginScan. Children not reported as present between the
// two calls count as missing, so a scan that skips a child by mistake leads to its removal.
void WdfChildListEndScan(WDFCHILDLIST ChildList);
// Reporting a child that is already known updates it instead of creating a second one, with the
// identification description as the key. AddressDescription has a use only when the list was
// configured with an address size.
NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription);
// Reports one child as gone without a full scan, so the other children are left as they are; the
// description must match the one under which the child was reported.
NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription);
WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList);

}  // extern "C"
