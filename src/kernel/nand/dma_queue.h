// The DMA engines of a pipeline (host-to-card, card-to-host, command-ring fetch, completion posting),
// the descriptors that move data through them, and the channel's pools of IOC buffers.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nrv-port/knrv_sgl.h"

struct tessela_request;

// The IOC pools of a channel, by index into tessela_channel::ioc_pools.
#define IOC_POOL_HEADERS 0u      // A: EB header (opener) buffers
#define IOC_POOL_FOOTERS 1u      // B: EB index footers
#define IOC_POOL_CHUNKS 2u       // C: EB index chunks
#define IOC_POOL_MAX_BUFFERS 32u

// In-use word of an IOC buffer.
#define IOC_BUFFER_TAKEN 0x1u
#define IOC_BUFFER_IN_TRANSFER 0x2u

#define IOC_POOL_EMPTY (-1)

// DMA engine blocks: block offsets in regions 0 (queue page), 1 (card-to-host) and 2 (completion).
#define DMA_REG_WRITE_CTRL 0x04u        // region 0
#define DMA_REG_DESC_LEN 0x18u          // regions 0 and 1
#define DMA_REG_DESC_LO 0x20u
#define DMA_REG_DESC_HI 0x24u
#define DMA_REG_CMD_QUEUE_CTRL 0x104u   // region 0
#define DMA_REG_HCQ_DOORBELL 0x118u
#define DMA_REG_RING_LO 0x120u
#define DMA_REG_RING_HI 0x124u
#define DMA_REG_RING_BYTES 0x128u
#define DMA_REG_READ_CTRL 0x04u         // region 1
#define DMA_REG_CMPL_ENABLE 0x10u       // region 2
#define DMA_REG_CMPL_REARM 0x14u
#define DMA_REG_CMPL_LO 0x18u
#define DMA_REG_CMPL_HI 0x1Cu
#define DMA_REG_CMPL_BYTES 0x20u
#define DMA_CMPL_RING_BYTES 0x100000u

// Engine control word.
#define DMA_CTRL_INTR_ENABLE 0x1u
#define DMA_CTRL_INTR_ACTIVE 0x2u
#define DMA_CTRL_START 0x100u
#define DMA_CTRL_STOP 0x200u
#define DMA_CTRL_RUNNING 0x400u
#define DMA_CTRL_COMPLETE 0x800u
#define DMA_CTRL_ERROR 0x1000u
#define DMA_CTRL_SW_STOP 0x2000u
#define DMA_CTRL_HW_STOP 0x4000u
#define DMA_CTRL_ALIGN_ERROR 0x8000u
#define DMA_CTRL_RESET 0x800000u
#define DMA_CTRL_START_VALUE 0xF903u
#define DMA_CTRL_STOP_VALUE 0xFA02u
#define DMA_RESET_POLLS 10u
#define DMA_RESET_POLL_US 10000u
#define DMA_FIRMWARE_KIND_NO_RESET 2u   // the driver only writes 0 to its engines

#define DMA_DESC_LAST 0x80000000u
#define DMA_DESC_LENGTH_MAX 0x7FFFFFF8u   // longest descriptor whose length leaves the last bit alone
#define DMA_UNIT 8u                     // addresses and lengths are multiples of it
#define DMA_LAST_BIT_SPACING 4u         // read descriptors between last bits without the new scheduler

#define TESSELA_DMA_WRITE 0u
#define TESSELA_DMA_READ 1u

#define DMA_MSG_BAD_SGL "BAD SGL: state->cur_ptr = %p\n"
#define DMA_MSG_UNALIGNED "%s: unaligned DMA segment: address 0x%llx length %u\n"
#define DMA_MSG_SIZE_MISMATCH "%s: Mismatch in request transferred versus size: sent: %ld size: %d\n"

// Where a walk over an SG list stands.
struct tessela_dma_cursor {
    tessela_request* request;
    knrv_sgl* sgl;
    knrv_sgl_entry* entry;          // current entry; null once the range is exhausted
    knrv_sgl_entry* last;           // last entry of the range
    uint32_t last_trunc;            // bytes of the last entry outside the range
    uint32_t consumed;              // bytes of the current entry already given to descriptors
    uint32_t direction;             // TESSELA_DMA_WRITE or TESSELA_DMA_READ
    tessela_dma_stats* stats;
    uint64_t bytes_given;
};

struct ioc_buffer {
    volatile LONG in_use;           // IOC_BUFFER_*
    void* buffer;                   // nonpaged, KNRV_TAG_LARGE
    knrv_sgl* sgl;
    knrv_sgl_map* cursor;           // KNRV_TAG_SMALL; reset before every transfer
};

struct ioc_pool {
    uint32_t buffer_size;           // 0 while the pool holds nothing
    uint32_t buffer_count;
    int32_t state;                  // IOC_POOL_EMPTY once freed
    ioc_buffer buffers[IOC_POOL_MAX_BUFFERS];
};

#define IOC_MSG_NO_BUFFER "%s: Failed to allocate IOC buffer\n"
#define IOC_MSG_NO_MAP "%s: Failed to map IOC DMA map\n"

// Fills the pool with count buffers of size bytes: 0, or -12 (logged with the channel name; the pool is
// freed again). A count above IOC_POOL_MAX_BUFFERS or a size of 0 is refused with -22.
int ioc_pool_alloc(ioc_pool* pool, uint32_t count, uint32_t size, const char* channel_name);
// Takes the first free buffer of the pool (in slot order): its slot, or -1 when all are taken.
int32_t ioc_pool_take(ioc_pool* pool);
// Gives every buffer back; a pool already freed (or never filled) is left alone.
void ioc_pool_free(ioc_pool* pool);

// Engines started with the rings of the channel (command ring and completion ring bus addresses).
void dma_engine_start(tessela_channel* channel);
// Stops and resets the three engines when they run.
void dma_engine_reset(tessela_channel* channel);

// Three queued writes to the engine of the direction.
void tessela_dma_descriptor(tessela_channel* channel, ULONG64 bus, uint32_t length, uint32_t direction, bool last);
// Charges one descriptor of the direction to the request.
void tessela_dma_charge(tessela_request* request, uint32_t direction);
// A cursor at the start of an SG list map.
void tessela_dma_cursor_init(tessela_dma_cursor* cursor, tessela_request* request, knrv_sgl* sgl,
                             const knrv_sgl_map* map, uint32_t direction);
// Descriptors for n bytes from the cursor: 0, or -22 (logged, the list dumped, nothing emitted) when an
// entry of the range has address 0, length 0, or is not a multiple of 8.
int tessela_dma_walk(tessela_dma_cursor* cursor, uint32_t n);
// Descriptors for the request's buffer after skipping skip bytes: 0 or -22 as the walk.
int tessela_dma_request(tessela_request* request, uint32_t direction, uint32_t skip);
// Descriptors for n bytes of an IOC buffer, which is then in transfer: 0 or -22.
int tessela_dma_ioc_slot(tessela_request* request, ioc_pool* pool, uint32_t slot, uint32_t n);
