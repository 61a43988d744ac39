// A controller's named values under the root: its directory named after the controller, the board's bus
// location and, per channel, the client, the request statistics and the geometry.
#pragma once

struct nand_dev;

#define DEVICE_KINFO_BUS_ID "bus_id"
#define DEVICE_KINFO_CHANNELS "channels"
#define DEVICE_KINFO_CHANNEL_FORMAT "%d"
#define DEVICE_KINFO_CLIENT "client"
#define DEVICE_KINFO_STATS "stats"
#define DEVICE_KINFO_INTERVAL_STATS "interval-stats"
#define DEVICE_KINFO_GEOM "geom"

// One line per request type: type, completed, in flight, latency (us), 0, 0, bytes, non-groomer bytes,
// groomer bytes.
#define DEVICE_KINFO_STATS_LINE "%d %20.llu %5.llu %20.llu %20.llu %20.llu %20.llu %20.llu %20.llu\n"
// One line per request type, each value the increase since the leaf was last read: type, completed,
// latency (us), 0, 0, bytes, groomer bytes, non-groomer bytes.
#define DEVICE_KINFO_INTERVAL_LINE "%d %20.llu %20.llu %20.llu %20.llu %20.llu %20.llu %20.llu\n"

// Called after the control mutex was passed at power-up: 0, or the error of the first directory that
// could not be made (what was made stays until device_kinfo_destroy). A leaf that fails is left out.
int device_kinfo_create(nand_dev* dev);
// Removes each channel's directory, then "channels", then the controller's directory; clears the pointers.
void device_kinfo_destroy(nand_dev* dev);
