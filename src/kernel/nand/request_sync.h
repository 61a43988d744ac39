// Synchronous request operations: one media operation done and its result (barrier, append points,
// erase, page program, appends, reads), the wait and signal pair behind them, and their helpers.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nand/eb_addr.h"

struct norvan_ioctx;
struct tessela_request;
struct knrv_sgl;

// tessela_sync_barrier flags.
#define TESSELA_SYNC_FLUSH_UNLESS_POWERCUT 0x4u
#define TESSELA_SYNC_FLUSH 0x8u
// tessela_fill_append_request flags.
#define TESSELA_APPEND_FRONT 0x2u
#define TESSELA_APPEND_FLUSH_UNLESS_POWERCUT 0x4u
#define TESSELA_APPEND_FLUSH 0x8u
#define TESSELA_APPEND_GROOMER 0x10u

#define TESSELA_CHECK_READ_OPCODE 0xA0u
#define TESSELA_CHECK_READ_LBA 0xffffffffff7a00ull

#define TESSELA_MSG_INVALID_MESSAGE "%s: invalid length %d on message\n"
#define TESSELA_MSG_UNALIGNED_READ "unaligned read: %u:%u\n"
#define TESSELA_MSG_INVALID_SIZE "invalid size: %d\n"
#define TESSELA_MSG_DUMP_HEAD "%s %s request %p\n"
#define TESSELA_MSG_DUMP_OP "%s    op: %s addr: %d:%d size: %d flags 0x%llu\n"
#define TESSELA_MSG_DUMP_SGL "%s    scatter/gather list:\n"

// Waits (no time limit) until the context's done bit is set.
void tessela_request_wait(norvan_ioctx* ioctx);
// Sets the done bit and wakes the channel's waiters.
void tessela_request_signal(norvan_ioctx* ioctx);

// Each answers 0 or a negative error; -12 when no request could be had. PASSIVE only.
int tessela_sync_barrier(tessela_channel* channel, uint32_t flags);
int tessela_sync_set_append_point(tessela_channel* channel, tessela_leb_addr address, tessela_leb_addr* out);
int tessela_sync_advance_append_point(tessela_channel* channel, const tessela_packet_format* format, uint16_t leb,
                                      uint16_t* out);
int tessela_sync_close_append_point(tessela_channel* channel, const tessela_packet_format* format, uint16_t leb);
// mask gets the 60-byte failure mask of the erase (zeroed first).
int tessela_sync_erase(tessela_channel* channel, uint16_t leb, uint8_t* mask, uint64_t extra_flags);
int tessela_sync_page_program(tessela_channel* channel, tessela_leb_addr address, const void* data, uint32_t length);
int tessela_sync_append_message(tessela_channel* channel, const tessela_packet_format* format, const void* data,
                                uint32_t length);
// One system log entry (its header first in data): the address written in out.
int tessela_sync_append(tessela_channel* channel, const tessela_packet_format* format, const void* data,
                        uint32_t length, uint32_t flags, tessela_leb_addr* out,
                        void (*callback)(tessela_request* head, LIST_ENTRY* list));
int tessela_sync_read(tessela_channel* channel, tessela_leb_addr address, void* buffer, uint32_t length,
                      uint64_t extra_flags);

// Fills an append of one system entry: its bytes go into the request's header buffer, which the caller
// provides with room for length bytes (-22 without one). 0 or the mapping error.
int tessela_fill_append_request(tessela_request* request, const tessela_packet_format* format, const void* data,
                                uint32_t length, uint32_t flags);
// A check read of packets into data, returned unsubmitted: 0, -12 or -14.
int tessela_prepare_check_read(tessela_channel* channel, tessela_leb_addr address, const tessela_packet_format* format,
                               void* data, uint32_t packets, tessela_request** out);
void tessela_request_dump(tessela_request* request, const char* prefix);
// Maps the buffer into *sgl, allocating a list for its pages when there is none (kept only on success).
int tessela_map_buffer_sgl(knrv_sgl** sgl, const void* buffer, uint32_t length);
