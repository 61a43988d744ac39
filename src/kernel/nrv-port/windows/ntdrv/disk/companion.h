// The interface offered to a companion cache driver: the hand-over of its entry point through a raw
// control of the control device, the entry point with its exchange of function tables, the two functions
// of the table that belong to the front end, and the companion's registration as power-down sees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nt/ntddk.h>

struct nrv_bdev;

#define NRV_CLIENT_GET_VERSION 0x40106850u
#define NRV_CLIENT_REGISTER 0x41286851u
#define NRV_CLIENT_UNREGISTER 0x40086852u
#define NRV_CLIENT_INTERFACE_VERSION 10u

#define NRV_CLIENT_OPS_SLOTS 8u
#define NRV_CLIENT_API_SLOTS 37u
#define NRV_CLIENT_SLOT_DEPARTURE 4u
#define NRV_CLIENT_MSG_SECOND "nrv: a companion driver is registered already; the second registration is refused\n"

typedef int (*nrv_client_ioctl_fn)(void* unused, uint32_t code, void* argument);

// Answer of the client-entry control.
struct client_attach_info {
    nrv_bdev* bdev;
    DEVICE_OBJECT* disk;
    nrv_client_ioctl_fn client_ioctl;
};
static_assert(sizeof(client_attach_info) == 24);
static_assert(offsetof(client_attach_info, client_ioctl) == 16);

struct client_version {
    uint64_t version;
    void* reserved;
};
static_assert(sizeof(client_version) == 16);

// The exchange record of NRV_CLIENT_REGISTER: slots 0-7 the companion's callbacks in, 8-36 ours out.
struct client_api {
    void* slots[NRV_CLIENT_API_SLOTS];
};
static_assert(sizeof(client_api) == 296);

// Companion statistics record: only the fields below are written.
#define NRV_CLIENT_STATS_BYTES 848u
#define NRV_CLIENT_STATS_VALID 8u
#define NRV_CLIENT_STATS_TOTAL 24u
#define NRV_CLIENT_STATS_EB_COUNT 32u
#define NRV_CLIENT_STATS_PACKET_DATA 36u
#define NRV_CLIENT_STATS_ERASED_PCT 808u
#define NRV_CLIENT_STATS_GROOM_THRESHOLDS 812u
#define NRV_CLIENT_STATS_ERASED 828u
#define NRV_CLIENT_STATS_APPEND_SEQUENCE 832u
#define NRV_CLIENT_STATS_ZERO 840u

// The entry point handed to the companion: 0, or a negative error number.
int client_ioctl(void* unused, uint32_t code, void* argument);
void client_log_stats(nrv_bdev* bdev, void* record);
void client_open_count(nrv_bdev* bdev, int flag);

// True while a companion driver is registered.
bool nrv_companion_registered(void);
// The companion's device-departure entry (its slot 4) for one pipeline's block device (may be null);
// nothing once it has unregistered, and unregistering waits for a call in flight.
void nrv_companion_device_departure(nrv_bdev* bdev);
