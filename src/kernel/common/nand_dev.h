// The controller object of one pipeline: board management's record, which embeds the pipeline's
// channel; the front end zero-fills it and names it before the board is started.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/channel.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_sync.h"
#include "nrv/ident.h"
#include "nrv/sensors.h"

struct pci_dev;
struct kinfo_node;
struct nv_data;

#define NAND_DEV_KINFO_NODES 3u
#define NAND_DEV_CHANNELS 2u

// minimal_mode_reason bits; every reason is set together with NRV_MMR_ACTIVE.
#define NRV_MMR_ACTIVE 0x1u
#define NRV_MMR_FIRMWARE 0x2u
#define NRV_MMR_DUAL_PLANE 0x4u
#define NRV_MMR_POWER 0x8u
#define NRV_MMR_FORCED 0x10u
#define NRV_MMR_LEB_MAP 0x20u
#define NRV_MMR_SMP 0x100u
#define NRV_MMR_MIDPROM 0x200u
#define NRV_MMR_NAND 0x400u
#define NRV_MMR_DRIVER_VERSION 0x800u
#define NRV_MMR_HARDWARE 0x1000u
#define NRV_MMR_CHANNEL_INIT 0x2000u

struct nand_dev;

// Slot 1 of the operations table answers the board indicator record {u32 op: 0 off, 1 on, 2 query}.
struct nand_dev_ops {
    int (*nop)(nand_dev* dev);
    int (*beacon)(nand_dev* dev, int32_t* state);
};

// Front end fields: name, short_name, minimal_mode_reason, window, pipeline, pci, fdo, bus_number,
// numa_node, channel. Board management owns the rest.
struct nand_dev {
    char name[NRV_DEVICE_NAME_SIZE];      // the identity controls report both names whole
    char short_name[NRV_CTL_NAME_SIZE];
    uint32_t controller_number;
    uint32_t channel_count;          // always 1
    tessela_channel** channels;      // channel_ptrs
    const nand_dev_ops* ops;
    nand_dev* self;
    knrv_spinlock lock;
    alarm_record alarm;              // under lock, the alarm spin lock
    uint32_t minimal;                // 1 when NRV_MMR_ACTIVE was set at the end of start_controller
    bar_window window;
    kinfo_node* kinfo_nodes[NAND_DEV_KINFO_NODES];
    uint32_t minimal_mode_reason;    // NRV_MMR_*
    LIST_ENTRY controller_link;      // in the controller list; points at itself when unlinked
    tessela_channel* channel_ptrs[NAND_DEV_CHANNELS];
    tessela_channel channel;         // embedded
    tessela_channel* master_channel;
    tessela_channel* next_channel;   // master: first of the board's chain of virtual controllers
    nv_data* nv;
    knrv_spinlock nv_lock;
    KIRQL nv_irql;
    uint64_t power_on_base_s;
    uint64_t attach_time;
    uint32_t pipeline_setup;         // set by the channel initialisation
    board_identity identity;
    board_identity mezz_identity;    // nothing fills it
    uint32_t preallocate;            // the serial is an item of NRV_PREALLOCATE_MEMORY
    uint32_t preallocate_mb;
    uint32_t expected_io_size;
    uint32_t pipeline;               // 0 = master
    // Front end links, set at D0 entry.
    pci_dev* pci;
    void* fdo;                       // the device context
    uint32_t bus_number;
    uint32_t numa_node;
    int32_t channel_init_result;
    uint32_t line_interrupts;        // control device: a line interrupt without reserved vectors
    uint32_t attach_disabled;        // the channel start could not load the map; a format clears it
    kinfo_node* kinfo_dir;           // the controller's own named-value directory
};

inline bool nand_dev_minimal(const nand_dev* dev) { return (dev->minimal_mode_reason & NRV_MMR_ACTIVE) != 0; }
