// Driver entry and unload: the per-load state in its order of creation, and its removal in the
// opposite order. A failed entry undoes every step it completed, so nothing of an unloaded image
// stays reachable (a later trace session, the named-value root, the control path).
#include "nrv-port/windows/ntdrv/driver_entry.h"

#include <cstring>

#include "board/board.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_chunk.h"
#include "nrv-port/knrv_etw.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/windows/ntdrv/affinity.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv-port/windows/ntdrv/control/device_kinfo.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv-port/windows/ntdrv/interrupts.h"
#include "nand/channel_lifecycle.h"
#include "store/eb_opener.h"
#include "store/format.h"
#include "store/log_module.h"
#include "store/mblk.h"

nrv_frontend_state nrv_frontend;

// Free threads of a board follow its interrupt affinity, when one is configured.
static bool nrv_board_node(nand_dev* board, USHORT* node) {
    const fdo_context* fdo = board ? static_cast<const fdo_context*>(board->fdo) : nullptr;
    if (!fdo || fdo->affinity.mask == 0) return false;
    *node = fdo->affinity.node;
    return true;
}

static bool nrv_copy_registry_path(const UNICODE_STRING* path) {
    nrv_frontend.registry_path = {};
    if (!path || !path->Buffer) return true;
    WCHAR* copy = static_cast<WCHAR*>(knrv_malloc(path->Length + sizeof(WCHAR), KNRV_TAG_SMALL));
    if (!copy) return false;
    memcpy(copy, path->Buffer, path->Length);
    copy[path->Length / sizeof(WCHAR)] = 0;
    nrv_frontend.registry_path.Buffer = copy;
    nrv_frontend.registry_path.Length = path->Length;
    nrv_frontend.registry_path.MaximumLength = (USHORT)(path->Length + sizeof(WCHAR));
    return true;
}

static void nrv_free_registry_path(void) {
    knrv_free(nrv_frontend.registry_path.Buffer);
    nrv_frontend.registry_path = {};
}

void nrv_frontend_reset(void) {
    nrv_frontend.banner_shown = 0;
    nrv_frontend.board_counter = 0;
    nrv_affinity_reset();
}

// Undoes the steps of entry up to the control path, newest first.
static void nrv_entry_unwind_control(void) {
    kinfo_exit();
    control_exit();
    knrv_etw_unregister();
    nrv_free_registry_path();
    knrv_board_node_hook = nullptr;
    board_named_values_create_hook = nullptr;
    board_named_values_destroy_hook = nullptr;
}

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path) {
    InterlockedExchange(&knrv_running_bound_threads, 0);
    knrv_read_system_version();

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
    config.EvtDriverUnload = EvtDriverUnload;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    WDFDRIVER wdf_driver = nullptr;
    NTSTATUS status = WdfDriverCreate(driver, registry_path, &attributes, &config, &wdf_driver);
    if (!NT_SUCCESS(status)) return status;
    nrv_frontend.driver = wdf_driver;
    knrv_globals.driver_object = driver;
    nrv_frontend_reset();

    knrv_log_read_verbose(registry_path);
    if (!knrv_etw_registered()) knrv_etw_register();
    knrv_lookup_optional_routines();
    knrv_rwlock_select();
    knrv_store_system_version();
    knrv_board_node_hook = nrv_board_node;
    board_named_values_create_hook = device_kinfo_create;
    board_named_values_destroy_hook = device_kinfo_destroy;

    if (!nrv_copy_registry_path(registry_path) || control_init() < 0) {
        nrv_entry_unwind_control();
        return NRV_STATUS_FAILED;
    }
    if (hardware_layer_init() < 0) {
        nrv_entry_unwind_control();
        return NRV_STATUS_FAILED;
    }
    tessela_lifecycle_hooks_table.load_eb_headers = nrv_log_load_eb_headers;
    tessela_lifecycle_hooks_table.store_init = nrv_format_channel_init;
    tessela_lifecycle_hooks_table.format_abort = [](tessela_channel* channel) { nrv_format_abort(channel); };
    tessela_lifecycle_hooks_table.interrupts_ready = nrv_pipeline_interrupts_ready;
    board_clear_interrupts_armed_hook = [](nand_dev* dev) { nrv_pipeline_interrupts_ready(dev, false); };
    kinfo_mkdir(kinfo_root(), KINFO_BOARDS_NAME, &kinfo_boards_dir);
    if (nrv_log_module_init() < 0) {
        // hardware_layer_exit removes the "tessela" directory itself.
        hardware_layer_exit();
        kinfo_remove_tree(&kinfo_boards_dir);
        nrv_entry_unwind_control();
        return NRV_STATUS_FAILED;
    }
    // No channel exists yet; the tree's shift helpers are called directly, so there is no hook to set.
    // The completion workers already run and read the list under its lock.
    knrv_spin_lock(&nrv_idle_channels_lock);
    nrv_idle_channels.Flink = nrv_idle_channels.Blink = &nrv_idle_channels;
    knrv_spin_unlock(&nrv_idle_channels_lock);
    kinfo_mkdir(kinfo_root(), KINFO_DRIVER_NAME, &kinfo_driver_dir);
    return STATUS_SUCCESS;
}

void EvtDriverUnload(WDFDRIVER driver) {
    (void)driver;
    kinfo_remove_tree(&kinfo_driver_dir);
    if (nrv_format_abort_all() == 0) mblk_cache_destroy();
    knrv_print(NRV_MSG_DRIVER_UNLOADING, KNRV_LEVEL_VERBOSE);
    kinfo_remove_tree(&kinfo_boards_dir);
    hardware_layer_release();
    knrv_print(NRV_MSG_DRIVER_UNLOADED, KNRV_LEVEL_VERBOSE);
    kinfo_exit();
    control_exit();
    knrv_chunk_exit(false);
    knrv_etw_unregister();
    knrv_board_node_hook = nullptr;
    nrv_free_registry_path();

    // The image goes away when this returns: a processor-bound thread still in its function would run
    // unmapped code. Past the usual 1.5 s the wait goes on, and says so once.
    LARGE_INTEGER step;
    step.QuadPart = NRV_UNLOAD_WAIT_STEP_100NS;
    for (int steps = 0; InterlockedCompareExchange(&knrv_running_bound_threads, 0, 0) > 0; ++steps) {
        if (steps == NRV_UNLOAD_WAIT_STEPS) {
            knrv_print(NRV_MSG_BOUND_THREADS_WAIT, KNRV_LEVEL_WARNING,
                       InterlockedCompareExchange(&knrv_running_bound_threads, 0, 0));
        }
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}
