// What media management offers the layers below it (the data path and the store): the calls they make
// up into it go through this header only.
#pragma once

#include <cstdint>

// The LEB map, its media header and its event log: the data path and the store call them too.
#include "media/lebmap.h"
// The format's checks of an EB and the recording of the pads they find.
#include "media/media_check.h"

struct tessela_channel;
struct tessela_request;
struct tessela_geometry;

// Severity codes of pad markings.
#define NRV_PAD_PROGRAM_FAILURE 0x90u
#define NRV_PAD_CHECK_FAILURE 0xA0u
#define NRV_PAD_UNVERIFIED 0x92u      // a suspect pad retired without a verification
#define NRV_PAD_FAILURE_MASK_BYTES 60u

// Marks a pad position of the EB with the code when it is more severe than what the pad has.
void nrv_leb_mark_bad_pad(tessela_channel* channel, uint32_t leb, uint32_t position, uint8_t code);
// A command failure record of an in-flight request: its failed pads are merged into the request.
void chip_failure_report(tessela_channel* channel, const uint8_t* mask, tessela_request* request);
// A failure record no in-flight request owns: merged into the outstanding flush record of the bank and
// tag; true when merged, or when every failed pad is disabled anyway.
bool failure_ring_merge(tessela_channel* channel, uint32_t bank, uint32_t tag, const uint8_t* mask);
// The parity-pad bits of a mask, for the layout of 24 data pads with one parity pad (else false).
bool failure_mask_parity_pads(const uint8_t* mask, uint8_t* out, const tessela_geometry* geometry);
// Sets the EB's urgent-groom flag and has the channel's worker sweep for it.
void eb_flag_for_groom(tessela_channel* channel, uint32_t leb);
// A program or erase touched a copy EB of the LEB map: 0, -22 for another EB, -28 when a bank of the
// copy is left with too few good pads.
int lebmap_copy_alert(tessela_channel* channel, uint32_t leb, bool failed);
// Run by the channel's worker when its groom kick was set.
void gc_kick_selector(tessela_channel* channel);

// The groomer of a data log, as attach, detach and the log reach it.
struct nrv_log;
struct nrv_bdev;
struct nrv_gc;
// 0, or -12 when its control object could not be had.
int gc_create(nrv_log* log);
// Sets the groomer's enable and scanner flags from the attach flags and the log's free space.
void gc_init(nrv_log* log, uint32_t attach_flags);
// 0 once the engine and the selector run; any other answer fails attach.
int gc_start(nrv_log* log);
// Stops the selector and the engine and frees the control object; safe when it never started.
void gc_stop(nrv_log* log);
// Wakes the engine when it has work, and the selector; nothing for a null object.
void gc_wake_all(nrv_gc* gc);
// The groomer's figures of the companion's statistics record: the four ditch thresholds at +812, the
// append EB's sequence (-1 without one) at +832 and 0 at +840.
void fill_client_log_stats(nrv_bdev* bdev, uint8_t* record);
// The log's free packets for grooming decisions.
uint64_t gc_free_packets(nrv_log* log);
// 0 (also when the target was missed), or -5 when the log failed meanwhile.
int gc_make_room_for_metadata(nrv_bdev* bdev, uint64_t needed_packets);
// The "groomer" directory of named values under the log's; removed again by gc_stop.
int groomer_info_node_create(nrv_log* log);
// Removes that directory ahead of the device's own, which would otherwise take it along and leave
// the groomer pointing at freed nodes.
void groomer_info_node_remove(nrv_log* log);
// The bytes of a user read or write as the block layer submits it: the traffic by which the groomer
// tells an idle device.
void gc_add_host_bytes(nrv_log* log, uint64_t bytes);
// A groomer write as the EB index lists it: the runs of its slots that are written (0 for any other
// request), then each of them in the order of its data. *cursor starts at GROOMER_RUN_FIRST; false
// after the last run.
#define GROOMER_RUN_FIRST 0xFFFFFFFFu
struct groomer_run {
    uint64_t lba;
    uint8_t opcode;
    uint32_t packets;
};
uint32_t groomer_request_valid_slots(const tessela_request* request);
bool groomer_request_next_run(const tessela_request* request, uint32_t* cursor, groomer_run* run);
// The store's invalidation of packets of eb: true when eb is the EB being groomed, with the groomer's
// slot lock taken; the end drops the groomer's pending copies of the packets and releases the lock.
bool groomer_invalidate_begin(nrv_log* log, uint16_t eb);
void groomer_invalidate_end(nrv_log* log, uint32_t first, uint32_t count);

// The other agents of a data log, as attach and detach reach them.
// The media scanner and its selector: 0 once made; the stops are safe when nothing was made.
int scanner_create(nrv_log* log);
int scan_selector_create(nrv_log* log);
void scan_selector_stop(nrv_log* log);
void scanner_stop(nrv_log* log);
// The defragger: 0 once set up; the free is safe without one.
int defrag_init(nrv_log* log);
void defrag_free(nrv_log* log);
// The destager of a cache-format log with its thread named after the device and the log; 0 or -12.
int destager_start(nrv_log* log, const char* device_name);
void destager_stop(nrv_log* log);
