// Power transitions of a card's device (every pipeline up at D0 entry, down at D0 exit), handles on
// the control device and the front end of its device controls, and when a pipeline's block device is
// attached and its disk child reported.
#include <cstring>

#include "board/board.h"
#include "nand/channel_lifecycle.h"
#include "nand/completion_ring.h"
#include "nand/dma_queue.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_ratelimit.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv-port/windows/ntdrv/disk/companion.h"
#include "nrv-port/windows/ntdrv/disk/disk.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv-port/windows/ntdrv/unicode.h"
#include "store/attach.h"

// Brings a card's pipelines up and down with its power state, answers device controls, and keeps
// each block device and its disk child in step. The plain D0 callbacks do nothing; the work is
// done while interrupts are enabled, after entry and before exit. A pipeline's record carries the
// state between these paths: started guards teardown, bdev remembers the attached block device,
// disk_present and detached steer the child scan. With parallel attach, the first query for
// children after a power-down is held until the next power-up reports its result.
NTSTATUS NrvEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    (void)device;
    (void)previous;
    return STATUS_SUCCESS;
}

// The framework calls the pre-interrupts-disabled callback before this one, so the pipelines are
// already down here.
NTSTATUS NrvEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    (void)device;
    (void)target;
    return STATUS_SUCCESS;
}

static tessela_channel* nrv_channel(nand_dev* dev) { return &dev->channel; }

// A pipeline without a controller counts as minimal, so the child functions leave it alone instead
// of following a null pointer.
static bool nrv_pipeline_minimal(const nrv_pipeline* p) { return !p->dev || nand_dev_minimal(p->dev); }

static const char* nrv_pipeline_name(const nrv_pipeline* p) { return p->dev ? p->dev->name : "vrc??"; }

// Takes one pipeline's board down: channel, board, the interrupt's last look, and (unless the board
// is in minimal mode) the channel's buffer pools.
static void nrv_pipeline_down(fdo_context* fdo, nrv_pipeline* p, bool last) {
    nand_dev* dev = p->dev;
    tessela_channel* channel = nrv_channel(dev);
    // Read before the stop calls, so the choice at the end rests on the mode the board was running
    // in.
    const bool minimal = nand_dev_minimal(dev);
    tessela_channel_stop(channel, dev);
    stop_controller(dev);
    tessela_cq_note_interrupt(channel);
    KeMemoryBarrier();
    // A thread may sleep only below DISPATCH_LEVEL; at that level the wait has to spin. The
    // negative value means relative time in 100 ns units: 1000 us times 10 gives 10000 units, or 1
    // ms.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER delay;
        delay.QuadPart = -(LONGLONG)NRV_D0_EXIT_SETTLE_US * 10;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    } else {
        KeStallExecutionProcessor(NRV_D0_EXIT_SETTLE_US);
    }
    // The flag serves both pipelines, so only the caller's final pipeline clears it; clearing it
    // earlier would make nrv_isr_select disown interrupts of a pipeline that is still running.
    if (last) InterlockedExchange(&fdo->interrupts_ready, 0);
    // Cleared only after the board has stopped; from here the unwind and the D0 exit skip this
    // pipeline, so it is not taken down twice.
    InterlockedExchange(&p->started, 0);
    if (!minimal) {
        // The loop variable is a reference, so the null is stored in the channel itself and no
        // freed pool stays reachable there.
        for (ioc_pool*& pool : channel->ioc_pools) {
            if (pool) ioc_pool_free(pool);
            pool = nullptr;
        }
    }
}

// Creation and deletion both build the name here, so they match: board 3 gives \DosDevices\vrc3.
static void nrv_device_link_name(nrv_unicode_buffer* out, int board) { nrv_unicode_format(out, NRV_LINK_FORMAT, board, 0); }

// ---- D0 entry ---------------------------------------------------------------------------------------

static nand_dev* nrv_pipeline_dev(fdo_context* fdo, ULONG i) {
    nrv_pipeline* p = &fdo->pipelines[i];
    // The block is kept across power cycles and reused, so it can hold old contents; the caller
    // clears it before use. Null means the allocation failed.
    if (!p->dev) p->dev = static_cast<nand_dev*>(knrv_malloc(sizeof(nand_dev), KNRV_TAG_LARGE));
    return p->dev;
}

static NTSTATUS nrv_pipeline_failed(fdo_context* fdo, ULONG i, int error) {
    // The entry may already be gone, because an unwind that included this pipeline removed it. The
    // check keeps dev_count from being lowered twice.
    if (fdo->devs[i]) {
        fdo->devs[i] = nullptr;
        fdo->dev_count--;
    }
    knrv_print(NRV_MSG_PROBE_FAILED, KNRV_LEVEL_ERROR, fdo->control.name, (int)i, error,
               knrv_errno_table[knrv_errno_index(error)].symbol);
    return NRV_STATUS_FAILED;
}

// A failed power-up gets no D0 exit: the pipelines it brought up are taken down here, newest first.
static void nrv_unwind_pipelines(fdo_context* fdo, ULONG up_to) {
    // up_to is exclusive: 2 takes down pipelines 1 and 0, and 0 takes down none.
    for (ULONG k = up_to; k-- > 0;) {
        nrv_pipeline* p = &fdo->pipelines[k];
        if (!InterlockedCompareExchange(&p->started, 0, 0)) continue;
        // Only pipelines above 0 get a symbolic link during power-up.
        if (k > 0) {
            nrv_unicode_buffer link;
            nrv_device_link_name(&link, p->board_number);
            IoDeleteSymbolicLink(&link.string);
        }
        // The walk runs downwards, so index 0 is the last one and clears the ready flag; the D0
        // exit walks upwards and uses the highest index instead.
        nrv_pipeline_down(fdo, p, k == 0);
        if (fdo->devs[k]) {
            fdo->devs[k] = nullptr;
            fdo->dev_count--;
        }
    }
}

// Brings the pipelines up in index order: controller block, register window, configured check,
// start, registration, then a link for those above 0. Before a pipeline is marked started, a
// failure unwinds up to i; afterwards it unwinds up to i + 1, so that the pipeline itself is
// included.
NTSTATUS EvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    (void)previous;
    fdo_context* fdo = nrv_fdo_get(device);
    if (!WdfDeviceWdmGetDeviceObject(device)) return NRV_STATUS_FAILED;
    // The register fix runs before Windows 7 when its parameter enables it, and on every version
    // when it is forced.
    if ((!knrv_windows7_or_later() && nrv_param_enable_pcie_device_control_fix) ||
        nrv_param_force_enable_pcie_device_control_fix) {
        pcie_device_control_fix(device);
    }
    // The card is reset through the control board before any pipeline starts; a later reset would
    // hit running ones.
    tessela_hw_reset(&fdo->control);
    if (fdo->pipeline_count == 0) {
        WdfIoQueueStart(fdo->control_queue);
        return STATUS_SUCCESS;
    }

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < fdo->pipeline_count; ++i) {
        nrv_pipeline* p = &fdo->pipelines[i];
        p->index = i;
        p->board_number = i == 0 ? fdo->board_number : board_number_get(&fdo->pci, i);
        nand_dev* dev = nrv_pipeline_dev(fdo, i);
        if (!dev) {
            nrv_unwind_pipelines(fdo, i);
            return nrv_pipeline_failed(fdo, i, -KNRV_ENOMEM);
        }
        // Clears whatever an earlier power-up left in the reused block, so it must come before the
        // fields below are filled.
        memset(dev, 0, sizeof(*dev));
        // A power-up after a D0 exit finds its entry still there: count it once.
        if (!fdo->devs[i]) fdo->dev_count++;
        fdo->devs[i] = dev;
        dev->pci = &fdo->pci;
        dev->fdo = fdo;
        dev->pipeline = i;
        dev->bus_number = fdo->pci.bus;
        dev->numa_node = fdo->affinity.node;
        // Both pipelines share one pci_dev. Its master is set while handling pipeline 0, so it is
        // in place before pipeline 1 starts.
        if (i == 0) fdo->pci.master = dev;
        bar_window_init(&dev->window, fdo->bar_va, 0, (int)i);
        // The read goes through the window set up just above. A zero means the pipeline is not
        // configured, and the whole power-up fails with it.
        if (bar_read32(bar_reg(&dev->window, BAR_PIPELINE_CONFIGURED_REG), &dev->window) == 0) {
            knrv_print(NRV_MSG_NOT_CONFIGURED, KNRV_LEVEL_ERROR, fdo->control.name, (int)i);
            nrv_unwind_pipelines(fdo, i);
            return nrv_pipeline_failed(fdo, i, -KNRV_EINVAL);
        }
        // The serial is not known yet, so the controller starts under a short name such as vrc3.
        // After registration it becomes vrc3-serial, or vrc3-0 when registration failed.
        knrv_snprintf(dev->name, sizeof(dev->name), NRV_BOARD_NAME_FORMAT, (ULONG)p->board_number);
        const int started = start_controller(dev, (uint32_t)p->board_number, i, fdo->devs[0]);
        if (started < 0) {
            nrv_unwind_pipelines(fdo, i);
            return nrv_pipeline_failed(fdo, i, started);
        }
        // Set before registration, because on a shared line nrv_isr_select passes over pipelines
        // that are not started and would miss completions arriving during it.
        InterlockedExchange(&p->started, 1);
        p->detached = FALSE;
        const int posted = post_register_controller(dev);
        const char* serial = posted >= 0 ? dev->channel.board.serial_text : "0";
        knrv_snprintf(p->serial, sizeof(p->serial), "%s", serial);
        knrv_snprintf(dev->name, sizeof(dev->name), NRV_BOARD_SERIAL_NAME_FORMAT, (ULONG)p->board_number, p->serial);
        if (posted < 0 && !nand_dev_minimal(dev)) {
            knrv_print(NRV_MSG_INIT_FAILED, KNRV_LEVEL_ERROR, (ULONG)p->board_number, (ULONG)posted);
            status = NRV_STATUS_FAILED;
        } else {
            status = STATUS_SUCCESS;
        }
        if (i > 0) {
            nrv_unicode_buffer link, target;
            // If pipeline 0 is board 4 and pipeline 1 is board 5, the link \DosDevices\vrc5 leads
            // to \DosDevices\vrc4\1. The open then arrives at this device with the file name \1,
            // from which nrv_file_name_pipeline picks pipeline 1.
            nrv_device_link_name(&link, p->board_number);
            nrv_unicode_format(&target, NRV_LINK_TARGET_FORMAT, fdo->board_number, (int)i);
            status = IoCreateSymbolicLink(&link.string, &target.string);
            if (!NT_SUCCESS(status)) {
                nrv_unwind_pipelines(fdo, i + 1);
                return status;
            }
        }
        if (i + 1 == fdo->pipeline_count && posted < 0) {
            nrv_unwind_pipelines(fdo, i + 1);
            return nrv_pipeline_failed(fdo, i, posted);
        }
    }

    // The control queue starts only once the pipelines are up, so no control request meets a
    // half-built controller.
    if (NT_SUCCESS(status)) WdfIoQueueStart(fdo->control_queue);
    if (nrv_param_parallel_attach) {
        // The status is stored before the event is set, because the waiting query reads it as soon
        // as it wakes.
        fdo->power_up_status = status;
        KeSetEvent(&fdo->power_up_done, IO_NO_INCREMENT, FALSE);
    }
    return status;
}

// ---- D0 exit ------------------------------------------------------------------------------------------

NTSTATUS EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    (void)target;
    fdo_context* fdo = nrv_fdo_get(device);
    // The companion hears of the departure first, while the block devices are still attached and
    // the remembered pointers have not been cleared.
    if (nrv_companion_registered()) {
        for (ULONG i = 0; i < fdo->pipeline_count; ++i) nrv_companion_device_departure(fdo->pipelines[i].bdev);
    }
    // Done before the teardown, so a query arriving from now on waits for the next power-up
    // instead of scanning a card on its way down.
    if (nrv_param_parallel_attach) nrv_parallel_rearm(fdo);
    WdfIoQueueStop(fdo->control_queue, nullptr, nullptr);

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < fdo->pipeline_count; ++i) {
        nrv_pipeline* p = &fdo->pipelines[i];
        if (i > 0) {
            nrv_unicode_buffer link;
            nrv_device_link_name(&link, p->board_number);
            status = IoDeleteSymbolicLink(&link.string);
        }
        // A pipeline that did not start, or was already unwound, has no running board to stop.
        if (!p->dev || !InterlockedCompareExchange(&p->started, 0, 0)) continue;
        // The disk's queue stops before its block device is detached. nrv_scan_pipeline starts it
        // again once the device is attached after the next power-up.
        if (p->disk_present) nrv_disk_stop_queue(p->disk);
        if (p->bdev) {
            // A refused detach leaves the device attached: it stays known, so a later detach can
            // still take it down instead of leaking it.
            // Taken from the channel with a hold: a detach control may have freed the remembered one.
            tessela_channel* channel = nrv_channel(p->dev);
            nrv_bdev* held = nrv_bdev_get(channel);
            // There are three outcomes: a held device is detached and gives its own result; a
            // device that is present but could not be held counts as busy; no device at all counts
            // as already detached.
            const int rc = held ? nrv_bdev_detach_held(held, 0) : knrv_atomic_load(&channel->bdev) ? -KNRV_EBUSY : 0;
            if (rc == 0) {
                // disk_present stays set, so the scan after the next power-up sees a disk without
                // a block device and attaches it again.
                p->bdev = nullptr;
            } else {
                knrv_print(NRV_MSG_DETACH_REFUSED, KNRV_LEVEL_ERROR, nrv_pipeline_name(p), rc);
            }
        }
        nrv_pipeline_down(fdo, p, i + 1 == fdo->pipeline_count);
    }
    // Skipped when region 2 has no address. The barriers keep the write to the reset register
    // ahead of the write to the stop register.
    if (fdo->control.window.region[2]) {
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(fdo->control.window.region[2] + NRV_CONTROL_RESET_REG), 1);
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(fdo->control.window.region[2] + NRV_CONTROL_STOP_REG), 2);
        KeMemoryBarrier();
    }
    return status;
}

// ---- Handles and device controls ------------------------------------------------------------------

ULONG nrv_file_name_pipeline(const UNICODE_STRING* name) {
    if (!name || !name->Buffer || name->Length < sizeof(WCHAR)) return 0;
    const WCHAR* p = name->Buffer;
    // Length counts bytes and the string need not end in a zero, so the end is computed and each
    // read is checked against it.
    const WCHAR* end = name->Buffer + name->Length / sizeof(WCHAR);
    if (*p == '\\' || *p == '/') ++p;
    if (p >= end || *p < '0' || *p > '9') return 0;
    ULONG value = 0;
    // "\1" and "1x" give 1. "12" reaches 12 at its second digit and gives 0. Checking the range
    // inside the loop also keeps a long run of digits from overflowing.
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (ULONG)(*p - '0');
        if (value >= NRV_MAX_PIPELINES) return 0;
    }
    return value;
}

void EvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
    (void)device;
    nrv_file_context* context = file ? nrv_file_get(file) : nullptr;
    // The choice is made once per open and kept with the handle; later controls read it from
    // there. An unrecognised name still opens, on pipeline 0.
    if (context) context->pipeline = nrv_file_name_pipeline(WdfFileObjectGetFileName(file));
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// The framework's answer to the child's creation ends the attach control's wait.
static int nrv_after_attach(fdo_context* fdo, nrv_pipeline* p, int rc) {
    if (rc != 0) return rc;
    p->detached = FALSE;
    p->bdev = nrv_channel(p->dev)->bdev;
    // A block device that is not exposed gets no disk child, so there is no creation to wait for.
    if (!p->bdev || !nrv_bdev_exposed(p->bdev)) return rc;
    // Cleared before the announcement: an old signal would end the wait too early, and clearing
    // afterwards could wipe out the new one.
    KeClearEvent(&p->child_created);
    bdev_child_announce(fdo, p->index);
    LARGE_INTEGER timeout;
    // Relative time in 100 ns units: -200,000,000 is 20 seconds.
    timeout.QuadPart = NRV_ATTACH_WAIT_100NS;
    if (KeWaitForSingleObject(&p->child_created, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        knrv_print(NRV_MSG_PDO_TIMEOUT, KNRV_LEVEL_ERROR, nrv_pipeline_name(p));
        return -1;
    }
    knrv_print(NRV_MSG_ATTACHED, KNRV_LEVEL_INFO, nrv_pipeline_name(p));
    return rc;
}

// Offers a control to three handlers in turn, each next one only when the previous answered
// -KNRV_ENOTTY. The first two get the portable number, the last the original code. Attach and
// detach then get their follow-up work here, and the final rc becomes the request's status.
void EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_length, size_t input_length, ULONG code) {
    (void)output_length;
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    fdo_context* fdo = nrv_fdo_get(device);
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    nrv_file_context* file_context = file ? nrv_file_get(file) : nullptr;
    // The handle's context matters only when there is a choice of pipelines; with a single one,
    // index 0 is used without it.
    if (!WdfDeviceWdmGetDeviceObject(device) || !file || (fdo->pipeline_count > 1 && !file_context)) {
        WdfRequestComplete(request, NRV_STATUS_FAILED);
        return;
    }
    const ULONG index = fdo->pipeline_count > 1 ? file_context->pipeline : 0;
    nrv_pipeline* p = &fdo->pipelines[index < NRV_MAX_PIPELINES ? index : 0];

    nrv_request_context* context = nrv_request_get(request);
    if (context) {
        context->bounce = FALSE;
        context->spare = 0;
        context->disk = p->disk;
    }

    const uint32_t portable = control_portable_number(code, (ULONG)input_length);
    IRP* irp = WdfRequestWdmGetIrp(request);
    void* buffer = irp ? irp->UserBuffer : nullptr;
    // A program can send these as often as it likes: each message is rate-limited per program.
    if (portable == NRV_IOCTL_ATTACH && !p->bdev) {
        knrv_print_limited(NRV_MSG_ATTEMPT_ATTACH, KNRV_LEVEL_INFO, nrv_pipeline_name(p));
    }

    int rc = control_ioctl(p->dev, portable, buffer);
    if (rc == -KNRV_ENOTTY) rc = windows_only_ioctl(p->dev, portable, buffer);
    if (rc == -KNRV_ENOTTY) {
        bool owned = false;
        rc = raw_internal_ioctl(p->dev, code, request, &owned);
        // The handler has taken over the request and its completion; completing it here as well
        // would complete it twice.
        if (owned) return;
    }
    if (rc == -KNRV_ENOTTY) {
        knrv_print_limited(NRV_MSG_UNHANDLED_IOCTL, KNRV_LEVEL_VERBOSE, nrv_pipeline_name(p), code, portable);
    }

    if (portable == NRV_IOCTL_ATTACH) {
        // The wait for the disk child can turn a successful attach into -1, so its result replaces
        // rc.
        rc = nrv_after_attach(fdo, p, rc);
    } else if (portable == NRV_IOCTL_DETACH && rc == 0) {
        // Only a detach that happened takes the disk away; a refused one leaves disk and device.
        // The scan that the withdrawal brings must neither attach it again behind the caller's back nor,
        // finding the device still remembered, report the disk present again: both go first.
        p->detached = TRUE;
        p->bdev = nullptr;
        if (p->disk) bdev_child_withdraw(fdo, p->index);
    }

    ULONG_PTR information = 0;
    const NTSTATUS status = knrv_errno_to_ntstatus(rc, &information, true);
    // A result of zero or more is also handed back as the information value, so 16 reports 16; an
    // error reports 0.
    WdfRequestCompleteWithInformation(request, status, rc >= 0 ? (ULONG_PTR)rc : 0);
}

// ---- Children ----------------------------------------------------------------------------------------

static void nrv_child_description_init(nrv_child_description* d, const nrv_pipeline* p) {
    // The framework compares whole records. The header and serial end at byte 133 and pipeline
    // starts at 136, so the three padding bytes and the rest of the serial must be zero for equal
    // children to match.
    memset(d, 0, sizeof(*d));
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&d->header, sizeof(*d));
    // Copies at most 128 characters, which leaves the last byte as the terminating zero.
    memcpy(d->serial, p->serial, strnlen(p->serial, NRV_CHILD_SERIAL_CHARS - 1));
    d->pipeline = p->index;
}

static void nrv_scan_pipeline(fdo_context* fdo, nrv_pipeline* p, WDFCHILDLIST list, bool* scanning) {
    if (p->dev == nullptr || nrv_pipeline_minimal(p)) return;
    // An existing disk gets its block device back even with automatic attach off, as after a power
    // cycle. The detached mark holds back only the automatic case.
    if (((fdo->auto_attach && !p->detached) || p->disk_present) && !p->bdev) {
        knrv_print(NRV_MSG_ATTEMPT_LOAD, KNRV_LEVEL_INFO, nrv_pipeline_name(p));
        // An existing disk is attached without the clean-only restriction. For a new one,
        // auto_attach 1 adds that restriction, and another nonzero value does not.
        const uint32_t flags = p->disk_present      ? NRV_ATTACH_EXPOSE
                               : fdo->auto_attach == 1 ? (NRV_ATTACH_EXPOSE | NRV_ATTACH_CLEAN_ONLY)
                                                       : NRV_ATTACH_EXPOSE;
        const int rc = nrv_bdev_attach(nrv_channel(p->dev), (uint32_t)p->board_number, flags);
        if (rc < 0) {
            knrv_print(NRV_MSG_ATTACH_FAILED, KNRV_LEVEL_ERROR, nrv_pipeline_name(p), rc);
        } else {
            p->bdev = nrv_channel(p->dev)->bdev;
            knrv_print(NRV_MSG_LOADED, KNRV_LEVEL_INFO, nrv_pipeline_name(p));
        }
    } else if (!fdo->auto_attach && !p->bdev) {
        knrv_print(NRV_MSG_NO_AUTO_ATTACH, KNRV_LEVEL_WARNING, nrv_pipeline_name(p));
    }
    if (!p->disk_present && p->bdev) {
        // The scan is opened at the first child to report and shared through the flag. A begun
        // scan treats unreported children as gone, so one opened with nothing to report would drop
        // existing disks.
        if (!*scanning) {
            WdfChildListBeginScan(list);
            *scanning = true;
        }
        nrv_child_description d;
        nrv_child_description_init(&d, p);
        WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &d.header, nullptr);
    } else if (p->disk_present && p->bdev) {
        // The disk is already known to the framework, so it needs no report, only its queue
        // running again after the power-down stopped it.
        nrv_disk_start_queue(p->disk);
    }
}

void bdev_child_scan(WDFCHILDLIST list) {
    WDFDEVICE device = WdfChildListGetDevice(list);
    if (!WdfDeviceWdmGetDeviceObject(device)) return;
    fdo_context* fdo = nrv_fdo_get(device);
    bool scanning = false;
    for (ULONG i = 0; i < fdo->pipeline_count && i < NRV_MAX_PIPELINES; ++i) {
        nrv_scan_pipeline(fdo, &fdo->pipelines[i], list, &scanning);
    }
    // A begun scan must be ended exactly once, whichever pipeline opened it.
    if (scanning) WdfChildListEndScan(list);
}

BOOLEAN bdev_child_reenumerated(WDFCHILDLIST list, WDFDEVICE old_device, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER old_address,
                                PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER new_address) {
    (void)list;
    (void)old_device;
    (void)old_address;
    (void)new_address;
    // TRUE has the framework create a new device for a child that was reported again.
    return TRUE;
}

void bdev_child_announce(fdo_context* fdo, ULONG pipeline) {
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(fdo->device);
    if (!list) return;
    WdfChildListBeginScan(list);
    for (ULONG i = 0; i < fdo->pipeline_count && i < NRV_MAX_PIPELINES; ++i) {
        nrv_pipeline* p = &fdo->pipelines[i];
        // Disks already present are reported along with the new one, since the end of the scan
        // would mark them missing. With disk 0 present and pipeline 1 announced, both are listed.
        if (nrv_pipeline_minimal(p) || !p->bdev || !(p->disk_present || i == pipeline)) continue;
        nrv_child_description d;
        nrv_child_description_init(&d, p);
        WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &d.header, nullptr);
    }
    WdfChildListEndScan(list);
}

NTSTATUS bdev_child_missing(fdo_context* fdo, ULONG pipeline) {
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(fdo->device);
    if (!list) return NRV_STATUS_FAILED;
    nrv_pipeline* p = &fdo->pipelines[pipeline];
    if (nrv_pipeline_minimal(p)) return STATUS_SUCCESS;
    // The child is found by comparing descriptions, so serial and pipeline must still be those it
    // was announced with.
    nrv_child_description d;
    nrv_child_description_init(&d, p);
    return WdfChildListUpdateChildDescriptionAsMissing(list, &d.header);
}

NTSTATUS bdev_child_withdraw(fdo_context* fdo, ULONG pipeline) {
    if (!WdfDeviceWdmGetDeviceObject(fdo->device)) return NRV_STATUS_FAILED;
    nrv_pipeline* p = &fdo->pipelines[pipeline];
    if (!p->disk) return STATUS_INVALID_PARAMETER;
    // Cleared before the report, because the report can bring on a new scan that reads these
    // fields. They stay cleared even if the report fails.
    p->disk_present = FALSE;
    p->disk = nullptr;
    const NTSTATUS status = bdev_child_missing(fdo, pipeline);
    if (!NT_SUCCESS(status)) {
        knrv_print(NRV_MSG_RESCAN_FAILED, KNRV_LEVEL_ERROR, nrv_pipeline_name(p), (ULONG)status);
    } else {
        knrv_print(NRV_MSG_UNLOADED, KNRV_LEVEL_INFO, nrv_pipeline_name(p));
    }
    return status;
}

// ---- Parallel attach ----------------------------------------------------------------------------------

struct nrv_parallel_context {
    WDFDEVICE device;
    // Held as pending; the work item must pass it on exactly once.
    IRP* irp;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(nrv_parallel_context, nrv_parallel_get)

// The next query for children waits for the next power-up: the event and status of the last one
// would otherwise let a query after a failed power-up scan a card that is not up.
void nrv_parallel_rearm(fdo_context* fdo) {
    // The pending mark is set last, so a query that sees it finds the event already cleared and
    // the status already failed.
    KeClearEvent(&fdo->power_up_done);
    fdo->power_up_status = NRV_STATUS_FAILED;
    InterlockedExchange(&fdo->first_scan_pending, 1);
}

bool nrv_parallel_power_up_ok(fdo_context* fdo) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = NRV_PARALLEL_WAIT_100NS;
    const NTSTATUS waited = KeWaitForSingleObject(&fdo->power_up_done, Executive, KernelMode, FALSE, &timeout);
    // STATUS_TIMEOUT counts as a success code for NT_SUCCESS, so the result is compared with
    // STATUS_SUCCESS itself; a wait that ran out gives false.
    return waited == STATUS_SUCCESS && fdo->power_up_status == STATUS_SUCCESS;
}

static void nrv_parallel_wait_and_scan(WDFDEVICE device) {
    // After a failed or late power-up nothing is scanned, and the query goes on with the child
    // list as it stands.
    if (nrv_parallel_power_up_ok(nrv_fdo_get(device))) bdev_child_scan(WdfFdoGetDefaultChildList(device));
}

static void nrv_parallel_work(WDFWORKITEM item) {
    nrv_parallel_context* context = nrv_parallel_get(item);
    // Both values are copied out first, because the context belongs to the work item deleted
    // below.
    WDFDEVICE device = context->device;
    IRP* irp = context->irp;
    nrv_parallel_wait_and_scan(device);
    WdfObjectDelete(item);
    // Required before handing the request back, so that the framework sees the same stack location
    // this driver received.
    IoSkipCurrentIrpStackLocation(irp);
    WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

NTSTATUS parallel_attach_preprocess(WDFDEVICE device, PIRP irp) {
    fdo_context* fdo = nrv_fdo_get(device);
    // The exchange lets exactly one query take the mark and do the waiting; others pass straight
    // through until the next rearm.
    if (InterlockedExchange(&fdo->first_scan_pending, 0) == 0) {
        IoSkipCurrentIrpStackLocation(irp);
        return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
    }
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, nrv_parallel_work);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, nrv_parallel_context);
    attributes.ParentObject = device;
    WDFWORKITEM item = nullptr;
    // Without a work item the wait happens in the calling thread, for up to 4 seconds, and the
    // request then continues synchronously.
    if (!NT_SUCCESS(WdfWorkItemCreate(&config, &attributes, &item))) {
        nrv_parallel_wait_and_scan(device);
        IoSkipCurrentIrpStackLocation(irp);
        return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
    }
    nrv_parallel_context* context = nrv_parallel_get(item);
    context->device = device;
    context->irp = irp;
    // Marked before the item is queued, since the worker may finish the request before this
    // function returns. A marked request must be answered with STATUS_PENDING.
    IoMarkIrpPending(irp);
    WdfWorkItemEnqueue(item);
    return STATUS_PENDING;
}
