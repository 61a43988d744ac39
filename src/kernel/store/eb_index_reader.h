// The EB index reader: the index-driven scan that learns a closed EB's packets from its index block and
// chunks (the layouts the channel's index writer leaves, nand/eb_index.h) instead of reading every
// packet, and falls back to the entry-by-entry scan for an EB whose index cannot be used.
#pragma once

#include <cstdint>

#include "nrv-port/knrv_sync.h"
#include "store/log.h"

struct tessela_channel;
struct nrv_log_scan;

#define NRV_INDEX_MAX_CHUNK_PACKETS 0x400u  // the LBAs of index chunk packets
#define NRV_INDEX_READ_FLAG 32ull           // request flag of reads with the read flag set

#define NRV_MSG_INDEX_OPCODE "%s: Found inappropriate opcode (%2x) in index: %d+%d\n"

// The index block in memory (normalised from its media bytes).
struct nrv_index_slot {
    uint16_t sequence;
    uint16_t packets;
    uint32_t offset;
};

struct nrv_index_block {
    uint8_t byte8;
    uint32_t flags;
    uint16_t chunk_count;
    uint16_t packets_per_chunk;
    uint16_t slot_count;
    nrv_index_slot slots[32];
};

// A chunk's header in memory.
struct nrv_index_chunk_header {
    uint8_t version[2];
    uint16_t eb;
    uint32_t capacity;
    uint32_t count;
    uint32_t packet_bytes;
    uint32_t start;
    nrv_index_slot saved;
    uint16_t sequence;
    uint16_t header_bytes;
    uint32_t next_offset;
};

struct nrv_index_chunk_buffer {
    uint32_t size;
    uint8_t* data;
    nrv_index_chunk_header header;   // valid once read
    int32_t result;                  // of its read; 1 while not read
    uint32_t bytes_read;
    uint8_t requested;
    uint8_t followed;
};

struct nrv_eb_index_state {
    tessela_channel* channel;
    nrv_log* log;
    uint8_t* block;                  // the block's read window (pool tag NRVK)
    nrv_index_block index;
    volatile int32_t first_error;
    uint32_t index_offset;
    uint16_t eb;
    uint16_t buffer_count;
    uint32_t buffer_size;
    uint32_t links_followed;         // saved slots followed for this EB
    uint64_t read_flags;
    knrv_state_var outstanding;      // counter, 1 while no read is in flight
    nrv_index_chunk_buffer* buffers;
};

int nrv_index_scan(nrv_log_scan* scan, uint16_t start_eb, nv_addr end, bool read_flag);
// -2 when the EB's index is missing or unusable.
int nrv_index_scan_eb(nrv_log_scan* scan, uint16_t eb, nrv_eb_index_state** state, bool read_flag);
// Reads and checks the block into *buffer (allocated when null); the block normalised into out.
int nrv_index_read_block(tessela_channel* channel, nrv_log* log, uint8_t** buffer, uint16_t eb,
                         uint32_t* index_offset, nrv_index_block* out, bool read_flag);
int nrv_index_read_chunks(nrv_eb_index_state* state);
int nrv_index_read_chunk(nrv_eb_index_state* state, const nrv_index_slot* slot);
int nrv_index_apply(nrv_log_scan* scan, tessela_channel* channel, nrv_eb_index_state* state);
int nrv_index_entry(nrv_log_scan* scan, tessela_channel* channel, uint16_t eb, uint32_t offset, uint8_t opcode,
                    uint64_t lba, uint32_t count);
int nrv_index_entry_apply(nrv_log_scan* scan, tessela_channel* channel, nv_addr at, uint8_t opcode, uint64_t lba,
                          uint32_t count);
void nrv_eb_index_header_copy(nrv_index_chunk_header* destination, const uint8_t* source);
void nrv_index_block_copy(nrv_index_block* destination, const uint8_t* source);
int nrv_index_state_reserve(nrv_eb_index_state** state, uint32_t buffers, uint32_t bytes);
void nrv_index_state_free(nrv_eb_index_state* state);

// Reads n bytes at (eb, offset) of any alignment into out, through a read from the start of their page;
// 0, -12 or the read's error.
int nrv_log_read_bytes(nrv_log* log, uint16_t eb, uint32_t offset, void* out, uint32_t n, uint64_t flags);
