// Driver-wide state that the kernel services read: the system version, the pool type, the verbose
// setting, the tracing registration and the optional kernel routines. Driver entry fills it once.
#pragma once

#include <nt/ntddk.h>

#include "nrv-port/knrv_sync.h"

struct knrv_optional_routines {
    PIO_GET_DEVICE_NUMA_NODE io_get_device_numa_node;
    PKE_QUERY_HIGHEST_NODE_NUMBER ke_query_highest_node_number;
    PKE_QUERY_NODE_ACTIVE_AFFINITY ke_query_node_active_affinity;
    PKE_REGISTER_PROCESSOR_CHANGE_CALLBACK ke_register_processor_change_callback;
    PKE_DEREGISTER_PROCESSOR_CHANGE_CALLBACK ke_deregister_processor_change_callback;
    PMM_ALLOCATE_CONTIGUOUS_MEMORY_SPECIFY_CACHE_NODE mm_allocate_contiguous_memory_specify_cache_node;
    PEX_SPIN_LOCK_ROUTINE ex_acquire_spin_lock_exclusive_at_dpc_level;
    PEX_SPIN_LOCK_ROUTINE ex_acquire_spin_lock_shared_at_dpc_level;
    PEX_SPIN_LOCK_ROUTINE ex_release_spin_lock_exclusive_from_dpc_level;
    PEX_SPIN_LOCK_ROUTINE ex_release_spin_lock_shared_from_dpc_level;
};

struct knrv_driver_globals {
    ULONG os_major;
    ULONG os_minor;
    POOL_TYPE pool_type;         // no-execute nonpaged pool above 6.1
    ULONG mapping_flags;         // MdlMappingNoExecute above 6.1, else 0
    LONG log_verbose;            // WIN_LOG_VERBOSE; level-0 messages reach the event log when set
    DRIVER_OBJECT* driver_object;  // the error log of systems before Vista writes for it
    knrv_optional_routines routines;
    // kassert accounting: translations and other checks that the driver counts instead of stopping.
    LONG assert_good;
    LONG assert_bad;
    LONG make_assert_nonfatal;   // TESSELA_MAKE_ASSERT_NONFATAL
    // The control path's mutex: board power-up and power-down pass it around a controller's named values.
    knrv_mutex control_mutex;
};

extern knrv_driver_globals knrv_globals;

// Reads the system version (basic record), sets the pool type and mapping flag.
void knrv_read_system_version(void);
// Reads it again with the extended record and stores it for every version test of the driver.
void knrv_store_system_version(void);
// Looks up every optional routine by name; absent ones stay null.
void knrv_lookup_optional_routines(void);

inline bool knrv_before_vista(void) { return knrv_globals.os_major < 6; }
inline bool knrv_windows7_or_later(void) {
    return knrv_globals.os_major > 6 || (knrv_globals.os_major == 6 && knrv_globals.os_minor >= 1);
}
inline bool knrv_after_windows7(void) {
    return knrv_globals.os_major > 6 || (knrv_globals.os_major == 6 && knrv_globals.os_minor > 1);
}

// A counted check: true when the condition holds. A failed one is counted (and, with the
// non-fatal setting, reported by the caller) instead of stopping the system.
bool knrv_kassert_count(bool condition);
