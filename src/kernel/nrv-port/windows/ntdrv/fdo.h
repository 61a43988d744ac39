// The device context of one PCI function of a card (its control device), the pipeline records, the
// interrupt and file contexts, the disk child's identification, and the front end's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wdf/wdf.h>

#include "common/nand_dev.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_pci.h"

struct nrv_bdev;

#define NRV_MAX_PIPELINES 2u
#define NRV_SERIAL_TEXT_SIZE 129u      // up to 128 characters and a zero
#define NRV_BOARD_NAME_SIZE 33u

#define NRV_CONTROL_BAR_MIN_LENGTH 0xFFFFu
#define NRV_DEVICE_HARDWARE_ID_SIZE 1024u

// Statuses of the front end.
#define NRV_STATUS_FAILED STATUS_UNSUCCESSFUL
#define NRV_STATUS_NO_MAPPING NTS(0xC0000205)

struct nrv_pipeline {
    WDFDEVICE disk;                  // the disk child, null while there is none
    nand_dev* dev;                   // board management's controller, filled at D0 entry
    int board_number;
    ULONG index;
    nrv_bdev* bdev;
    BOOLEAN disk_present;
    // Detached by the DETACH control: the automatic attach waits for an ATTACH or the next start.
    BOOLEAN detached;
    char serial[NRV_SERIAL_TEXT_SIZE];
    volatile LONG started;           // read by the interrupt routine
    KEVENT child_created;
};

struct nrv_interrupt_affinity {
    KAFFINITY mask;                  // group-relative; 0 = none
    USHORT node;
    USHORT group;
};

struct fdo_context {
    WDFDEVICE device;
    WDFQUEUE control_queue;
    volatile UCHAR* bar_va;
    PHYSICAL_ADDRESS bar_pa;
    ULONG bar_length;
    BOOLEAN msi;

    int board_number;                // of pipeline 0
    ULONG pipeline_count;            // 1 or 2

    pci_dev pci;

    // The device's own board object for the control registers: zeroed and filled when the hardware is
    // prepared (pci link, window over the control BAR as pipeline 0, name "vrc%u").
    nand_dev control;
    UCHAR control_msi;               // copy of the message-signalled flag
    USHORT control_reserved;         // 0: with control_msi 0 the pipeline reset writes register 0xFC

    nand_dev* devs[NRV_MAX_PIPELINES];
    ULONG dev_count;

    nrv_pipeline pipelines[NRV_MAX_PIPELINES];

    WDFINTERRUPT interrupts[NRV_MAX_PIPELINES];

    nrv_interrupt_affinity affinity;

    LONG auto_attach;
    ULONG sector_size;               // validated external sector size; 0 = the block device's own
    LONG win_block_size;             // as read

    volatile LONG interrupts_ready;  // set by the channel's initialisation

    // Parallel attach.
    volatile LONG first_scan_pending;
    KEVENT power_up_done;
    NTSTATUS power_up_status;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(fdo_context, nrv_fdo_get)

struct nrv_interrupt_context {
    LONG pipeline;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(nrv_interrupt_context, nrv_interrupt_get)

struct nrv_file_context {
    ULONG pipeline;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(nrv_file_context, nrv_file_get)

// The disk child's identification: compared as a whole record by the framework.
#define NRV_CHILD_SERIAL_CHARS 129u   // 128 characters and a zero
struct nrv_child_description {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;  // size 140
    char serial[NRV_CHILD_SERIAL_CHARS];
    ULONG pipeline;
};
static_assert(sizeof(nrv_child_description) == 140);
static_assert(offsetof(nrv_child_description, serial) == 4);
static_assert(offsetof(nrv_child_description, pipeline) == 136);

// Request context of every request (the disk's record): the front end clears the bounce flag and the
// spare word of a control request and records the pipeline's disk child in it.
struct nrv_request_context {
    BOOLEAN bounce;
    BOOLEAN copy_back;               // a read through the bounce buffer
    void* bounce_buffer;
    void* system_address;            // of the request's data mapping
    ULONG spare;
    WDFDEVICE disk;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(nrv_request_context, nrv_request_get)

// Driver-wide state of the front end.
struct nrv_frontend_state {
    WDFDRIVER driver;
    UNICODE_STRING registry_path;    // the service key; owned copy
    LONG banner_shown;
    LONG board_counter;              // next board number to try
};
extern nrv_frontend_state nrv_frontend;

// ---- Messages -------------------------------------------------------------------------------------
#define NRV_MSG_BANNER "Norvan Quarneta HXL v %s\r\nBuilt on %s %s\r\n"
#define NRV_MSG_PREPROCESS_FAILED \
    "Unable to Register IRP preprocessor for parallel driver loading, status = 0x%x"
#define NRV_MSG_CONFIG_DEFAULTS_FAILED "%s: Unable to read the default configuration parameters, status = 0x%x."
#define NRV_MSG_KEY_OPEN_FAILED "vrc%d failed to open %s registry key with status 0x%X."
#define NRV_MSG_HWID_ALLOC_FAILED "GetNrvPciInfo - ExAllocatePoolWithTagPriority failed!\n"
#define NRV_MSG_PCI_NOT_INITIALIZED                                                                    \
    "vrc%u: fdoContext->pci_dev has not been initialized in NrvGetConfigDefaults().  Some configuration " \
    "parameters may have no effect."
#define NRV_MSG_AFFINITY_REQUESTED \
    "vrc%u: requested interrupt affinity group %u (node %u), group-relative processor mask 0x%016llx"
#define NRV_MSG_AFFINITY_NOT_SET                                                                         \
    "Affinity not set for device vrc%u because either WIN_DISABLE_ALL_AFFINITY is set to 1, or " \
    "WIN_DISABLE_DEFAULT_NUMA_AFFINITY is set to 1."
#define NRV_MSG_BAR_MAP_FAILED "Failed to map control bar at physical address %p, length %d"
#define NRV_MSG_NO_CONTROL_BAR "Control BAR has not been set!"
#define NRV_MSG_NOT_CONFIGURED "%s: pipeline %d not fully configured\n"
#define NRV_MSG_INIT_FAILED "vrc%u: Tessela initialization failed with error code 0x%08X."
#define NRV_MSG_PROBE_FAILED "%s: Driver probe on pipeline %d failed with error %d: %s\n"
#define NRV_MSG_ATTEMPT_ATTACH "%s: Attempting to attach Tessela."
#define NRV_MSG_PDO_TIMEOUT "%s: Time out waiting for device PDO creation."
#define NRV_MSG_ATTACHED "%s: Tessela was successfully loaded and attached to the system."
#define NRV_MSG_ATTEMPT_LOAD "%s: Attempting to load Tessela.\n"
#define NRV_MSG_ATTACH_FAILED "%s: Tessela failed to attach, error code %d."
#define NRV_MSG_LOADED "%s: Tessela was successfully loaded and attached to the system.\n"
#define NRV_MSG_NO_AUTO_ATTACH "%s: Tessela was not loaded because auto-attach is disabled.\n"
#define NRV_MSG_RESCAN_FAILED "%s: Error on bus-rescan during detach. 0x%x"
#define NRV_MSG_UNLOADED "%s: Tessela was successfully unloaded.\n"
#define NRV_MSG_DETACH_REFUSED "%s: detach refused (%d); the block device stays attached\n"

// ---- Names and registry ---------------------------------------------------------------------------
#define NRV_BOARD_NAME_FORMAT "vrc%u"
#define NRV_BOARD_SERIAL_NAME_FORMAT "vrc%u-%s"
#define NRV_LINK_FORMAT u"\\DosDevices\\vrc%d"
#define NRV_LINK_TARGET_FORMAT u"\\DosDevices\\vrc%d\\%d"
#define NRV_DEVMAP_SUBKEY u"\\vrcDevMap"
#define NRV_DEVMAP_VALUE_FORMAT "%3.3d:%3.3d:%2.2d.%d-%d"
#define NRV_PARALLEL_ATTACH_VALUE u"parallel_attach"
#define NRV_SERIAL_NUMBER_VALUE u"serial_number"
#define NRV_PCIE_FIX_VALUE u"REINITIALIZE_PCIE_DEVICE_CONTROL_REGISTER_VALUE"

#define NRV_ATTACH_WAIT_100NS (-20LL * 10 * 1000 * 1000)
#define NRV_PARALLEL_WAIT_100NS (-4LL * 10 * 1000 * 1000)
#define NRV_UNLOAD_WAIT_STEP_100NS (-100LL * 10 * 1000)
#define NRV_UNLOAD_WAIT_STEPS 15
#define NRV_D0_EXIT_SETTLE_US 1000u

// Registers of the control board and of a pipeline's window page.
#define NRV_CONTROL_RESET_REG 0x64u    // region 2
#define NRV_CONTROL_STOP_REG 0x0u      // region 2
#define NRV_PIPELINE_MODE_MULTI 3u
#define NRV_PIPELINE_MODE_MASK 0x7Fu

// ---- Operations of the front end ---------------------------------------------------------------------
EVT_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
EVT_WDF_DRIVER_UNLOAD EvtDriverUnload;
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
EVT_WDF_DEVICE_FILTER_RESOURCE_REQUIREMENTS EvtDeviceFilterAddResourceRequirements;
EVT_WDF_DEVICE_D0_ENTRY NrvEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT NrvEvtDeviceD0Exit;
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_CHILD_LIST_SCAN_FOR_CHILDREN bdev_child_scan;
EVT_WDF_CHILD_LIST_DEVICE_REENUMERATED bdev_child_reenumerated;
EVT_WDF_CHILD_LIST_CREATE_DEVICE EvtChildListCreateDevice;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS parallel_attach_preprocess;
EVT_WDF_INTERRUPT_ISR EvtInterruptIsr;
EVT_WDF_INTERRUPT_DPC EvtInterruptDpc;

void GetNrvPciInfo(fdo_context* fdo, WDFDEVICE device);
// The persistent board number of a pipeline, or -1.
int board_number_get(const pci_dev* pci, ULONG pipeline);
NTSTATUS NrvGetConfigDefaults(WDFDEVICE device, fdo_context* fdo);
void nrv_affinity_setup(fdo_context* fdo);

void bdev_child_announce(fdo_context* fdo, ULONG pipeline);
NTSTATUS bdev_child_missing(fdo_context* fdo, ULONG pipeline);
NTSTATUS bdev_child_withdraw(fdo_context* fdo, ULONG pipeline);

// Parallel attach: D0 exit makes the next held query wait for a new power-up; the held query's
// wait (at most 4 s) says whether that power-up succeeded.
void nrv_parallel_rearm(fdo_context* fdo);
bool nrv_parallel_power_up_ok(fdo_context* fdo);

// The pipeline index a file name selects: "\1" and "1" pick 1, anything else 0.
ULONG nrv_file_name_pipeline(const UNICODE_STRING* name);

// Keeps or restores the card's PCI Express Device Control register (D0 entry).
void pcie_device_control_fix(WDFDEVICE device);

// Board numbers are tried from the driver-wide counter; unload leaves it for the next load.
void nrv_frontend_reset(void);
