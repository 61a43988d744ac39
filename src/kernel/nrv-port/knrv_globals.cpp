// Driver-wide state of the kernel services and the lookups driver entry makes once.
#include "nrv-port/knrv_globals.h"

// Holds the driver-wide settings and fills them from the running kernel. The defaults describe
// system 6.1 with plain nonpaged pool and verbose logging on, and the version and pool defaults
// stay when the version query fails. Allocations take their pool type from here, so
// knrv_read_system_version must come before those that need no-execute memory.
knrv_driver_globals knrv_globals = {
    6, 1, NonPagedPool, 0, 1, nullptr, {}, 0, 0, 0, {},
};

void knrv_read_system_version(void) {
    RTL_OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!NT_SUCCESS(RtlGetVersion(&info))) {
        return;
    }
    // Stored before the test below, which reads these globals: 6.1 keeps NonPagedPool, 6.2 selects
    // NonPagedPoolNx.
    knrv_globals.os_major = info.dwMajorVersion;
    knrv_globals.os_minor = info.dwMinorVersion;
    const bool nx = knrv_after_windows7();
    knrv_globals.pool_type = nx ? NonPagedPoolNx : NonPagedPool;
    knrv_globals.mapping_flags = nx ? MdlMappingNoExecute : 0;
}

// Replaces only the version numbers; the pool type and mapping flag stay as
// knrv_read_system_version derived them.
void knrv_store_system_version(void) {
    RTL_OSVERSIONINFOEXW info = {};
    // The size tells RtlGetVersion which record it got; the extended one starts with the basic
    // fields, which makes the cast below valid.
    info.dwOSVersionInfoSize = sizeof(info);
    if (NT_SUCCESS(RtlGetVersion(reinterpret_cast<RTL_OSVERSIONINFOW*>(&info)))) {
        knrv_globals.os_major = info.dwMajorVersion;
        knrv_globals.os_minor = info.dwMinorVersion;
    }
}

// Yields null for a name the kernel does not export, so users of the table must test a pointer
// before calling it.
static PVOID lookup(const WCHAR* name) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, name);
    return MmGetSystemRoutineAddress(&s);
}

void knrv_lookup_optional_routines(void) {
    knrv_optional_routines& r = knrv_globals.routines;
    r.io_get_device_numa_node = reinterpret_cast<PIO_GET_DEVICE_NUMA_NODE>(lookup(u"IoGetDeviceNumaNode"));
    r.ke_query_highest_node_number =
        reinterpret_cast<PKE_QUERY_HIGHEST_NODE_NUMBER>(lookup(u"KeQueryHighestNodeNumber"));
    r.ke_query_node_active_affinity =
        reinterpret_cast<PKE_QUERY_NODE_ACTIVE_AFFINITY>(lookup(u"KeQueryNodeActiveAffinity"));
    r.ke_register_processor_change_callback =
        reinterpret_cast<PKE_REGISTER_PROCESSOR_CHANGE_CALLBACK>(lookup(u"KeRegisterProcessorChangeCallback"));
    r.ke_deregister_processor_change_callback =
        reinterpret_cast<PKE_DEREGISTER_PROCESSOR_CHANGE_CALLBACK>(lookup(u"KeDeregisterProcessorChangeCallback"));
    r.mm_allocate_contiguous_memory_specify_cache_node =
        reinterpret_cast<PMM_ALLOCATE_CONTIGUOUS_MEMORY_SPECIFY_CACHE_NODE>(
            lookup(u"MmAllocateContiguousMemorySpecifyCacheNode"));
    // These four fields share one pointer type, so the compiler would not notice a name stored in
    // the wrong one.
    r.ex_acquire_spin_lock_exclusive_at_dpc_level =
        reinterpret_cast<PEX_SPIN_LOCK_ROUTINE>(lookup(u"ExAcquireSpinLockExclusiveAtDpcLevel"));
    r.ex_acquire_spin_lock_shared_at_dpc_level =
        reinterpret_cast<PEX_SPIN_LOCK_ROUTINE>(lookup(u"ExAcquireSpinLockSharedAtDpcLevel"));
    r.ex_release_spin_lock_exclusive_from_dpc_level =
        reinterpret_cast<PEX_SPIN_LOCK_ROUTINE>(lookup(u"ExReleaseSpinLockExclusiveFromDpcLevel"));
    r.ex_release_spin_lock_shared_from_dpc_level =
        reinterpret_cast<PEX_SPIN_LOCK_ROUTINE>(lookup(u"ExReleaseSpinLockSharedFromDpcLevel"));
}

bool knrv_kassert_count(bool condition) {
    // Interlocked because checks may run on several processors at once; both outcomes are counted.
    InterlockedIncrement(condition ? &knrv_globals.assert_good : &knrv_globals.assert_bad);
    return condition;
}
